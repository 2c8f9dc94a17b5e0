#pragma once
// Character classes and UTF-8 stepping shared by the message markup and the
// rules markdown. Positions are byte offsets. A byte that does not start a
// well-formed sequence counts as one character U+FFFD, so every walk over
// untrusted text moves forward and never splits a well-formed character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pilsar::markup {

struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;  // 0 only at the end of the text
};

// The character starting at pos (len 0 when pos is at or past the end).
Decoded decode_utf8(std::string_view text, std::size_t pos);
// The character ending at pos (len 0 when pos is 0).
Decoded decode_utf8_before(std::string_view text, std::size_t pos);

// Unicode White_Space.
bool is_white_space(char32_t c);
// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);
// Unicode Alphabetic or Numeric (general category N).
bool is_alphanumeric(char32_t c);
// Control characters (C0, DEL, C1) and the bidirectional marks, embeddings,
// overrides and isolates: a web address never runs across them.
bool is_control_or_bidi(char32_t c);

// The byte offset of the grapheme cluster boundary after pos (extended
// clusters: combining marks, joiners, emoji sequences, flags, Hangul).
std::size_t next_grapheme_boundary(std::string_view text, std::size_t pos);

// The first n grapheme clusters of the text.
std::string_view grapheme_prefix(std::string_view text, std::size_t n);

// The text itself when it holds at most n grapheme clusters, else its first n
// clusters followed by "…": a cut never splits a letter from its accents or an
// emoji sequence.
std::string truncate_graphemes(std::string_view text, std::size_t n);

}  // namespace pilsar::markup
