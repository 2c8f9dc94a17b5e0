/*
 * Checks the voice datagram formats and the protocol helper validators. It covers the layout of
 * sent and relayed voice packets and the sizes and kinds a relayed packet may have, SHA-256 hex
 * and fingerprint text forms, media file names, feature lookup and text validation. Each test
 * compares against bytes or accept/reject flags written out in the test itself.
 */
#include <gtest/gtest.h>

#include "pilsar/protocol/helpers.hpp"
#include "pilsar/protocol/voice.hpp"
#include "test_util.hpp"

namespace pilsar::protocol {
namespace {

using test::hex;

TEST(Voice, SentPacketLayout) {
  const Bytes opus = hex("A1 A2 A3 A4 A5 A6");
  const Bytes d = encode_voice_packet(opus, 0x0102, 960);
  // Kind byte 01, the sequence as two big-endian bytes, timestamp 960 = 0x3C0 as four bytes, then
  // the Opus payload unchanged.
  EXPECT_EQ(d, hex("01 01 02 00 00 03 C0 A1 A2 A3 A4 A5 A6"));
  auto back = parse_voice_packet(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 0x0102);
  EXPECT_EQ(back->timestamp, 960u);
  // The parsed payload holds the same bytes as the input.
  EXPECT_TRUE(std::ranges::equal(back->payload, opus));
}

TEST(Voice, ReceivedPacketChecks) {
  const Bytes d = encode_relayed_voice_packet(2, 0xDEADBEEF, 7, 123, hex("01 02"));
  // Kind 02, SSRC DEADBEEF, sequence 0007, timestamp 123 = 0x7B, then the payload, which gives an
  // 11-byte header.
  EXPECT_EQ(d, hex("02 DE AD BE EF 00 07 00 00 00 7B 01 02"));
  auto p = parse_relayed_voice_packet(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, 2);
  EXPECT_EQ(p->ssrc, 0xDEADBEEF);
  EXPECT_EQ(p->sequence, 7);
  EXPECT_EQ(p->payload.size(), 2u);

  struct Case {
    std::size_t len;
    std::uint8_t kind;
    bool accepted;
  };
  // An 11-byte header with no payload is accepted and 10 bytes is not; 1011 bytes, a 1000-byte
  // payload, passes and 1012 fails; kinds 0 and 3 are refused.
  const Case cases[] = {{10, 1, false}, {11, 1, true}, {1011, 2, true}, {1012, 1, false},
                        {20, 0, false}, {20, 3, false}, {0, 1, false}};
  for (const auto& c : cases) {
    Bytes datagram(c.len, 0);
    // An empty datagram has no kind byte to set and must still be refused.
    if (!datagram.empty()) datagram[0] = c.kind;
    EXPECT_EQ(parse_relayed_voice_packet(datagram).has_value(), c.accepted) << c.len << " kind " << int(c.kind);
  }
}

TEST(Helpers, Sha256Hex) {
  // Digests of the empty input and of "abc", both in lowercase hex.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes abc = hex("61 62 63");
  EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Fingerprint fp = Fingerprint::of_der(abc);
  // 32 bytes in unpadded base64 take 43 characters, and the absence of =, + and / shows the
  // URL-safe alphabet.
  EXPECT_EQ(fp.fmt_display().size(), 43u);
  EXPECT_EQ(fp.fmt_display().find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(decode_fingerprint(fp.fmt_display()), fp);
  // The 44-character padded standard form is refused.
  EXPECT_FALSE(decode_fingerprint(base64_encode(fp.bytes)));  // padded standard form
  // The debug form lists bytes in decimal: the digest's first bytes, ba and 78, are 186 and 120.
  EXPECT_EQ(fp.fmt_debug().rfind("Fingerprint([186, 120, ", 0), 0u);
}

TEST(Helpers, MediaNames) {
  const std::string stem(32, 'a');
  // Names pass only as 32 lowercase hex digits plus .jpg, .png or .gif; uppercase digits, a
  // non-hex g, 31 or 33 digits, and other or uppercase extensions fail.
  const std::pair<std::string, bool> cases[] = {
      {"0123456789abcdef0123456789abcdef.jpg", true},
      {stem + ".png", true},
      {stem + ".gif", true},
      {"0123456789ABCDEF0123456789ABCDEF.jpg", false},
      {stem + ".jpeg", false},
      {stem + ".JPG", false},
      {stem + ".webp", false},
      {std::string(31, 'a') + ".jpg", false},
      {std::string(33, 'a') + ".jpg", false},
      {std::string(31, 'a') + "..jpg", false},
      {std::string(31, 'g') + "a.jpg", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_media_name(name), ok) << name;
}

TEST(Helpers, FeaturesAndTexts) {
  const std::vector<std::string> features{"bans", "typing"};
  EXPECT_TRUE(has_feature(features, "bans"));
  // Lookup is exact, so case and trailing blanks count.
  EXPECT_FALSE(has_feature(features, "Bans"));
  EXPECT_FALSE(has_feature(features, "bans "));

  std::string two_byte;
  // 8000 two-byte characters make 16000 bytes.
  for (int i = 0; i < 8000; ++i) two_byte += "\u00E9";
  // The limit counts characters, not bytes; NUL, ESC, DEL, U+0085, U+009F and malformed UTF-8 are
  // refused, while tab, LF, CR and U+00A0 pass.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {std::string(8000, 'x'), true},
      {std::string(8001, 'x'), false},
      {two_byte, true},
      {two_byte + "x", false},
      {"\u0085", false},
      {"\u009F", false},
      {"\u00A0", true},
      {"a\x7F", false},
      {"tab\tlf\ncr\r", true},
      {std::string("nul\0", 4), false},
      {"\x1B", false},
      {"\xC3\x28", false},
      {"\U0001F600", true},
  };
  // A failure reports the size, since the text itself may not print.
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_text(text), ok) << text.size();
}

}  // namespace
}  // namespace pilsar::protocol
