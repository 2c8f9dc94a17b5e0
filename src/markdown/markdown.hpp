#pragma once
// The markdown dialect of channel rules: headings, paragraphs, list items,
// quotes and rules made of inline pieces (text with bold and italic flags,
// code, bare web links, line breaks). Every input parses; whatever matches no
// rule is plain text. Pieces borrow their text from the parsed text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pilsar::markdown {

struct MarkdownInline {
  enum Kind : std::uint8_t { Text, Code, Link, Break };
  Kind kind = Text;
  bool bold = false;    // Text only
  bool italic = false;  // Text only
  // Text: the characters to show; Code: the characters between the backticks;
  // Link: the address as written; Break: empty.
  std::string_view text;

  bool operator==(const MarkdownInline&) const = default;
};

struct MarkdownBlock {
  enum Kind : std::uint8_t { Heading, Paragraph, ListItem, Quote, Rule };
  Kind kind = Paragraph;
  std::uint8_t level = 0;                  // Heading: 1 to 3
  std::optional<std::string_view> number;  // ListItem: the digits as written; none for a bullet
  std::uint8_t indent = 0;                 // ListItem: 0 to 3
  std::vector<MarkdownInline> pieces;      // empty for a Rule

  bool operator==(const MarkdownBlock&) const = default;
};

// The blocks of a rules text in source order.
std::vector<MarkdownBlock> parse_markdown_blocks(std::string_view text);

// Appends the inline pieces of one line (or of a span's inside) to `out`, Text
// pieces carrying the given flags unless a span inside changes them.
void parse_markdown_inline(std::string_view text, bool bold, bool italic, std::vector<MarkdownInline>& out);

struct MarkdownClose {
  std::string_view inside;
  std::size_t consumed = 0;  // opener, inside and closer
  bool operator==(const MarkdownClose&) const = default;
};

// For a text starting with the delimiter ("***", "**", "__", "*", "_" or "`"):
// the span its closer ends, if any. With edge_check the inside must neither
// start nor end with white space.
std::optional<MarkdownClose> find_markdown_close(std::string_view text, std::string_view delim, bool edge_check);

// Like parse_markdown_blocks, adding to `work` the bytes the parser examined
// (tests check that it grows linearly with the text).
std::vector<MarkdownBlock> parse_markdown_blocks_counted(std::string_view text, std::size_t& work);

}  // namespace pilsar::markdown
