/*
 * parse_inline moves a cursor through the text and keeps a pending start for plain text. Its flush
 * emits that text as one Text piece whenever an escape, a span or a link takes over. Emphasis
 * openers hand their inside back to parse_inline with the style flags widened. Code spans come
 * from find_markdown_close and links from link_at. link_at scans to the first character link_stop
 * rejects, then trims the candidate until it is stable.
 */
#pragma once
// A literal, slow transcription of the inline rules of the rules markdown:
// recursion for span insides, closer searches that walk the text again from
// every opener, link ends trimmed by recounting. The parser under test must
// produce exactly the same pieces; tests and the fuzzer compare the two.
#include <string_view>
#include <vector>

#include "markdown/markdown.hpp"
#include "markup/unicode.hpp"

namespace pilsar::markdown::naive {

// Tells whether the character at i ends a link and sets len to its byte length for the caller's
// next step. A one-byte decode of a byte at or above 0x80 is an ill-formed byte, and it also ends
// the link.
inline bool link_stop(std::string_view s, std::size_t i, std::size_t& len) {
  const auto d = markup::decode_utf8(s, i);
  len = d.len;
  if (d.len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return true;
  return markup::is_white_space(d.cp) || d.cp == '"' || d.cp == '<' || d.cp == '>' || d.cp == '`' ||
         markup::is_control_or_bidi(d.cp);
}

// Returns the byte length of the link at the start of rest, or 0 when there is none.
inline std::size_t link_at(std::string_view rest) {
  std::size_t end = 0, len = 0;
  while (end < rest.size() && !link_stop(rest, end, len)) end += len;
  std::string_view cand = rest.substr(0, end);
  for (;;) {
    const std::size_t before = cand.size();
    while (!cand.empty() && std::string_view(",.!'*:;?_").find(cand.back()) != std::string_view::npos)
      cand.remove_suffix(1);
    if (cand.empty()) return 0;
    std::size_t opens = 0, closes = 0;
    for (char c : cand) opens += c == '(', closes += c == ')';
    // A closing parenthesis stays while the opens match it, so "c_(d)" is kept whole.
    if (cand.back() == ')' && opens < closes) cand.remove_suffix(1);
    if (cand.size() == before) break;
  }
  const std::size_t sep = cand.find("://");
  if (sep == std::string_view::npos || sep + 3 >= cand.size() || cand[sep + 3] == '/') return 0;
  return cand.size();
}

inline void parse_inline(std::string_view text, bool bold, bool italic, std::vector<MarkdownInline>& out) {
  // cur is the scan position and pending is the start of plain text not yet emitted.
  std::size_t cur = 0, pending = 0;
  const auto flush = [&] {
    if (cur > pending) out.push_back({MarkdownInline::Text, bold, italic, text.substr(pending, cur - pending)});
  };
  while (cur < text.size()) {
    const std::string_view rest = text.substr(cur);
    // At the start, decode_utf8_before returns length 0, which counts as no word character before.
    const auto prev = markup::decode_utf8_before(text, cur);
    const bool word_before = prev.len != 0 && (prev.cp == '_' || markup::is_alphanumeric(prev.cp));
    // A backslash before ASCII punctuation emits that character alone as its own Text piece and
    // drops the backslash. Any other backslash stays as text.
    if (rest.size() >= 2 && rest[0] == '\\' && std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").find(rest[1]) != std::string_view::npos) {
      flush();
      out.push_back({MarkdownInline::Text, bold, italic, rest.substr(1, 1)});
      cur = pending = cur + 2;
      continue;
    }
    bool opener = false;
    // Longest delimiters first, so "***" is never taken as a single star.
    for (std::string_view d : {"***", "**", "__", "*", "_"}) {
      if (!rest.starts_with(d)) continue;
      opener = true;
      // An underscore right after a word character never opens, which keeps snake_case plain.
      const auto close = d[0] == '_' && word_before ? std::nullopt : find_markdown_close(rest, d, true);
      if (close) {
        flush();
        // Two-character delimiters add bold, one-character ones add italic, and "***" adds both.
        // The flags only widen and are never cleared inside.
        parse_inline(close->inside, bold || d.size() >= 2, italic || d.size() != 2, out);
        cur = pending = cur + close->consumed;
      } else {
        // A failed opener advances one byte, so the next delimiter character gets its own try. In
        // "***a**" the first star fails and "**a**" then succeeds.
        cur += 1;
      }
      break;
    }
    if (opener) continue;
    if (rest[0] == '`') {
      if (const auto close = find_markdown_close(rest, "`", false)) {
        flush();
        // Code pieces drop the current bold and italic.
        out.push_back({MarkdownInline::Code, false, false, close->inside});
        cur = pending = cur + close->consumed;
      } else {
        cur += 1;
      }
      continue;
    }
    // A link may not follow a word character, and its piece carries no style either.
    if ((rest.starts_with("https://") || rest.starts_with("http://")) && !word_before) {
      if (const std::size_t len = link_at(rest)) {
        flush();
        out.push_back({MarkdownInline::Link, false, false, rest.substr(0, len)});
        cur = pending = cur + len;
        continue;
      }
    }
    // Advances by one whole UTF-8 character, so plain text is never split inside a character.
    cur += markup::decode_utf8(text, cur).len;
  }
  flush();
}

}  // namespace pilsar::markdown::naive
