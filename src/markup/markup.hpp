#pragma once
// The inline markup of chat messages: `code`, **bold**, *italic*, web links
// and @mentions. One tokenizer serves the message view, the link-preview
// picker, mention detection and the composer's mention suggestions. Spans
// borrow their text from the message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pilsar::markup {

struct MarkupSpan {
  enum Kind : std::uint8_t { Text, Bold, Italic, Code, Link, Mention };
  Kind kind = Text;
  // Text: plain characters; Bold, Italic, Code: the inside without its
  // delimiters; Link: the address as it will be opened; Mention: the name
  // without the "@".
  std::string_view text;

  bool operator==(const MarkupSpan&) const = default;
};

// The spans in text order: never overlapping, never empty, no two Text spans
// side by side; empty for an empty text.
std::vector<MarkupSpan> parse_markup(std::string_view text);

struct MarkupClose {
  std::string_view inner;
  std::size_t consumed = 0;  // inner length plus both delimiters
  bool operator==(const MarkupClose&) const = default;
};

// For a text starting with the delimiter ("`", "**" or "*"): the span closed by
// the next occurrence of the delimiter, when its inside is not empty, holds no
// line feed and, with edge_space, neither starts nor ends with white space.
std::optional<MarkupClose> find_markup_close(std::string_view text, std::string_view delim, bool edge_space);

struct MentionQuery {
  std::string_view query;  // the partial name after the "@", possibly empty
  std::size_t at = 0;      // byte offset of the "@"
  bool operator==(const MentionQuery&) const = default;
};

// The "@" word being typed at the end of the text, if any.
std::optional<MentionQuery> mention_query(std::string_view text);

// True when the text mentions the user name (ASCII letters compared without case).
bool mentions_user(std::string_view text, std::string_view username);

// The first link of the message that starts with "https://" (the link-preview
// candidate); "http://" links are never chosen.
std::optional<std::string_view> first_https_link(std::string_view text);

// Whether a clicked address may be handed to the browser: "http://" or
// "https://" with a host, well-formed UTF-8, and no control or bidirectional
// formatting character (which could disguise where it leads).
bool is_openable_link(std::string_view url);

// The length of the web address starting at pos, or 0 when none starts there.
// The text at pos must start with "http://" or "https://"; the address runs to
// white space, a double quote, "<", ">", a backtick, a control or bidirectional
// formatting character, an ill-formed byte or the end, then loses trailing
// , . ! ' * : ; ? (and "_" with strip_underscore) and unbalanced ")".
// `work` counts the bytes examined.
std::size_t link_length(std::string_view text, std::size_t pos, bool strip_underscore, std::size_t& work);

// Like parse_markup, adding to `work` the bytes the parser examined (tests
// check that it grows linearly with the text).
std::vector<MarkupSpan> parse_markup_counted(std::string_view text, std::size_t& work);

}  // namespace pilsar::markup
