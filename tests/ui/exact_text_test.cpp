// Text read or copied exactly (codes, addresses, what is typed) is drawn
// character for character: Inter's contextual alternates turn the x of
// "976x5" into a multiplication sign, which an exact font leaves out.
#include <gtest/gtest.h>
#include <pango/pango-layout.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/headless.hpp"
#include "ui/text_cache.hpp"

namespace pilsar::ui {
namespace {

// The glyphs a laid-out text is shaped into, in order.
std::vector<PangoGlyph> glyphs(PangoLayout* l) {
  std::vector<PangoGlyph> out;
  PangoLayoutIter* it = pango_layout_get_iter(l);
  do {
    if (PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it))
      for (int i = 0; i < run->glyphs->num_glyphs; ++i) out.push_back(run->glyphs->glyphs[i].glyph);
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  return out;
}

PangoGlyph glyph_at(PangoLayout* l, std::size_t i) {
  auto g = glyphs(l);
  return i < g.size() ? g[i] : PangoGlyph(0);
}

struct XCase {
  const char* text;
  std::size_t x;  // the glyph of the x
};

const XCase kXCases[] = {{"jkbrj976x5", 8}, {"1280x720", 4}, {"2x3", 1}};

TEST(ExactText, AnXBeforeADigitStaysTheLetter) {
  TextCache texts;
  for (const Font& face : {Font::regular(), Font::semibold(), Font::italic()}) {
    SCOPED_TRACE(int(face.weight) * 10 + int(face.slant));
    const PangoGlyph letter = glyph_at(texts.layout("x", face, 14, 1.3f, -1, Align::Start).layout, 0);
    ASSERT_NE(letter, PangoGlyph(0));
    for (const XCase& c : kXCases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(glyph_at(texts.layout(c.text, face.exactly(), 14, 1.3f, -1, Align::Start).layout, c.x), letter);
      // The font as it is does change it: what the exact font leaves out.
      EXPECT_NE(glyph_at(texts.layout(c.text, face, 14, 1.3f, -1, Align::Start).layout, c.x), letter);
    }
  }
}

// A run of rich text in an exact font keeps the letter; the runs around it
// keep the font as it is.
TEST(ExactText, ARichRunInAnExactFont) {
  TextCache texts;
  const PangoGlyph letter = glyph_at(texts.layout("x", Font::regular(), 14, 1.3f, -1, Align::Start).layout, 0);
  Span code = span("976x5");
  code.font = Font::regular().exactly();
  Element e = rich_text({span("4x4 "), code, span(" 2x2")});
  const auto g = glyphs(texts.rich(e.node(), Font::regular(), 14, -1).layout);
  ASSERT_EQ(g.size(), 4u + 5u + 4u);
  EXPECT_NE(g[1], letter);
  EXPECT_EQ(g[4 + 3], letter);
  EXPECT_NE(g[9 + 2], letter);
}

// A text field draws its value exactly: the field with "976x" and then with
// "976x5" shows the first four characters alike, where the font as it is
// would turn the x once the 5 follows it.
TEST(ExactText, ATextFieldDrawsTheLetterWhereADigitFollows) {
  std::string value = "jkbrj976x";
  Harness h(300, 60);
  h.view([&] { return container(text_input("", value).id("field").size(14).padding(10).width(Fill)).padding(10); });
  h.frame();
  const auto before = h.pixels();
  value += '5';
  h.frame();  // the view reads the value again
  h.view([&] { return container(text_input("", value).id("field").size(14).padding(10).width(Fill)).padding(10); });
  h.frame();
  const auto after = h.pixels();

  // Up to the x's ink, two pixels short of where the 5 may start.
  TextCache texts;
  const TextEntry& typed = texts.layout("jkbrj976x", Font::regular(), 14, 1.3f, -1, Align::Start);
  const Rect field = *h.find_id("field");
  const int right = int(field.x + 10 + typed.ink.x + typed.ink.w) - 2;
  ASSERT_GT(right, int(field.x) + 40);
  int differ = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < right; ++x) differ += before[std::size_t(y * 300 + x)] != after[std::size_t(y * 300 + x)];
  EXPECT_EQ(differ, 0) << "pixels of \"jkbrj976x\" changed once a 5 followed";
  ASSERT_NE(before, after) << "the 5 was drawn";
}

// Text elements and runs marked exact (what people wrote or named) draw "3x"
// alike whether a 4 follows or not, whatever font they are given and in
// whichever order; unmarked, the font turns the x once the 4 follows.
TEST(ExactText, MarkedElementsAndRunsDrawTheXAsTyped) {
  struct Case {
    const char* name;
    Font face;   // the font "3x" is drawn in
    float lead;  // "a " before it
    std::function<Element(const std::string&, bool)> build;
  };
  const Case cases[] = {
      {"text", Font::regular(), 0, [](const std::string& s, bool m) { return text(s).size(20).exact(m); }},
      {"text, marked before its font", Font::semibold(), 0,
       [](const std::string& s, bool m) { return text(s).size(20).exact(m).font(Font::semibold()); }},
      {"rich text", Font::regular(), 0, [](const std::string& s, bool m) { return rich_text({span(s)}).size(20).exact(m); }},
      {"bold run", Font::semibold(), 1, [](const std::string& s, bool m) {
         Span run = span(s);
         run.exact = m;
         run.bold();  // a font given after the mark keeps it
         return rich_text({span("a "), run}).size(20);
       }},
      {"italic run", Font::italic(), 1, [](const std::string& s, bool m) {
         Span run = span(s).italic();
         if (m) run.exactly();
         return rich_text({span("a "), run}).size(20);
       }},
  };
  for (const Case& c : cases) {
    for (bool marked : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (marked ? ", marked" : ", unmarked"));
      std::string value = "3x";
      Harness h(200, 40);
      h.view([&] { return container(c.build(value, marked)).padding(8); });
      h.full_frame();
      const auto before = h.pixels();
      value = "3x4";
      h.view([&] { return container(c.build(value, marked)).padding(8); });
      h.full_frame();
      const auto after = h.pixels();
      ASSERT_NE(before, after) << "the 4 was drawn";
      // Where "3x" ends, short of where the 4 may start.
      TextCache texts;
      const float lead = c.lead * texts.layout("a ", Font::regular(), 20, 1.3f, -1, Align::Start).w;
      const TextEntry& typed = texts.layout("3x", c.face, 20, 1.3f, -1, Align::Start);
      const int right = int(8 + lead + typed.ink.x + typed.ink.w) - 2;
      int differ = 0;
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < right; ++x) differ += before[std::size_t(y * 200 + x)] != after[std::size_t(y * 200 + x)];
      if (marked)
        EXPECT_EQ(differ, 0) << "the x changed once a 4 followed";
      else
        EXPECT_GT(differ, 0) << "the font as it is turns the x";
    }
  }
}

}  // namespace
}  // namespace pilsar::ui
