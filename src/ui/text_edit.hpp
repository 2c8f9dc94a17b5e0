#pragma once
// Cursor and word boundaries of UTF-8 text for the text fields. Positions are
// byte offsets; cursor stops fall between grapheme clusters.
#include <cstddef>
#include <string>
#include <utility>

namespace pilsar::ui {

std::size_t next_char(const std::string& s, std::size_t i);
std::size_t snap_to_boundary(const std::string& s, std::size_t i);
std::size_t count_chars(const std::string& s, std::size_t upto);
std::size_t byte_of_char(const std::string& s, std::size_t chars);
std::string repeat_bullets(std::size_t n);

std::size_t prev_cursor(const std::string& s, std::size_t i);
std::size_t next_cursor(const std::string& s, std::size_t i);
// Backspace removes one character of a cluster in scripts where that is the norm.
std::size_t prev_char_for_delete(const std::string& s, std::size_t i);
std::size_t prev_word(const std::string& s, std::size_t i);
std::size_t next_word(const std::string& s, std::size_t i);
std::pair<std::size_t, std::size_t> word_around(const std::string& s, std::size_t i);
std::size_t line_start(const std::string& s, std::size_t i);
std::size_t line_end(const std::string& s, std::size_t i);
// Line breaks become spaces (pasting into a one-line field).
std::string single_line(const std::string& s);

}  // namespace pilsar::ui
