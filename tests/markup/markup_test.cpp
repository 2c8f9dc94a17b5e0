/*
 * Checks the chat markup parser, its closer search, mention completion and detection, and the
 * first-link lookup, using tables of inputs with expected results. show renders spans as
 * letter-tagged quoted text, so each case compares a single string. The counted parser must keep
 * its work within eight steps per input byte.
 */
#include "markup/markup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pilsar::markup::MarkupSpan;
using pilsar::markup::mention_query;
using pilsar::markup::mentions_user;
using pilsar::markup::parse_markup;

namespace {

// Spans as one readable line: T'plain' B'bold' I'italic' C'code' L'link' M'name'.
std::string show(const std::vector<MarkupSpan>& spans) {
  // Indexes the letters by s.kind, so it assumes the kinds convert to 0 to 5 in the order text,
  // bold, italic, code, link, mention.
  static constexpr char kLetters[] = "TBICLM";
  std::string out;
  for (const MarkupSpan& s : spans) {
    if (!out.empty()) out += ' ';
    out += kLetters[s.kind];
    out += '\'';
    out += s.text;
    out += '\'';
  }
  return out;
}

struct Case {
  std::string input;
  std::string spans;
};

TEST(Markup, Table) {
  // Unlike markdown, spans here never cross a newline, the underscore is not emphasis and stays at
  // the end of a link, and the scheme must be lowercase. A mention needs three to thirty-two name
  // characters after an '@' that has no letter, digit, underscore or dot before it, and a trailing
  // dot is left out. Ill-formed bytes stay as text and do not stop emphasis next to them.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "T'plain text'"},
      {"**bold**", "B'bold'"},
      {"** bold**", "T'** bold**'"},
      {"**bold **", "T'**bold **'"},
      {"*a**b*", "I'a' I'b'"},
      {"***", "T'***'"},
      {"**a*", "T'*' I'a'"},
      {"a*b*c", "T'a' I'b' T'c'"},
      {"x**y**z", "T'x' B'y' T'z'"},
      {"*\u00a0a*", "T'*\u00a0a*'"},  // no-break space is white space
      {"*a\u3000*", "T'*a\u3000*'"},
      {"https://a.b/@alice", "L'https://a.b/@alice'"},
      {"``", "T'``'"},
      {"`a`b`", "C'a' T'b`'"},
      {"*a\nb*", "T'*a\nb*'"},
      {"`a\nb`", "T'`a\nb`'"},
      {"` a `", "C' a '"},
      {"`**x**`", "C'**x**'"},
      {"see http://a.b/x.", "T'see ' L'http://a.b/x' T'.'"},
      {"(https://a.b/c_(d))", "T'(' L'https://a.b/c_(d)' T')'"},
      {"https://a.b/c))", "L'https://a.b/c' T'))'"},
      {"https://a.b/(c)", "L'https://a.b/(c)'"},
      {"https://a.b/x?!.", "L'https://a.b/x' T'?!.'"},
      {"https://a.b/x).", "L'https://a.b/x' T').'"},
      {"https://a.b/x_", "L'https://a.b/x_'"},
      {"http://", "T'http://'"},
      {"http:///a", "T'http:///a'"},
      {"https://.", "T'https://.'"},
      {"https://)", "T'https://)'"},
      {"xhttp://a.b", "T'xhttp://a.b'"},
      {"_http://a.b", "T'_http://a.b'"},
      {"\u00e9http://a.b", "T'\u00e9http://a.b'"},
      {".https://a.b", "T'.' L'https://a.b'"},
      {"<https://a.b>", "T'<' L'https://a.b' T'>'"},
      {"\"https://a.b\"", "T'\"' L'https://a.b' T'\"'"},
      {"`https://a.b`", "C'https://a.b'"},
      {"https://a.b c", "L'https://a.b' T' c'"},
      {"https://a.b\u3000c", "L'https://a.b' T'\u3000c'"},
      {"HTTPS://a.b", "T'HTTPS://a.b'"},
      {"https://a.b/*x*", "L'https://a.b/*x' T'*'"},
      {"@ab", "T'@ab'"},
      {"@abc", "M'abc'"},
      {"@abc.", "M'abc' T'.'"},
      {"@a.b_c", "M'a.b_c'"},
      {"@ab..", "T'@ab..'"},
      {"a@abc", "T'a@abc'"},
      {"x.@abc", "T'x.@abc'"},
      {"_@abc", "T'_@abc'"},
      {"\u00e9@abc", "T'\u00e9@abc'"},
      {"\u0661@abc", "T'\u0661@abc'"},  // Arabic-Indic digit one is numeric
      {"(@abc)", "T'(' M'abc' T')'"},
      {"@@abc", "T'@' M'abc'"},
      {"@" + std::string(32, 'a'), "M'" + std::string(32, 'a') + "'"},
      {"@" + std::string(33, 'a'), "T'@" + std::string(33, 'a') + "'"},
      {"hi @bob, **look** at `x` https://e.x/p?q=1!", "T'hi ' M'bob' T', ' B'look' T' at ' C'x' T' ' L'https://e.x/p?q=1' T'!'"},
      {"\xff*a*\xfe", "T'\xff' I'a' T'\xfe'"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(parse_markup(c.input)), c.spans) << "input: " << c.input;
}

// Links end at control characters and at bidirectional formatting characters,
// so an address can never be shown reordered or with hidden parts.
TEST(Markup, LinksEndAtControlAndBidiCharacters) {
  // Characters from both control ranges and a lone ill-formed byte all end a link. A stop
  // character right after "://" leaves nothing to link, so that whole text stays plain.
  const std::vector<Case> cases = {
      {"https://a.b/x\u202eevil", "L'https://a.b/x' T'\u202eevil'"},
      {"https://a.b/x\u2066y\u2069", "L'https://a.b/x' T'\u2066y\u2069'"},
      {"https://a.b/x\u200fy", "L'https://a.b/x' T'\u200fy'"},
      {"https://a.b/x\u061cy", "L'https://a.b/x' T'\u061cy'"},
      {std::string("https://a.b/x\x01y"), std::string("L'https://a.b/x' T'\x01y'")},
      {std::string("https://a.b/x\x7fy"), std::string("L'https://a.b/x' T'\x7fy'")},
      {"https://a.b/x\u0085y", "L'https://a.b/x' T'\u0085y'"},
      {"https://a.b/x\u009by", "L'https://a.b/x' T'\u009by'"},
      {std::string("https://a.b/x\xffy"), std::string("L'https://a.b/x' T'\xffy'")},
      {"https://\u202ea.b", "T'https://\u202ea.b'"},
      {"https://a.b/\u00e9t\u00e9", "L'https://a.b/\u00e9t\u00e9'"},  // letters are part of the address
  };
  for (const Case& c : cases) EXPECT_EQ(show(parse_markup(c.input)), c.spans) << "input: " << c.input;
}

// Each span must be a view into the message, which is checked by comparing pointer ranges.
TEST(Markup, SpansBorrowTheMessage) {
  const std::string text = "a **b** `c` https://d.e @fgh";
  for (const MarkupSpan& s : parse_markup(text)) {
    ASSERT_GE(s.text.data(), text.data());
    ASSERT_LE(s.text.data() + s.text.size(), text.data() + text.size());
  }
}

// With edge true, white space at an inner edge fails, and so does an inside that starts with the
// delimiter character. consumed runs through the closer: 6 for "**ab**".
TEST(Markup, FindMarkupClose) {
  using pilsar::markup::find_markup_close;
  using pilsar::markup::MarkupClose;
  EXPECT_EQ(find_markup_close("**ab** c", "**", true), (MarkupClose{"ab", 6}));
  EXPECT_EQ(find_markup_close("`a b`", "`", false), (MarkupClose{"a b", 5}));
  EXPECT_EQ(find_markup_close("` a`", "`", false), (MarkupClose{" a", 4}));
  EXPECT_EQ(find_markup_close("* a*", "*", true), std::nullopt);
  EXPECT_EQ(find_markup_close("* a*", "*", false), (MarkupClose{" a", 4}));
  EXPECT_EQ(find_markup_close("**a*", "*", true), std::nullopt);  // inside starts with "*"
  EXPECT_EQ(find_markup_close("*a", "*", true), std::nullopt);
  EXPECT_EQ(find_markup_close("a*b*", "*", true), std::nullopt);  // does not start with the delimiter
}

// mention_query looks at the last '@'. It returns the name typed after it and the byte offset of
// the '@'. It returns nothing when the text after the '@' cannot be a name, when a word character
// or dot comes right before it, or when the name is longer than 32 characters. A bare '@' already
// gives an empty query.
TEST(Markup, MentionQuery) {
  struct Q {
    std::string text;
    std::optional<std::pair<std::string, std::size_t>> want;
  };
  const std::vector<Q> cases = {
      {"hi @jo", std::pair{std::string("jo"), std::size_t{3}}},
      {"hi @", std::pair{std::string(""), std::size_t{3}}},
      {"@", std::pair{std::string(""), std::size_t{0}}},
      {"a@jo", std::nullopt},
      {"x.@jo", std::nullopt},
      {"_@jo", std::nullopt},
      {"\u00e9@jo", std::nullopt},
      {"(@jo", std::pair{std::string("jo"), std::size_t{1}}},
      {"@jo x", std::nullopt},
      {"@a @b", std::pair{std::string("b"), std::size_t{3}}},
      {"@abc a@b", std::nullopt},  // only the last "@" counts
      {"@j.o_1", std::pair{std::string("j.o_1"), std::size_t{0}}},
      {"@jo\u00e9", std::nullopt},
      {"no at sign", std::nullopt},
      {"@" + std::string(32, 'x'), std::pair{std::string(32, 'x'), std::size_t{0}}},
      {"@" + std::string(33, 'x'), std::nullopt},
  };
  // For a case that expects nothing, got must be empty. Otherwise ASSERT_TRUE ends the case before
  // got is dereferenced.
  for (const Q& c : cases) {
    const auto got = mention_query(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->query, c.want->first) << c.text;
    EXPECT_EQ(got->at, c.want->second) << c.text;
  }
}

// The match is on the whole name, with letters folded for case. A mention inside a link or code,
// or after a letter, does not count.
TEST(Markup, MentionsUser) {
  EXPECT_TRUE(mentions_user("hello @Alice", "alice"));
  EXPECT_TRUE(mentions_user("hello @alice", "ALICE"));
  EXPECT_FALSE(mentions_user("hello @Alicia", "alice"));
  EXPECT_FALSE(mentions_user("hello @ali", "alice"));
  EXPECT_FALSE(mentions_user("mail a@alice", "alice"));
  EXPECT_FALSE(mentions_user("hello alice", "alice"));
  EXPECT_FALSE(mentions_user("see https://a.b/@alice", "alice"));
  EXPECT_FALSE(mentions_user("`@alice`", "alice"));  // inside code
  EXPECT_TRUE(mentions_user("@bob and @alice.", "alice"));
  EXPECT_FALSE(mentions_user("@al_ce", "al-ce"));  // only letters fold
}

// Returns a view of the first https link outside code, with trailing punctuation trimmed. http
// links are skipped, not returned.
TEST(Markup, FirstHttpsLink) {
  using pilsar::markup::first_https_link;
  EXPECT_EQ(first_https_link("see http://a.b and https://c.d/e."), std::optional<std::string_view>("https://c.d/e"));
  EXPECT_EQ(first_https_link("only http://a.b"), std::nullopt);
  EXPECT_EQ(first_https_link("nothing here"), std::nullopt);
  EXPECT_EQ(first_https_link("`https://c.d` https://e.f"), std::optional<std::string_view>("https://e.f"));
  EXPECT_EQ(first_https_link("xhttps://c.d"), std::nullopt);
  EXPECT_EQ(first_https_link("https://"), std::nullopt);
}

// Long runs of markup characters and repeated failing links cost work in
// proportion to the text, not its square.
TEST(Markup, WorkGrowsLinearly) {
  const std::vector<std::string> units = {
      "*", "`", "[", "@", "_", "**a ", "* a*", "`a", "http:///", "https://,", "https://a)", "(",
      "@abc", "@.", "https://a.b ", "\u00e9", "\u202e", "*\n", "https://x(", "\\",
  };
  for (const std::string& unit : units) {
    std::string text;
    while (text.size() < 200000) text += unit;
    std::size_t work = 0;
    const auto spans = pilsar::markup::parse_markup_counted(text, work);
    EXPECT_LE(work, 8 * text.size()) << "unit '" << unit << "'";
    // covered sums the span lengths, a quick check that the spans never add up to more bytes than
    // the text holds.
    std::size_t covered = 0;
    for (const auto& s : spans) covered += s.text.size();
    EXPECT_LE(covered, text.size());
  }
}

}  // namespace
