#include "markup/markup.hpp"

#include "markup/unicode.hpp"

namespace pilsar::markup {

namespace {

// The only characters a mention name or a mention query may hold.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

// The character class tests work on bytes; only non-ASCII bytes are decoded.
bool stops_link(std::string_view text, std::size_t pos, std::size_t& len) {
  // Sets len to the byte length of the character at pos, so the caller's scan always advances by
  // whole characters.
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    len = 1;
    return b <= 0x20 || b == 0x7F || b == '"' || b == '<' || b == '>' || b == '`';
  }
  const Decoded d = decode_utf8(text, pos);
  len = d.len;
  if (d.len == 1) return true;  // ill-formed byte
  return is_white_space(d.cp) || is_control_or_bidi(d.cp);
}

// Trailing punctuation is taken as belonging to the sentence around the address; parse_markup
// passes false, so it keeps a final "_".
bool strips_from_link_end(char c, bool strip_underscore) {
  switch (c) {
    case ',': case '.': case '!': case '\'': case '*': case ':': case ';': case '?':
      return true;
    case '_':
      return strip_underscore;
    default:
      return false;
  }
}

// The step used for characters that start no span; it is at least 1 because pos is inside the
// text, so the parse always moves forward.
std::size_t char_len(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos).len;
}

// Only the first later occurrence of the delimiter is tried; a bad inside there is a miss, with no
// later closer searched. Example: "**a b**" gives rest "a b**", q = 3, inner "a b", consumed 3 + 4
// = 7.
std::optional<MarkupClose> close_counted(std::string_view text, std::string_view delim, bool edge_space,
                                         std::size_t& work) {
  const std::size_t n = delim.size();
  if (n == 0 || !text.starts_with(delim)) return std::nullopt;
  const std::string_view rest = text.substr(n);
  const std::size_t q = rest.find(delim);
  if (q == std::string_view::npos) {
    work += rest.size();
    return std::nullopt;
  }
  work += 2 * q + 1;
  const std::string_view inner = rest.substr(0, q);
  // Rejects "``" or "****" and any span crossing a line feed.
  if (inner.empty() || inner.find('\n') != std::string_view::npos) return std::nullopt;
  // The first and last characters of the inside are decoded, so "* a*" and "**a **" stay plain
  // text.
  if (edge_space && (is_white_space(decode_utf8(inner, 0).cp) ||
                     is_white_space(decode_utf8_before(inner, inner.size()).cp)))
    return std::nullopt;
  if (delim == "*" && inner.front() == '*') return std::nullopt;
  return MarkupClose{inner, q + 2 * n};
}

// A mention at the "@" at pos: the name and the bytes consumed.
std::size_t mention_length(std::string_view text, std::size_t pos, std::size_t& work) {
  // Trailing dots are dropped after the scan, so "@bob." yields a run of 3 and consumes 4 bytes
  // ("@bob"). A run of 2, or one over 32, returns 0.
  std::size_t end = pos + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  work += end - pos;
  while (end > pos + 1 && text[end - 1] == '.') --end;
  const std::size_t run = end - pos - 1;
  return run >= 3 && run <= 32 ? run + 1 : 0;
}

}  // namespace

std::size_t link_length(std::string_view text, std::size_t pos, bool strip_underscore, std::size_t& work) {
  const std::string_view rest = text.substr(pos);
  std::size_t prefix;
  if (rest.starts_with("https://")) {
    prefix = 8;
  } else if (rest.starts_with("http://")) {
    prefix = 7;
  } else {
    return 0;
  }
  // The first "://" is the prefix's own: the character after it decides
  // before the address is scanned, so failed tries cost nothing.
  const std::size_t after = pos + prefix;
  std::size_t len = 0;
  if (after >= text.size() || text[after] == '/' || stops_link(text, after, len)) return 0;
  std::size_t end = after;
  std::size_t opens = 0, closes = 0;
  while (end < text.size() && !stops_link(text, end, len)) {
    opens += text[end] == '(';
    closes += text[end] == ')';
    end += len;
  }
  work += end - pos;
  // The prefix ends in "/", which is never removed, so trimming stops there.
  for (;;) {
    while (end > after && strips_from_link_end(text[end - 1], strip_underscore)) --end;
    // Each pass trims punctuation, then at most one unbalanced ")", then repeats, so both ")." and
    // ".)" endings are removed.
    if (end > after && text[end - 1] == ')' && opens < closes) {
      --end;
      --closes;
      continue;
    }
    break;
  }
  // Zero when nothing but stripped characters followed the prefix; the caller then treats the "h"
  // as plain text.
  return end > after ? end - pos : 0;
}

std::vector<MarkupSpan> parse_markup_counted(std::string_view text, std::size_t& work) {
  std::vector<MarkupSpan> spans;
  std::size_t pending = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One unit per loop step; the helpers add the bytes they scan.
    ++work;
    const std::string_view rest = text.substr(pos);
    MarkupSpan::Kind kind = MarkupSpan::Text;
    std::string_view inner;
    std::size_t consumed = 0;
    const char c = text[pos];
    if (c == '`' || c == '*') {
      // When the text starts with "**", only bold is tried. If it fails, the next step starts at
      // the second "*" and tries italic there.
      const bool bold = rest.starts_with("**");
      const auto close = c == '`'  ? close_counted(rest, "`", false, work)
                         : bold    ? close_counted(rest, "**", true, work)
                                   : close_counted(rest, "*", true, work);
      if (close) {
        kind = c == '`' ? MarkupSpan::Code : bold ? MarkupSpan::Bold : MarkupSpan::Italic;
        inner = close->inner;
        consumed = close->consumed;
      }
    } else if (c == 'h' && (rest.starts_with("http://") || rest.starts_with("https://"))) {
      const Decoded prev = decode_utf8_before(text, pos);
      if (prev.len == 0 || !(is_alphanumeric(prev.cp) || prev.cp == '_')) {
        consumed = link_length(text, pos, false, work);
        kind = MarkupSpan::Link;
        inner = text.substr(pos, consumed);
      }
    } else if (c == '@') {
      const Decoded prev = decode_utf8_before(text, pos);
      // The "." and "_" tests keep the "@" in addresses like "a.b@c" and "a@b" from starting a
      // mention.
      if (prev.len == 0 || !(is_alphanumeric(prev.cp) || prev.cp == '.' || prev.cp == '_')) {
        consumed = mention_length(text, pos, work);
        kind = MarkupSpan::Mention;
        if (consumed) inner = text.substr(pos + 1, consumed - 1);
      }
    }
    // Nothing matched here, or a link or mention measured 0: the character joins the pending text.
    if (consumed == 0) {
      pos += char_len(text, pos);
      continue;
    }
    // Flushes the pending text first, so no two Text spans are ever adjacent.
    if (pos > pending) spans.push_back({MarkupSpan::Text, text.substr(pending, pos - pending)});
    spans.push_back({kind, inner});
    pos += consumed;
    pending = pos;
  }
  if (pos > pending) spans.push_back({MarkupSpan::Text, text.substr(pending)});
  return spans;
}

std::vector<MarkupSpan> parse_markup(std::string_view text) {
  std::size_t work = 0;
  return parse_markup_counted(text, work);
}

std::optional<MarkupClose> find_markup_close(std::string_view text, std::string_view delim, bool edge_space) {
  std::size_t work = 0;
  return close_counted(text, delim, edge_space, work);
}

// Only the last "@" counts, and every byte after it must be a name character, so a space ends the
// query. "hi @" yields an empty query at 3. The 3-character minimum of a mention is not applied
// here.
std::optional<MentionQuery> mention_query(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const Decoded prev = decode_utf8_before(text, at);
  if (prev.len != 0 && (is_alphanumeric(prev.cp) || prev.cp == '.' || prev.cp == '_')) return std::nullopt;
  const std::string_view query = text.substr(at + 1);
  if (query.size() > 32) return std::nullopt;
  for (char c : query)
    if (!is_name_char(c)) return std::nullopt;
  return MentionQuery{query, at};
}

// Comparing only Mention spans means an "@name" inside a code span does not count. Example: "Hi
// @Bob." matches "bob".
bool mentions_user(std::string_view text, std::string_view username) {
  if (text.find('@') == std::string_view::npos) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (const MarkupSpan& span : parse_markup(text)) {
    if (span.kind != MarkupSpan::Mention || span.text.size() != username.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < username.size() && same; ++i) same = fold(span.text[i]) == fold(username[i]);
    if (same) return true;
  }
  return false;
}

std::optional<std::string_view> first_https_link(std::string_view text) {
  if (text.find("https://") == std::string_view::npos) return std::nullopt;
  for (const MarkupSpan& span : parse_markup(text))
    if (span.kind == MarkupSpan::Link && span.text.size() >= 8 && span.text.starts_with("https://")) return span.text;
  return std::nullopt;
}

}  // namespace pilsar::markup

namespace pilsar::markup {

// The host check only rejects an empty remainder or one starting with "/". The loop below covers
// the whole address, prefix included.
bool is_openable_link(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  if (rest.empty() || rest.front() == '/') return false;  // no host
  for (std::size_t pos = 0; pos < url.size();) {
    Decoded d = decode_utf8(url, pos);
    // An ill-formed byte decodes as U+FFFD with a length of one.
    if (d.cp == 0xFFFD && d.len == 1 && static_cast<unsigned char>(url[pos]) >= 0x80) return false;
    if (is_control_or_bidi(d.cp)) return false;
    pos += d.len;
  }
  return true;
}

}  // namespace pilsar::markup
