/*
 * Provides UTF-8 decoding forward and backward, character class tests, and grapheme cluster
 * segmentation. Class tests look up sorted range tables from the included file by binary search
 * after handling ASCII directly. Segmentation classifies each character with break_of and asks
 * joins whether it attaches to the previous one. next_grapheme_boundary carries the emoji and
 * regional indicator state that joins cannot see. grapheme_prefix, truncate_graphemes and
 * trim_white_space are built on these steps.
 */
#include "markup/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace pilsar::markup {

namespace {

// An inclusive range lo to hi.
struct CodeRange {
  char32_t lo, hi;
};

enum class Break : std::uint8_t {
  Other, CR, LF, Control, Extend, ZWJ, RegionalIndicator, Prepend, SpacingMark,
  L, V, T, LV, LVT, Pictographic,
};

struct BreakRange {
  char32_t lo, hi;
  Break kind;
};

#include "markup/unicode_tables.inc"

// Tables must be sorted by lo and must not overlap. upper_bound finds the first range with lo > c,
// and the step back gives the last range with lo <= c. Example: for ranges {10,20} and {30,40}, c
// = 25 lands on {10,20} and fails the hi test.
template <typename R, std::size_t N>
const R* find_range(const R (&table)[N], char32_t c) {
  const R* it = std::upper_bound(std::begin(table), std::end(table), c,
                                 [](char32_t v, const R& r) { return v < r.lo; });
  if (it == std::begin(table)) return nullptr;
  --it;
  return c <= it->hi ? it : nullptr;
}

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Characters below DEL are classified without the table; DEL and above go through the Hangul test
// or the table.
Break break_of(char32_t c) {
  if (c < 0x7F) {
    if (c == '\r') return Break::CR;
    if (c == '\n') return Break::LF;
    return c < 0x20 ? Break::Control : Break::Other;
  }
  // Precomposed Hangul syllables come in groups of 28 per leading and vowel pair, and the first of
  // each group has no final consonant. Example: 0xAC00 is LV and 0xAC01 is LVT.
  if (c >= 0xAC00 && c <= 0xD7A3) return (c - 0xAC00) % 28 == 0 ? Break::LV : Break::LVT;
  const BreakRange* r = find_range(kBreakRanges, c);
  return r ? r->kind : Break::Other;
}

// UAX #29 pair rules; the emoji and flag rules need the state kept by the caller.
bool joins(Break a, Break b, bool pict_before_zwj, bool odd_flags) {
  // The first matching rule wins, so CR LF must come before the control breaks, and those must
  // come before the extend and joiner rules.
  if (a == Break::CR && b == Break::LF) return true;
  if (a == Break::Control || a == Break::CR || a == Break::LF) return false;
  if (b == Break::Control || b == Break::CR || b == Break::LF) return false;
  if (a == Break::L && (b == Break::L || b == Break::V || b == Break::LV || b == Break::LVT)) return true;
  if ((a == Break::LV || a == Break::V) && (b == Break::V || b == Break::T)) return true;
  if ((a == Break::LVT || a == Break::T) && b == Break::T) return true;
  if (b == Break::Extend || b == Break::ZWJ || b == Break::SpacingMark) return true;
  if (a == Break::Prepend) return true;
  if (a == Break::ZWJ && b == Break::Pictographic && pict_before_zwj) return true;
  if (a == Break::RegionalIndicator && b == Break::RegionalIndicator && odd_flags) return true;
  return false;
}

}  // namespace

// The lead byte ranges exclude C0, C1 and F5 and above. min rejects overlong 3- and 4-byte forms,
// and surrogates are rejected too. Every failure yields U+FFFD with length 1, so callers step one
// byte. Example: E2 82 AC builds ((2 << 6 | 2) << 6) | 0x2C = 0x20AC.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {};
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // A sequence cut off by the end of the text.
  if (text.size() - pos < len) return {kReplacement, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (!is_cont(b)) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, len};
}

// Skips back over up to three continuation bytes, decodes forward from the first lead byte found,
// and accepts the result only if it ends exactly at pos. Anything else steps back a single byte as
// U+FFFD.
Decoded decode_utf8_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos > text.size()) return {};
  const auto last = static_cast<unsigned char>(text[pos - 1]);
  if (last < 0x80) return {last, 1};
  // A well-formed sequence ending at pos always starts a character when read
  // forward, so this agrees with decode_utf8 on every forward boundary.
  for (std::size_t back = 2; back <= 4 && back <= pos; ++back) {
    const auto b = static_cast<unsigned char>(text[pos - back]);
    if (is_cont(b)) continue;
    const Decoded d = decode_utf8(text, pos - back);
    if (d.len == back) return d;
    break;
  }
  return {kReplacement, 1};
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
  // OR-ing with 0x20 maps ASCII capitals onto lower case, so one range test covers both.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return find_range(kAlnumRanges, c) != nullptr;
}

bool is_control_or_bidi(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// pict records that the last characters form a Pictographic followed by Extends. pict_before_zwj
// records that a ZWJ followed such a run, which is the only case where ZWJ joins the next
// Pictographic. flags counts consecutive regional indicators. Example: with four indicators, the
// third sees an even count and starts a new cluster.
std::size_t next_grapheme_boundary(std::string_view text, std::size_t pos) {
  Decoded d = decode_utf8(text, pos);
  if (d.len == 0) return text.size();
  // Invalid bytes stand alone.
  Break prev = (d.cp == kReplacement && d.len == 1 && static_cast<unsigned char>(text[pos]) >= 0x80)
                   ? Break::Control
                   : break_of(d.cp);
  bool pict = prev == Break::Pictographic;  // inside Pictographic Extend*
  bool pict_before_zwj = false;
  std::size_t flags = prev == Break::RegionalIndicator ? 1 : 0;
  pos += d.len;
  while (pos < text.size()) {
    d = decode_utf8(text, pos);
    // Invalid bytes are classed as Control, so they break on both sides.
    const bool invalid = d.cp == kReplacement && d.len == 1 && static_cast<unsigned char>(text[pos]) >= 0x80;
    const Break cur = invalid ? Break::Control : break_of(d.cp);
    if (!joins(prev, cur, pict_before_zwj, flags % 2 == 1)) break;
    pict_before_zwj = pict && cur == Break::ZWJ;
    pict = cur == Break::Pictographic || (pict && cur == Break::Extend);
    flags = cur == Break::RegionalIndicator ? flags + 1 : 0;
    prev = cur;
    pos += d.len;
  }
  return pos;
}

// n = 0 gives an empty view, and the loop stops early at the end of the text.
std::string_view grapheme_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos = next_grapheme_boundary(text, pos);
  return text.substr(0, pos);
}

// "…" is appended only when something was cut. Example: "héllo" with n = 3 gives "hél…".
std::string truncate_graphemes(std::string_view text, std::size_t n) {
  const std::string_view head = grapheme_prefix(text, n);
  std::string out(head);
  if (head.size() < text.size()) out += "\u2026";
  return out;
}

// U+FFFD is not white space, so trimming stops at an ill-formed byte. An all-white-space text
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end) {
    const Decoded d = decode_utf8(text, start);
    if (!is_white_space(d.cp)) break;
    start += d.len;
  }
  while (end > start) {
    const Decoded d = decode_utf8_before(text, end);
    if (!is_white_space(d.cp)) break;
    end -= d.len;
  }
  return text.substr(start, end - start);
}

}  // namespace pilsar::markup
