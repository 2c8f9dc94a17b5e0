#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <set>

#include "audio/sample.hpp"
#include "sounds/clips.hpp"
#include "sounds/mix.hpp"

using namespace pilsar::sounds;

namespace {
unsigned u16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
}  // namespace

TEST(BuiltinClips, EveryClipFollowsTheFormatAndDecodes) {
  std::set<std::size_t> lengths;
  for (std::size_t cue = 0; cue < kCueCount; ++cue) {
    SCOPED_TRACE(cue_name(static_cast<std::uint8_t>(cue)));
    auto clip = kBuiltinClips[cue];
    ASSERT_GE(clip.size(), 2u);
    EXPECT_EQ(u16(clip, 0), 312u);
    std::size_t pos = 2, packets = 0;
    while (pos < clip.size()) {
      ASSERT_LE(pos + 2, clip.size());
      const std::size_t len = u16(clip, pos);
      pos += 2;
      ASSERT_LE(pos + len, clip.size());
      EXPECT_GE(len, 113u);
      EXPECT_LE(len, 257u);
      EXPECT_EQ(clip[pos], 0xF8);  // CELT-only, fullband, 20 ms, mono, one frame
      EXPECT_EQ(opus_packet_get_nb_samples(clip.data() + pos, static_cast<opus_int32>(len), 48000), 960);
      pos += len;
      ++packets;
    }
    EXPECT_EQ(pos, clip.size());  // ends exactly where the last packet ends

    auto samples = decode_clip(clip);
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_EQ(samples->size(), packets * 960 - 312);
    // Audible, never clipping, and starting and ending quietly.
    float peak = 0;
    for (float s : *samples) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.1F);
    EXPECT_LT(peak, 0.6F);
    EXPECT_LT(std::fabs(samples->front()), 0.05F);
    EXPECT_LT(std::fabs(samples->back()), 0.05F);
    lengths.insert(samples->size());
  }
  EXPECT_GT(lengths.size(), 5u);  // the cues differ
}

TEST(DecodeClip, TruncationAndConcealment) {
  const auto& good = kBuiltinClips[0];
  const std::uint8_t only_preskip[] = {0x38, 0x01};
  const std::uint8_t half_length[] = {0x38, 0x01, 0x05};
  std::vector<std::uint8_t> short_packet(good.begin(), good.begin() + 2 + 2 + 50);
  struct Case {
    std::span<const std::uint8_t> bytes;
    const char* error;
  };
  const Case bad[] = {{{}, "truncated clip"},
                      {only_preskip, "truncated clip"},
                      {half_length, "truncated clip"},
                      {short_packet, "truncated clip"}};
  for (const auto& c : bad) {
    auto r = decode_clip(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // An empty packet is a lost one, concealed over the whole 120 ms decode buffer; the
  // pre-skip can eat everything.
  const std::uint8_t lost[] = {0x00, 0x00, 0x00, 0x00};
  auto concealed = decode_clip(lost);
  ASSERT_TRUE(concealed);
  EXPECT_EQ(concealed->size(), 5760u);
  const std::uint8_t lost_all[] = {0xFF, 0xFF, 0x00, 0x00};
  EXPECT_EQ(decode_clip(lost_all)->size(), 0u);
  // A packet the decoder rejects fails with the decoder's text.
  const std::uint8_t corrupt[] = {0x38, 0x01, 0x01, 0x00, 0xFF};
  auto r = decode_clip(corrupt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), opus_strerror(OPUS_INVALID_PACKET));
}

TEST(DecodeClips, AFailedClipLeavesOnlyItsCueEmpty) {
  const std::uint8_t broken[] = {0x38, 0x01};
  const std::span<const std::uint8_t> clips[] = {kBuiltinClips[8], broken, kBuiltinClips[9]};
  auto table = decode_clips(clips);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_TRUE(table[0]);
  EXPECT_FALSE(table[1]);
  EXPECT_TRUE(table[2]);
}

TEST(MixInto, SumsClampsAndKeepsExtraChannelsSilent) {
  auto a = std::make_shared<const std::vector<float>>(std::vector<float>{0.5F, 0.75F, 0.25F});
  auto b = std::make_shared<const std::vector<float>>(std::vector<float>{0.5F, -0.5F});
  ActiveList list;
  list.clips.push_back({a, 3, 0, 1.0F});
  list.clips.push_back({b, 2, 0, 1.0F});
  list.clips.push_back({a, 3, 0, 1.0F});  // the same cue twice plays twice

  std::vector<float> out(4 * 6, 9.0F);
  mix_into(list, out.data(), 4, 6, 0.0F, [](float v) { return v; });
  const float expect[] = {1.0F, 1.0F, 0.5F, 0.0F};  // 1.5 limited, then 1.0, then 0.5, then silence
  for (std::size_t f = 0; f < 4; ++f) {
    EXPECT_FLOAT_EQ(out[f * 6], expect[f]);
    EXPECT_FLOAT_EQ(out[f * 6 + 1], expect[f]);
    for (std::size_t ch = 2; ch < 6; ++ch) EXPECT_EQ(out[f * 6 + ch], 0.0F);
  }
  EXPECT_TRUE(list.clips.empty());  // finished clips are removed

  // Mono writes only channel 0; an unsigned 16-bit output idles at 32768.
  std::vector<std::uint16_t> u(3, 1);
  mix_into(list, u.data(), 3, 1, std::uint16_t{32768}, pilsar::audio::float_to_u16);
  EXPECT_EQ(u, (std::vector<std::uint16_t>{32768, 32768, 32768}));
  // Full scale saturates in the integer formats instead of wrapping.
  list.clips.push_back({a, 3, 1, 2.0F});
  std::int16_t s16[2];
  mix_into(list, s16, 2, 1, std::int16_t{0}, pilsar::audio::float_to_s16);
  EXPECT_EQ(s16[0], 32767);
  EXPECT_EQ(s16[1], 16384);
  list.clips.push_back({b, 2, 1, 2.0F});
  std::int32_t s32[1];
  mix_into(list, s32, 1, 1, std::int32_t{0}, pilsar::audio::float_to_s32);
  EXPECT_EQ(s32[0], -2147483647 - 1);
}
