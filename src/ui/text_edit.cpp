/*
 * Finds cursor, word and line positions in UTF-8 text, all as byte offsets. Each boundary query
 * rebuilds a Boundaries table for the whole string: one entry per character start plus the end,
 * holding Pango's log attributes when the bytes are valid UTF-8 and a space-based fallback
 * otherwise. char_index maps a byte offset into that table. The simpler helpers step over UTF-8
 * continuation bytes directly, without Pango.
 */
#include "ui/text_edit.hpp"

#include <pango/pango.h>

#include <vector>

namespace pilsar::ui {
namespace {

struct Boundaries {
  std::vector<std::size_t> offsets;  // byte offset of each character, plus the end
  std::vector<PangoLogAttr> attrs;   // one per offset
};

Boundaries analyse(const std::string& s) {
  Boundaries b;
  // For valid text this gives one slot per character plus one for the end, the length
  // pango_get_log_attrs expects.
  for (std::size_t i = 0; i < s.size(); i = next_char(s, i)) b.offsets.push_back(i);
  b.offsets.push_back(s.size());
  b.attrs.resize(b.offsets.size());
  if (g_utf8_validate(s.data(), gssize(s.size()), nullptr)) {
    pango_get_log_attrs(s.data(), int(s.size()), -1, pango_language_get_default(), b.attrs.data(),
                        int(b.attrs.size()));
    return b;
  }
  // broken bytes: every character is a stop, words split at spaces
  for (std::size_t k = 0; k < b.offsets.size(); ++k) {
    bool space_before = k > 0 && s[b.offsets[k - 1]] == ' ';
    bool space_here = k + 1 < b.offsets.size() && s[b.offsets[k]] == ' ';
    b.attrs[k] = PangoLogAttr{};
    b.attrs[k].is_cursor_position = 1;
    b.attrs[k].is_word_start = (k == 0 || space_before) && !space_here && k + 1 < b.offsets.size();
    b.attrs[k].is_word_end = k > 0 && !space_before && (space_here || k + 1 == b.offsets.size());
  }
  return b;
}

std::size_t char_index(const Boundaries& b, std::size_t byte) {
  std::size_t i = 0;
  while (i + 1 < b.offsets.size() && b.offsets[i] < byte) ++i;
  return i;
}

}  // namespace

std::size_t next_char(const std::string& s, std::size_t i) {
  if (i >= s.size()) return s.size();
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::size_t snap_to_boundary(const std::string& s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::size_t count_chars(const std::string& s, std::size_t upto) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < upto && i < s.size(); i = next_char(s, i)) ++n;
  return n;
}

std::size_t byte_of_char(const std::string& s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < s.size(); ++n) i = next_char(s, i);
  return i;
}

std::string repeat_bullets(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  // Each bullet is three UTF-8 bytes, which the reserve above allows for.
  for (std::size_t i = 0; i < n; ++i) out += "\u2022";
  return out;
}

std::size_t prev_cursor(const std::string& s, std::size_t i) {
  if (i == 0) return 0;
  Boundaries b = analyse(s);
  for (std::size_t k = char_index(b, i); k-- > 0;)
    if (b.attrs[k].is_cursor_position) return b.offsets[k];
  return 0;
}

std::size_t next_cursor(const std::string& s, std::size_t i) {
  if (i >= s.size()) return s.size();
  Boundaries b = analyse(s);
  for (std::size_t k = char_index(b, i) + 1; k < b.offsets.size(); ++k)
    if (b.attrs[k].is_cursor_position) return b.offsets[k];
  return s.size();
}

std::size_t prev_char_for_delete(const std::string& s, std::size_t i) {
  if (i == 0) return 0;
  Boundaries b = analyse(s);
  std::size_t k = char_index(b, i);
  // Where Pango allows it, only the previous code point goes instead of the whole cluster.
  if (k > 0 && b.attrs[k].backspace_deletes_character) return b.offsets[k - 1];
  return prev_cursor(s, i);
}

std::size_t prev_word(const std::string& s, std::size_t i) {
  if (i == 0) return 0;
  Boundaries b = analyse(s);
  for (std::size_t k = char_index(b, i); k-- > 0;)
    if (b.attrs[k].is_word_start) return b.offsets[k];
  return 0;
}

std::size_t next_word(const std::string& s, std::size_t i) {
  if (i >= s.size()) return s.size();
  Boundaries b = analyse(s);
  for (std::size_t k = char_index(b, i) + 1; k < b.offsets.size(); ++k)
    if (b.attrs[k].is_word_end) return b.offsets[k];
  return s.size();
}

std::pair<std::size_t, std::size_t> word_around(const std::string& s, std::size_t i) {
  if (s.empty()) return {0, 0};
  Boundaries b = analyse(s);
  std::size_t k = char_index(b, i);
  // a moves back to a word start and e forward to a word end: in 'ab cd', byte 2 (the space) gives
  // [0, 2].
  std::size_t a = k, e = k;
  while (a > 0 && !b.attrs[a].is_word_start) --a;
  while (e + 1 < b.offsets.size() && !b.attrs[e].is_word_end) ++e;
  // When they meet, this falls back to the single character at i, which is empty at the end of the
  // text.
  if (a == e) return {b.offsets[k], next_char(s, b.offsets[k])};
  return {b.offsets[a], b.offsets[e]};
}

std::size_t line_start(const std::string& s, std::size_t i) {
  // Searching from i - 1 keeps a newline at i on the line it ends: in 'ab\ncd', i = 3 gives 3 and
  // i = 2 gives 0.
  auto p = s.rfind('\n', i == 0 ? 0 : i - 1);
  if (i == 0 || p == std::string::npos) return 0;
  return p + 1;
}

std::size_t line_end(const std::string& s, std::size_t i) {
  auto p = s.find('\n', i);
  return p == std::string::npos ? s.size() : p;
}

std::string single_line(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      // A CR LF pair becomes one space, and each lone CR or LF becomes one space.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += ' ';
    } else if (s[i] == '\n') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace pilsar::ui
