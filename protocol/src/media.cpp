/*
 * Thin wrappers that write media requests and read media replies as frames on a ByteStream, and
 * decode either record from a bare payload, all through the generic frame and record helpers.
 */
#include "pilsar/protocol/media.hpp"

#include "pilsar/protocol/frame.hpp"

namespace pilsar::protocol {

std::expected<Bytes, ProtocolError> encode_media_request(const MediaRequest& req) { return encode_frame(req); }

std::expected<void, ProtocolError> write_media_request(ByteStream& stream, const MediaRequest& req) {
  return write_frame(stream, req);
}

std::expected<MediaReply, EncodingError> decode_media_reply(std::span<const std::uint8_t> payload) {
  return decode_record<MediaReply>(payload);
}

std::expected<std::optional<MediaReply>, ProtocolError> read_media_reply(ByteStream& stream) {
  return read_frame<MediaReply>(stream);
}

std::expected<MediaRequest, EncodingError> decode_media_request(std::span<const std::uint8_t> payload) {
  return decode_record<MediaRequest>(payload);
}

}  // namespace pilsar::protocol
