/*
 * Checks the Unicode helpers the markup code uses: character classes, UTF-8 decoding forward and
 * backward with replacement of ill-formed input, grapheme cluster boundaries and truncation by
 * clusters. clusters splits a text by calling next_grapheme_boundary from each boundary it has
 * found, so each case lists its expected clusters in order.
 */
#include "markup/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mk = pilsar::markup;

namespace {

std::vector<std::string> clusters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t next = mk::next_grapheme_boundary(text, pos);
    // A boundary that does not move past pos is reported. Such a result would also keep this loop
    // from ending.
    EXPECT_GT(next, pos);
    out.emplace_back(text.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

TEST(Unicode, Classes) {
  // Each member is checked on its own, and a failing code point is printed in hex.
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(mk::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\u200b', U'\u180e', U'\ufeff', U'\u001f', U'\u00ad'})
    EXPECT_FALSE(mk::is_white_space(c)) << std::hex << static_cast<unsigned>(c);

  // Letters and digits of every script, marks that are alphabetic (vowel
  // signs), letter numbers and other numerics.
  for (char32_t c : {U'a', U'Z', U'7', U'\u00e9', U'\u00aa', U'\u0416', U'\u05d0', U'\u0661', U'\u093e',
                     U'\u4e00', U'\u3042', U'\u2160', U'\u00bd', U'\u24b6', U'\U0001d400', U'\U00020000'})
    EXPECT_TRUE(mk::is_alphanumeric(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {U'_', U'.', U'@', U' ', U'\u0301', U'\u00b7', U'\u2019', U'\U0001f600', U'\u200d'})
    EXPECT_FALSE(mk::is_alphanumeric(c)) << std::hex << static_cast<unsigned>(c);

  // Controls from both the ASCII and the upper control range count, as do bidirectional formatting
  // characters. Letters, spaces, the no-break space and joiners do not.
  for (char32_t c : {U'\0', U'\x1b', U'\x7f', U'\u0080', U'\u009f', U'\u061c', U'\u200e', U'\u200f', U'\u202a',
                     U'\u202e', U'\u2066', U'\u2069'})
    EXPECT_TRUE(mk::is_control_or_bidi(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U' ', U'\u00a0', U'\u200d', U'\u2070'}) EXPECT_FALSE(mk::is_control_or_bidi(c));
}

TEST(Unicode, DecodeBothWays) {
  struct Case {
    std::string bytes;
    std::vector<char32_t> chars;
  };
  // In these cases each rejected byte decodes to one 0xFFFD, and every decode advances at least
  // one byte.
  const std::vector<Case> cases = {
      {"a\u00e9\u20ac\U0001f600", {U'a', U'\u00e9', U'\u20ac', U'\U0001f600'}},
      {"\xc3", {0xFFFD}},                        // cut short
      {"\xc0\xaf", {0xFFFD, 0xFFFD}},            // overlong
      {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
      {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xe2\x82x", {0xFFFD, 0xFFFD, U'x'}},
      {"\xc3\xa9\xa9", {U'\u00e9', 0xFFFD}},
      {"\x80\xc3\xa9", {0xFFFD, U'\u00e9'}},
  };
  for (const Case& c : cases) {
    std::vector<char32_t> forward;
    // stops holds each boundary, starting at 0, so stops[i-1] to stops[i] is the byte range of
    // character i-1.
    std::vector<std::size_t> stops = {0};
    for (std::size_t pos = 0; pos < c.bytes.size();) {
      const auto d = mk::decode_utf8(c.bytes, pos);
      ASSERT_GT(d.len, 0u);
      forward.push_back(d.cp);
      pos += d.len;
      stops.push_back(pos);
    }
    EXPECT_EQ(forward, c.chars) << c.bytes;
    // Read backwards from every forward boundary, the same characters come out.
    for (std::size_t i = stops.size() - 1; i > 0; --i) {
      // Decoding backward from stops[i] must give the same length and code point as the forward
      // decode that ended there. For "\x80\xc3\xa9", the end gives the two-byte character and stop
      // 1 gives the lone byte.
      const auto d = mk::decode_utf8_before(c.bytes, stops[i]);
      EXPECT_EQ(d.len, stops[i] - stops[i - 1]) << c.bytes;
      EXPECT_EQ(d.cp, forward[i - 1]) << c.bytes;
    }
  }
  // At the end of the text, or before its start, nothing is decoded and the length is 0.
  EXPECT_EQ(mk::decode_utf8("ab", 2).len, 0u);
  EXPECT_EQ(mk::decode_utf8_before("ab", 0).len, 0u);
}

TEST(Unicode, GraphemeClusters) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // These cases keep CR LF together and attach marks, modifiers, variation selectors and joiner
  // sequences to their base. Flag letters pair two by two. An ill-formed byte, or a mark after a
  // line break, stays alone.
  const std::vector<Case> cases = {
      {"abc", {"a", "b", "c"}},
      {"e\u0301x", {"e\u0301", "x"}},                        // letter and combining accent
      {"a\u0301\u0302\u0303", {"a\u0301\u0302\u0303"}},      // several marks
      {"\r\n\n", {"\r\n", "\n"}},
      {"\n\u0301", {"\n", "\u0301"}},                        // no mark joins a line break
      {"\U0001f44d\U0001f3fd!", {"\U0001f44d\U0001f3fd", "!"}},  // skin tone modifier
      {"\U0001f468\u200d\U0001f469\u200d\U0001f467x", {"\U0001f468\u200d\U0001f469\u200d\U0001f467", "x"}},
      {"\u2764\ufe0f", {"\u2764\ufe0f"}},                    // variation selector
      {"\U0001f1ea\U0001f1f8\U0001f1e6\U0001f1f7\U0001f1ea",
       {"\U0001f1ea\U0001f1f8", "\U0001f1e6\U0001f1f7", "\U0001f1ea"}},  // flags pair up
      {"a\u200d\U0001f600", {"a\u200d", "\U0001f600"}},      // a joiner after a letter joins no emoji
      {"\u1100\u1161\u11a8", {"\u1100\u1161\u11a8"}},        // conjoining jamo
      {"\uac00\u11a8\uac01", {"\uac00\u11a8", "\uac01"}},    // LV + T, then LVT
      {"\u0915\u093f", {"\u0915\u093f"}},                    // spacing vowel sign
      {"\u0600\u0661", {"\u0600\u0661"}},                    // prepended mark
      {"\xff\u0301", {"\xff", "\u0301"}},                    // an ill-formed byte stands alone
      {"\xe2\x82", {"\xe2", "\x82"}},
  };
  for (const Case& c : cases) EXPECT_EQ(clusters(c.text), c.want) << c.text;
}

TEST(Unicode, TruncateGraphemes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef\u2026"},
      {"\u00e1\u00e9\u00ed\u00f3\u00fa\u00f1", 6, "\u00e1\u00e9\u00ed\u00f3\u00fa\u00f1"},
      {"\u00e1\u00e9\u00ed\u00f3\u00fa\u00f1x", 6, "\u00e1\u00e9\u00ed\u00f3\u00fa\u00f1\u2026"},
      {"cafe\u0301s", 4, "cafe\u0301\u2026"},  // the accent stays with its letter
      {"ab\U0001f468\u200d\U0001f469\u200d\U0001f467c", 3, "ab\U0001f468\u200d\U0001f469\u200d\U0001f467\u2026"},
      {"\U0001f1ea\U0001f1f8\U0001f1e6\U0001f1f7", 1, "\U0001f1ea\U0001f1f8\u2026"},
      {"abc", 0, "\u2026"},
      {"", 0, ""},
      {"", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mk::truncate_graphemes(c.text, c.n), c.want) << c.text << " " << c.n;
  // grapheme_prefix takes the first n clusters without adding a mark, so one cluster keeps the
  // letter together with its accent.
  EXPECT_EQ(mk::grapheme_prefix("e\u0301e\u0301", 1), "e\u0301");
}

}  // namespace
