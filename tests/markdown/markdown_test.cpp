/*
 * Checks the markdown block and inline parsers in three ways: against tables of inputs with their
 * expected renderings, against the slow literal parser on random texts, and against work bounds.
 * The two show overloads turn pieces and blocks into one line each, so every expectation is a
 * single string. Block cases go through parse_markdown_blocks. Inline cases go through inline_of,
 * which starts with bold and italic both off. The counted block parser reports a work total that
 * must stay within sixteen steps per input byte.
 */
#include "markdown/markdown.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "markdown/naive_markdown.hpp"

using pilsar::markdown::find_markdown_close;
using pilsar::markdown::MarkdownBlock;
using pilsar::markdown::MarkdownClose;
using pilsar::markdown::MarkdownInline;
using pilsar::markdown::parse_markdown_blocks;
using pilsar::markdown::parse_markdown_inline;

namespace {

// Pieces as one line: T'plain', B'bold', I'italic', X'bold italic', C'code',
// L'link', / for a break.
std::string show(const std::vector<MarkdownInline>& pieces) {
  std::string out;
  for (const MarkdownInline& p : pieces) {
    if (!out.empty()) out += ' ';
    switch (p.kind) {
      // A Break has no text, so it writes only the slash and uses continue to skip the quoting
      // below. The other kinds fall through to the quoted text.
      case MarkdownInline::Break:
        out += '/';
        continue;
      case MarkdownInline::Code:
        out += 'C';
        break;
      case MarkdownInline::Link:
        out += 'L';
        break;
      case MarkdownInline::Text:
        // The letter comes from the two inherited flags. A piece inside "***" has both flags and
        // shows as X.
        out += p.bold && p.italic ? 'X' : p.bold ? 'B' : p.italic ? 'I' : 'T';
        break;
    }
    out += '\'';
    out += p.text;
    out += '\'';
  }
  return out;
}

// Blocks as "H1[...] P[...] L-0[...] L12.1[...] Q[...] R", one per block.
std::string show(const std::vector<MarkdownBlock>& blocks) {
  std::string out;
  for (const MarkdownBlock& b : blocks) {
    if (!out.empty()) out += ' ';
    switch (b.kind) {
      case MarkdownBlock::Heading:
        out += "H" + std::to_string(b.level);
        break;
      case MarkdownBlock::Paragraph:
        out += "P";
        break;
      case MarkdownBlock::ListItem:
        // A list item without a number shows '-'. A numbered item keeps its digits as written, so
        // "01." shows as L01 and not L1. The part after the dot is the indent level.
        out += "L" + std::string(b.number ? *b.number : "-") + "." + std::to_string(b.indent);
        break;
      case MarkdownBlock::Quote:
        out += "Q";
        break;
      case MarkdownBlock::Rule:
        out += "R";
        // A rule carries no pieces, so continue skips the bracket suffix and it shows as a bare R.
        continue;
    }
    out += "[" + show(b.pieces) + "]";
  }
  return out;
}

// Only the Inline test's last check calls the parser directly with bold already set.
std::string inline_of(std::string_view text) {
  std::vector<MarkdownInline> out;
  parse_markdown_inline(text, false, false, out);
  return show(out);
}

struct Case {
  std::string input;
  std::string want;
};

TEST(Markdown, Blocks) {
  // Indent levels in these cases fit the leading bytes halved and capped at three. One space gives
  // 0, three give 1, four give 2 and ten give 3, and the three-byte wide space gives 1. Ordered
  // markers take up to nine digits followed by ')' or '.', and any marker needs a space and text
  // after it.
  const std::vector<Case> cases = {
      {"", ""},
      {"\n\n  \n", ""},
      {"# Title", "H1[T'Title']"},
      {"## Two", "H2[T'Two']"},
      {"#### Deep", "H3[T'Deep']"},
      {"###### Six", "H3[T'Six']"},
      {"#Title", "P[T'#Title']"},
      {"####### x", "P[T'####### x']"},
      {"#", "H1[]"},
      {"###   ", "H3[]"},
      {"# Title #", "H1[T'Title #']"},
      {"#\tTab", "P[T'#\tTab']"},
      {"#   spaced   ", "H1[T'spaced']"},
      {"line one\nline two", "P[T'line one' / T'line two']"},
      {"line one\n\nline two", "P[T'line one'] P[T'line two']"},
      {"line one\r\nline two\r\n", "P[T'line one' / T'line two']"},
      {"  indented\n\tpara  ", "P[T'indented' / T'para']"},
      {"- a\nb", "L-.0[T'a'] P[T'b']"},
      {"-a", "P[T'-a']"},
      {"- ", "P[T'-']"},
      {"* item", "L-.0[T'item']"},
      {"-   spaced", "L-.0[T'spaced']"},
      {"    - deep", "L-.2[T'deep']"},
      {" - one", "L-.0[T'one']"},
      {"   - three", "L-.1[T'three']"},
      {"          - ten", "L-.3[T'ten']"},
      {"\u3000- wide", "L-.1[T'wide']"},  // a three-byte space counts three bytes
      {"12) twelve", "L12.0[T'twelve']"},
      {"01. first", "L01.0[T'first']"},
      {"123456789. nine", "L123456789.0[T'nine']"},
      {"1234567890. x", "P[T'1234567890. x']"},
      {"1.", "P[T'1.']"},
      {"1.x", "P[T'1.x']"},
      {"- a\n- b", "L-.0[T'a'] L-.0[T'b']"},
      {"> a\n> b", "Q[T'a' / T'b']"},
      {"> a\n\n> b", "Q[T'a'] Q[T'b']"},
      {">a", "Q[T'a']"},
      {">", "Q[]"},
      {">  two", "Q[T' two']"},
      {"para\n> quote", "P[T'para'] Q[T'quote']"},
      {"> quote\npara", "Q[T'quote'] P[T'para']"},
      {"- item\n> quote\n> more", "L-.0[T'item'] Q[T'quote' / T'more']"},
      {"* * *", "R"},
      {"- - -", "R"},
      {"***", "R"},
      {"___", "R"},
      {"_ _ _ _", "R"},
      {"---\ntext", "R P[T'text']"},
      {"**", "P[T'**']"},
      {"*-*", "P[I'-']"},
      {"--x", "P[T'--x']"},
      {"# A\nB", "H1[T'A'] P[T'B']"},
      {"para\n# Head\npara", "P[T'para'] H1[T'Head'] P[T'para']"},
      {"# **Bold** `code`", "H1[B'Bold' T' ' C'code']"},
      {"text\n\n\n\nmore", "P[T'text'] P[T'more']"},
  };
  // EXPECT rather than ASSERT, so every failing case in the table is reported in one run, each
  // with its input.
  for (const Case& c : cases) EXPECT_EQ(show(parse_markdown_blocks(c.input)), c.want) << "input: " << c.input;
}

TEST(Markdown, Inline) {
  // Underscores after a letter, digit or underscore never open emphasis. An escape emits the
  // escaped punctuation as its own piece. A failed opener gives up only one byte, so "***a**"
  // becomes a plain star and then bold a. Links lose trailing punctuation, the underscore
  // included. The closer search ignores escapes, so a star after a backslash still closes an
  // italic and the backslash stays inside it.
  const std::vector<Case> cases = {
      {"plain", "T'plain'"},
      {"**bold *both* bold**", "B'bold ' X'both' B' bold'"},
      {"***all***", "X'all'"},
      {"***a**", "T'*' B'a'"},
      {"__bold__", "B'bold'"},
      {"*it* and _it_", "I'it' T' and ' I'it'"},
      {"snake_case_name", "T'snake_case_name'"},
      {"_word_", "I'word'"},
      {"a _b_c", "T'a _b_c'"},
      {"_a__b_", "I'a__b'"},
      {"__a___", "T'__a___'"},
      {"__a __b____", "B'a ' B'b'"},
      {"* a*", "T'* a*'"},
      {"*a *", "T'*a *'"},
      {"****", "T'****'"},
      {"``", "T'``'"},
      {"\\*not italic\\*", "T'*' T'not italic' T'*'"},
      {"*a\\*b*", "I'a\\' T'b*'"},
      {"\\a \\", "T'\\a \\'"},
      {"\\\\", "T'\\'"},
      {"`a*b*`", "C'a*b*'"},
      {"`unclosed", "T'`unclosed'"},
      {"` a `", "C' a '"},
      {"`\\*`", "C'\\*'"},
      {"see https://a.b/c_(d).", "T'see ' L'https://a.b/c_(d)' T'.'"},
      {"(https://a.b)", "T'(' L'https://a.b' T')'"},
      {"xhttps://a.b", "T'xhttps://a.b'"},
      {"_https://a.b", "T'_https://a.b'"},
      {"http:///x", "T'http:///x'"},
      {"https://a.b/x_", "L'https://a.b/x' T'_'"},
      {"**https://a.b**", "L'https://a.b'"},  // a link in bold carries no weight
      {"*see https://a.b*", "I'see ' L'https://a.b'"},
      {"https://a.b/x\u202ey", "L'https://a.b/x' T'\u202ey'"},
      {"\u00e9_a_", "T'\u00e9_a_'"},
      {"(_a_)", "T'(' I'a' T')'"},
      {"*a**b**a*", "I'a' X'b' I'a'"},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_of(c.input), c.want) << "input: " << c.input;

  std::vector<MarkdownInline> out;
  // Starting with bold set, plain text comes out bold and an italic span inside it comes out bold
  // italic.
  parse_markdown_inline("a *b*", true, false, out);
  EXPECT_EQ(show(out), "B'a ' X'b'");
}

// With edge true, the inside may not start or end with white space, so "** a**" fails with it and
// succeeds without it. consumed counts the delimiters too: "*a*" gives inside a and consumed 3.
// The text must begin with the delimiter. A closer followed by a word character, or a single star
// next to another star, is passed over, so "_a_b_ c" closes at the third underscore with consumed
// 5.
TEST(Markdown, FindClose) {
  struct Close {
    std::string text, delim;
    bool edge;
    std::optional<MarkdownClose> want;
  };
  const std::vector<Close> cases = {
      {"*a*", "*", true, MarkdownClose{"a", 3}},
      {"*a**b*", "*", true, MarkdownClose{"a**b", 6}},
      {"*a**", "*", true, std::nullopt},
      {"_a_b_ c", "_", true, MarkdownClose{"a_b", 5}},
      {"_a_b", "_", true, std::nullopt},
      {"_a_", "_", true, MarkdownClose{"a", 3}},
      {"__a__b__", "__", true, MarkdownClose{"a__b", 8}},
      {"**a** b**", "**", true, MarkdownClose{"a", 5}},
      {"** a**", "**", true, std::nullopt},
      {"** a**", "**", false, MarkdownClose{" a", 6}},
      {"``", "`", false, std::nullopt},
      {"`a`", "`", false, MarkdownClose{"a", 3}},
      {"***a***", "***", true, MarkdownClose{"a", 7}},
      {"x*a*", "*", true, std::nullopt},
  };
  for (const Close& c : cases) EXPECT_EQ(find_markdown_close(c.text, c.delim, c.edge), c.want) << c.text;
}

// The tabled closer searches and the explicit span stack give exactly the
// pieces of the literal rules, on many small texts dense in markup.
TEST(Markdown, AgreesWithLiteralRules) {
  // Star and underscore appear twice each to weight the draw toward emphasis. Escapes, both
  // schemes, brackets, a non-ASCII letter and a wide space bring in the link, escape and
  // word-boundary rules.
  const std::vector<std::string> alphabet = {"*", "*", "_", "_", "`", "a", "b", " ", "\\", "https://", "http://",
                                             "(", ")", ".", "/", "\u00e9", "\u3000", "9", "x_", "**", "__"};
  // A fixed seed gives the same texts on each run, so a reported input can be reproduced.
  std::mt19937 rng(1234);
  for (int n = 0; n < 40000; ++n) {
    std::string text;
    // Each text has one to fourteen units drawn from the alphabet.
    const int len = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    std::vector<MarkdownInline> fast, slow;
    parse_markdown_inline(text, false, false, fast);
    pilsar::markdown::naive::parse_inline(text, false, false, slow);
    // ASSERT stops at the first disagreement, so one input is reported rather than thousands.
    ASSERT_EQ(show(fast), show(slow)) << "input: " << text;
  }
}

// Long runs of markup characters, openers that never close, links that keep
// failing and spans nested a hundred thousand deep: the work stays in
// proportion to the text and nothing recurses on the machine stack.
TEST(Markdown, WorkGrowsLinearly) {
  // Each unit repeats a costly pattern: openers that never close, closers that almost match, links
  // that fail after a scan, and line starts such as markers, headings and quotes.
  const std::vector<std::string> units = {
      "*", "_", "`", "[", "#", ">", "\\", "**a ", " _a_b", "*a", "_a", "__a", " __a_b", "* a*", "``a",
      "http:///", "https://,", "https://a)", "(", "https://x(", "*a**", "_a__", "\u00e9_", "- ", "1. ", "> a\n",
      "a\n", "\\*", "***a**", "__a__b",
  };
  for (const std::string& unit : units) {
    std::string text;
    while (text.size() < 200000) text += unit;
    // Each text is at least 200000 bytes. At that size a quadratic cost would far exceed sixteen
    // steps per byte.
    std::size_t work = 0;
    const auto blocks = pilsar::markdown::parse_markdown_blocks_counted(text, work);
    EXPECT_LE(work, 16 * text.size()) << "unit '" << unit << "'";
  }
}

TEST(Markdown, DeepNestingIsLinear) {
  // "__a __b __c ..." closed by a run of underscores nests one bold span in
  // the next, each inside ending two bytes earlier.
  const std::size_t depth = 100000;
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "__a ";
  // Replaces the final space, so the innermost unit "__a" runs straight into the underscores. With
  // depth 3, the text is "__a __a __a" followed by six underscores.
  text.back() = 'a';
  // Two underscores per opener, enough to close every level.
  text += std::string(2 * depth, '_');
  std::size_t work = 0;
  const auto blocks = pilsar::markdown::parse_markdown_blocks_counted(text, work);
  EXPECT_LE(work, 16 * text.size());
  ASSERT_EQ(blocks.size(), 1u);
  // Only Text pieces may appear. Of the bold text, depth minus one units of "a " give two bytes
  // each and the last "a" gives one, hence 2 * depth - 1.
  std::size_t bold_text = 0;
  for (const MarkdownInline& p : blocks[0].pieces) {
    ASSERT_EQ(p.kind, MarkdownInline::Text);
    if (p.bold) bold_text += p.text.size();
  }
  // Every "a " is bold; the underscores left over after the innermost closer stay plain.
  EXPECT_GE(bold_text, 2 * depth - 1);

  // The literal rules give the same pieces at a depth they can still handle.
  std::string small;
  // Depth 200 still nests deeply, yet keeps the naive parser's recursion shallow enough to run.
  for (int i = 0; i < 200; ++i) small += "__a ";
  small += std::string(400, '_');
  std::vector<MarkdownInline> fast, slow;
  parse_markdown_inline(small, false, false, fast);
  pilsar::markdown::naive::parse_inline(small, false, false, slow);
  EXPECT_EQ(show(fast), show(slow));
}

// Every piece except a Break must be a view into the input string, which is checked by comparing
// pointer ranges.
TEST(Markdown, PiecesBorrowTheText) {
  const std::string text = "# a\n- **b**\n> `c`\npara https://d.e";
  for (const MarkdownBlock& b : parse_markdown_blocks(text))
    for (const MarkdownInline& p : b.pieces) {
      if (p.kind == MarkdownInline::Break) continue;
      ASSERT_GE(p.text.data(), text.data());
      ASSERT_LE(p.text.data() + p.text.size(), text.data() + text.size());
    }
}

}  // namespace
