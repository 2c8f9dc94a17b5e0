// Frames of server messages: read_server_message over a stream with partial
// reads, the push-style assembler, and decode/encode agreement.
#include <cstdlib>

#include "piece_stream.hpp"
#include "pilsar/protocol/frame.hpp"
#include "pilsar/protocol/messages.hpp"

using namespace pilsar::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (in.empty()) return 0;
  fuzz::PieceStream stream(in.subspan(1), in[0]);
  std::size_t frames = 0;
  while (true) {
    auto msg = read_server_message(stream);
    if (!msg || !*msg) break;
    ++frames;
    // What decodes re-encodes to bytes that decode to the same message.
    Bytes again;
    encode_server_message(**msg, again);
    auto back = decode_server_message(again);
    if (!back || *back != **msg) std::abort();
    (void)(*msg)->fmt_debug();
  }

  // The assembler sees the same frames.
  FrameAssembler fa;
  fa.push(in.subspan(1));
  std::size_t assembled = 0;
  while (true) {
    auto p = fa.next();
    if (!p || !*p) break;
    ++assembled;
  }
  if (assembled < frames) std::abort();
  return 0;
}
