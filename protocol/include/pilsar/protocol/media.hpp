#pragma once
// File-transfer streams: one MediaRequest frame from the client (plus the
// file bytes of an upload), one MediaReply frame back (plus the bytes of a
// download). The raw file bytes are not framed.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "pilsar/protocol/encoding.hpp"
#include "pilsar/protocol/enums.hpp"
#include "pilsar/protocol/error.hpp"
#include "pilsar/protocol/messages.hpp"
#include "pilsar/protocol/records.hpp"
#include "pilsar/protocol/stream.hpp"

namespace pilsar::protocol {

namespace media_request {
struct Upload {
  std::uint64_t size = 0;
  ImageKind kind = ImageKind::Jpeg;
  PILSAR_RECORD(Upload, size, kind)
};
struct Download {
  std::string id;
  PILSAR_RECORD(Download, id)
};
}  // namespace media_request

struct MediaRequest {
  using Upload = media_request::Upload;
  using Download = media_request::Download;

  PILSAR_VARIANT(MediaRequest, Upload, Download)
};

namespace media_reply {
struct Stored {
  Attachment value;
  PILSAR_TUPLE(Stored, value)
};
struct File {
  std::uint64_t size = 0;
  ImageKind kind = ImageKind::Jpeg;
  PILSAR_RECORD(File, size, kind)
};
struct Error {
  ErrorCode code = ErrorCode::Forbidden;
  std::string message;
  PILSAR_RECORD(Error, code, message)
};
}  // namespace media_reply

struct MediaReply {
  using Stored = media_reply::Stored;
  using File = media_reply::File;
  using Error = media_reply::Error;

  PILSAR_VARIANT(MediaReply, Stored, File, Error)
};

// The framed request, or FrameTooLarge.
std::expected<Bytes, ProtocolError> encode_media_request(const MediaRequest& req);
std::expected<void, ProtocolError> write_media_request(ByteStream& stream, const MediaRequest& req);
std::expected<MediaReply, EncodingError> decode_media_reply(std::span<const std::uint8_t> payload);
// nullopt when the stream ends before the 4 length bytes are complete.
std::expected<std::optional<MediaReply>, ProtocolError> read_media_reply(ByteStream& stream);

// The server side, for servers and tests.
std::expected<MediaRequest, EncodingError> decode_media_request(std::span<const std::uint8_t> payload);

}  // namespace pilsar::protocol
