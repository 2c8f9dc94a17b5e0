// File-transfer replies: read_media_reply over a stream with partial reads.
#include <cstdlib>

#include "piece_stream.hpp"
#include "pilsar/protocol/media.hpp"

using namespace pilsar::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  // The first byte goes to the stream as its setting for the partial reads; only the bytes after
  // it are read.
  if (in.empty()) return 0;
  fuzz::PieceStream stream(in.subspan(1), in[0]);
  auto reply = read_media_reply(stream);
  // A reply that was read must come back equal when encoded and decoded again.
  if (reply && *reply) {
    auto back = decode_media_reply(encode_record(**reply));
    if (!back || *back != **reply) std::abort();
  }
  (void)decode_media_request(in);
  return 0;
}
