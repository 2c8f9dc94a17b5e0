/*
 * Decodes sound clips stored as Opus packets into 48 kHz mono float samples, with one table entry
 * per cue. A clip starts with a little-endian 16-bit pre-skip count, followed by packets that each
 * carry a little-endian 16-bit length prefix. The decoded samples are joined and the first
 * pre-skip samples are dropped. A clip that fails to decode logs a warning and leaves its entry
 * unset.
 */
#include "sounds/clips.hpp"

#include <opus/opus.h>

#include <algorithm>

#include "log/log.hpp"

namespace pilsar::sounds {

namespace {
constexpr int kMaxFrame = 5760;  // 120 ms at 48 kHz

unsigned read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<unsigned>(b[at]) | (static_cast<unsigned>(b[at + 1]) << 8);
}
}  // namespace

std::expected<std::vector<float>, std::string> decode_clip(std::span<const std::uint8_t> clip) {
  if (clip.size() < 2) return std::unexpected(std::string("truncated clip"));
  int err = 0;
  std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> dec(opus_decoder_create(48000, 1, &err),
                                                                     &opus_decoder_destroy);
  if (err != OPUS_OK || !dec) return std::unexpected(std::string(opus_strerror(err)));

  const std::size_t pre_skip = read_u16(clip, 0);
  std::size_t pos = 2;
  std::vector<float> out;
  std::vector<float> buf(kMaxFrame);
  // The do-while always reads at least one packet, so a clip holding only the pre-skip field is
  // reported as truncated.
  do {
    // Subtracting before comparing works because pos never exceeds the clip size, so neither
    // length check can wrap around.
    if (clip.size() - pos < 2) return std::unexpected(std::string("truncated clip"));
    const std::size_t len = read_u16(clip, pos);
    pos += 2;
    if (clip.size() - pos < len) return std::unexpected(std::string("truncated clip"));
    // An empty packet is a lost one: the decoder conceals it.
    const unsigned char* data = len == 0 ? nullptr : clip.data() + pos;
    const int n = opus_decode_float(dec.get(), data, static_cast<opus_int32>(len), buf.data(), kMaxFrame, 0);
    if (n < 0) return std::unexpected(std::string(opus_strerror(n)));
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    pos += len;
  } while (pos < clip.size());

  // The pre-skip is capped at the decoded length. Example: a pre-skip of 312 over 960 samples
  // leaves 648, and over 200 samples leaves none.
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(pre_skip, out.size())));
  return out;
}

ClipTable decode_clips(std::span<const std::span<const std::uint8_t>> clips) {
  // Each entry starts default-constructed, and the entry of a clip that fails keeps that value.
  ClipTable table(clips.size());
  for (std::size_t cue = 0; cue < clips.size(); ++cue) {
    auto samples = decode_clip(clips[cue]);
    if (!samples) {
      log::warn("pilsar_client::sounds", "sound {}: {}", cue_name(static_cast<std::uint8_t>(cue)), samples.error());
      continue;
    }
    table[cue] = std::make_shared<const std::vector<float>>(std::move(*samples));
  }
  return table;
}

}  // namespace pilsar::sounds
