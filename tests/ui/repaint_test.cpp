// Frames repaint only what changed: each case changes one thing, draws the
// frame that follows over the last one, and compares it pixel for pixel with
// the same state painted afresh.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "demo.hpp"
#include "ui/engine.hpp"
#include "ui/headless.hpp"

namespace pilsar::ui {
namespace {

ContainerLook bar_look() {
  return ContainerLook{std::nullopt,
                       Gradient{1.5707964f, {{0, Color::hex(0x6990db)}, {1, Color::hex(0x232d42)}}},
                       Border{TRANSPARENT, 0, Radius(3)}};
}

// The demo of every widget beside a panel of moving bars (a wave of gradient
// boxes over a gradient, as the sign-in screen has), a label wider than its
// box, and a dialog that may cover it all.
struct Scene {
  demo::State demo;
  float t = 0;
  std::string label = "a label wider than its box, written past it";
  bool dialog = false;
  bool note = true;
  Harness h{1280, 720};

  Scene() {
    h.update([this](const Msg& m) {
      if (auto* d = std::any_cast<demo::Msg>(&m)) demo::apply(demo, *d);
      return Task::none();
    });
    rebuild();
    h.frame();
  }

  void rebuild() {
    h.view([this] { return view(); });
  }

  Element view() const {
    const Palette& p = dark_palette();
    std::vector<Element> boxes;
    std::vector<float> heights;
    for (int i = 0; i < 12; ++i) {
      float height = 40 + 35 * (1 + std::sin(0.7f * float(i) + 3 * t));
      boxes.push_back(container(space()).width(Fill).height(Fixed(height)).style(bar_look()));
      heights.push_back(height * 0.8f);
    }
    std::vector<Element> panel{
        container(text(label).size(14).wrap(false)).width(Fixed(90)).padding(8),
        row(std::move(boxes)).spacing(4).height(Fixed(160)).align_y(Align::Center),
        bars(std::move(heights)).spacing(3).width(Fill).height(Fixed(130)).align_y(Align::Center).style(bar_look())};
    if (note) panel.push_back(text("a note under the bars").size(13));
    Element side = container(column(std::move(panel)).spacing(20).padding(16).height(Fill))
                       .width(FillPortion(1))
                       .height(Fill)
                       .style(ContainerLook{p.text, Gradient{1.5707964f, {{0, Color::hex(0x0b0b0d)}, {1, Color::hex(0x13161e)}}},
                                            Border{}});
    Element page = row({demo::view(demo).width(FillPortion(4)), std::move(side)});
    Element cover = space();
    if (dialog)
      cover = container(container(text("A dialog over everything").size(16)).padding(24).style(
                            card_style(p.surface, p.text)))
                  .center()
                  .style(ContainerLook{std::nullopt, Color{0, 0, 0, 0.6f}, Border{}});
    return stack({std::move(page), std::move(cover)});
  }

  Rect at(std::string_view id) { return *h.find_id(id); }
  void move_to(std::string_view id) {
    Rect r = at(id);
    h.move(r.x + r.w / 2, r.y + r.h / 2);
  }
  void click(std::string_view id) {
    Rect r = at(id);
    h.click(r.x + r.w / 2, r.y + r.h / 2);
  }
};

// Where two images first differ, for the failure message.
std::string first_difference(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int width) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i])
      return "first difference at (" + std::to_string(int(i) % width) + ", " + std::to_string(int(i) / width) + ")";
  return a.size() == b.size() ? "same" : "sizes differ";
}

long long painted_pixels(const std::vector<PixelRect>& rects) {
  long long n = 0;
  for (const auto& r : rects) n += (long long)r.w * r.h;
  return n;
}

struct Case {
  const char* name;
  std::function<void(Scene&)> before;  // brought to the screen first
  std::function<void(Scene&)> change;
  bool whole_window = false;  // the change covers or uncovers everything
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void nothing(Scene&) {}
void focus_name(Scene& s) { s.h.run(Task::focus("name")); }
void open_menu(Scene& s) { s.click("pick"); }

const Case kCases[] = {
    {"CaretBlinks", focus_name, [](Scene& s) { s.h.advance(CARET_BLINK); }},
    {"CaretStopsWhenTheWindowLosesTheKeyboard", [](Scene& s) {
       focus_name(s);
       s.h.advance(CARET_BLINK);  // hidden, then shown steadily
     },
     [](Scene& s) { s.h.window_focus(false); }},
    {"CaretBlinksAfterTextPastTheField", [](Scene& s) {
       focus_name(s);
       s.h.type("a name typed well past the right edge of its field, so it scrolls");
     },
     [](Scene& s) { s.h.advance(CARET_BLINK); }},
    {"CaretBlinksInTheEditor", [](Scene& s) {
       s.h.run(Task::focus("notes"));
       s.h.type("two lines\nof notes");
     },
     [](Scene& s) { s.h.advance(CARET_BLINK); }},
    {"TypingChangesTheField", focus_name, [](Scene& s) { s.h.type("x"); }},
    {"PointerHoversAButton", nothing, [](Scene& s) {
       Rect r = *s.h.find_text("Cancel");
       s.h.move(r.x + 2, r.y + 2);
     }},
    {"ButtonIsPressed", nothing, [](Scene& s) {
       Rect r = *s.h.find_text("Save");
       s.h.press(r.x + 2, r.y + 2);
     }},
    {"AnimationTicks", nothing, [](Scene& s) {
       s.t += 0.05f;
       s.rebuild();
     }},
    {"LabelPastItsBoxChanges", nothing, [](Scene& s) {
       s.label = "another label, longer still than its box";
       s.rebuild();
     }},
    {"NoteGoes", nothing, [](Scene& s) {
       s.note = false;
       s.rebuild();
     }},
    {"TooltipAppears", nothing, [](Scene& s) { s.move_to("disabled"); }},
    {"MenuOpensOverThePage", nothing, open_menu},
    {"MenuHighlightMoves", open_menu, [](Scene& s) {
       Rect field = s.at("pick");
       s.h.move(field.x + 20, field.bottom() + 60);
     }},
    {"MenuCloses", open_menu, [](Scene& s) { s.h.key(Key::Escape); }},
    {"DialogOpens", nothing, [](Scene& s) {
       s.dialog = true;
       s.rebuild();
     }, true},
    {"DialogCloses", [](Scene& s) {
       s.dialog = true;
       s.rebuild();
     },
     [](Scene& s) {
       s.dialog = false;
       s.rebuild();
     }, true},
    {"ListScrolls", nothing, [](Scene& s) {
       Rect r = s.at("history");
       s.h.wheel(r.x + r.w / 2, r.y + r.h / 2, 2);
     }},
    {"PageScrolls", nothing, [](Scene& s) {
       Rect r = s.at("left");
       s.h.wheel(r.x + r.w / 2, r.y + r.h / 2, -2);
     }},
    {"SliderIsDragged", [](Scene& s) {
       Rect r = s.at("volume");
       s.h.press(r.x + r.w * 0.2f, r.y + r.h / 2);
     },
     [](Scene& s) {
       Rect r = s.at("volume");
       s.h.move(r.x + r.w * 0.6f, r.y + r.h / 2);
     }},
    {"SwitchFlips", nothing, [](Scene& s) { s.click("sounds"); }},
};

class Repaint : public ::testing::TestWithParam<Case> {};

TEST_P(Repaint, ThePartsRepaintedMatchAFreshFrame) {
  Scene s;
  GetParam().before(s);
  s.h.frame();
  GetParam().change(s);
  s.h.frame();
  const auto painted = s.h.painted();
  const auto partial = s.h.pixels();
  s.h.full_frame();
  const auto fresh = s.h.pixels();
  EXPECT_TRUE(partial == fresh) << first_difference(partial, fresh, 1280);
  EXPECT_GT(painted_pixels(painted), 0) << "the change was painted";
  if (!GetParam().whole_window) {
    EXPECT_LT(painted_pixels(painted), 1280LL * 720 / 2) << "only what changed was painted";
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, Repaint, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RepaintOnly, WhatChanged) {
  Scene s;
  s.h.frame();
  EXPECT_TRUE(s.h.painted().empty()) << "a frame with nothing new paints nothing";
  s.h.move(1270, 700);  // over a part of the panel that looks the same under the pointer
  s.h.frame();
  EXPECT_TRUE(s.h.painted().empty());

  // A blinking caret repaints the caret, a column or two of its field, and
  // nothing else: empty, and after text.
  focus_name(s);
  for (const char* typed : {"", "Ana"}) {
    SCOPED_TRACE(typed);
    s.h.type(typed);
    s.h.frame();
    s.h.advance(CARET_BLINK);
    s.h.frame();
    const Rect field = s.at("name");
    ASSERT_FALSE(s.h.painted().empty());
    for (const PixelRect& r : s.h.painted()) {
      EXPECT_GE(r.x, int(std::floor(field.x)));
      EXPECT_GE(r.y, int(std::floor(field.y)));
      EXPECT_LE(r.x + r.w, int(std::ceil(field.right())));
      EXPECT_LE(r.y + r.h, int(std::ceil(field.bottom())));
    }
    EXPECT_LE(painted_pixels(s.h.painted()), 2 * std::ceil(field.h));
  }
}

// Pressing a slider's handle where it stands changes no value, only its look.
TEST(RepaintOnly, ASliderPressedWhereItStandsAsksForAFrame) {
  double value = 0.5;
  Harness h(300, 60);
  h.view([&] { return slider(0, 1, value, [](double v) { return Msg(v); }).id("s"); });
  const Rect s = *h.find_id("s");
  const float at = s.x + s.w / 2;  // the handle's middle
  h.move(at, s.y + s.h / 2);
  h.frame();
  ASSERT_FALSE(h.needs_redraw());
  h.press(at, s.y + s.h / 2);
  EXPECT_TRUE(h.needs_redraw());
}

// Dragging a scrollbar moves the content with no message for the program; the
// frame after it must still be drawn.
TEST(RepaintOnly, ADraggedScrollbarAsksForAFrame) {
  Scene s;
  const Rect page = s.at("left");
  const float bar_x = page.right() - 5;
  s.h.move(bar_x, page.bottom() - 20);
  s.h.frame();
  ASSERT_FALSE(s.h.needs_redraw());
  s.h.press(bar_x, page.bottom() - 20);  // on the rail below the bar: the page jumps there
  EXPECT_TRUE(s.h.needs_redraw());
  s.h.frame();
  s.h.move(bar_x, page.bottom() - 60);
  EXPECT_TRUE(s.h.needs_redraw());
  s.h.frame();
  const auto partial = s.h.pixels();
  s.h.full_frame();
  EXPECT_TRUE(partial == s.h.pixels()) << first_difference(partial, s.h.pixels(), 1280);
}

// Windows of their own, each drawn with its view before a change and then
// after it.
struct Alone {
  const char* name;
  int w, h;
  std::function<Element(bool after)> view;
};
void PrintTo(const Alone& c, std::ostream* os) { *os << c.name; }

const Alone kAlone[] = {
    // A text that keeps its id while it moves to a layer of another text
    // colour, over the same place: only its colour changes.
    {"ATextMovedUnderAnotherColour", 200, 60, [](bool upper) {
       auto layer = [](bool holds, Color colour) {
         return container(holds ? text("moved").id("t").size(16) : space())
             .padding(10)
             .width(Fill)
             .height(Fill)
             .style(ContainerLook{colour, std::monostate{}, Border{}});
       };
       return stack({layer(!upper, Color::hex(0xff4040)), layer(upper, Color::hex(0x40a0ff))});
     }},
    // A box that goes from under the rounded corners of a card clipping its
    // opaque content: the corners show the window again.
    {"ABoxGoneFromUnderRoundedCorners", 200, 120, [](bool gone) {
       Element card = container(container(space()).width(Fill).height(Fill).style(
                                    ContainerLook{std::nullopt, Color::hex(0x3355aa), Border{}}))
                          .clip(true)
                          .width(Fill)
                          .height(Fill)
                          .style(ContainerLook{std::nullopt, std::monostate{}, Border{TRANSPARENT, 0, Radius(30)}});
       Element under = gone ? space(Fixed(200), Fixed(120))
                            : container(space(Fixed(200), Fixed(120)))
                                  .style(ContainerLook{std::nullopt, Color::hex(0xe0c020), Border{}});
       return stack({std::move(under), std::move(card)});
     }},
    // A box larger than the clip around it keeps the same clipped area when it
    // moves, yet what shows through the clip changes.
    {"ABoxMovingUnderAClip", 400, 200, [](bool moved) {
       const float shift = moved ? 50 : 0;
       Element wide = container(space())
                          .width(Fixed(600))
                          .height(Fixed(80))
                          .style(ContainerLook{std::nullopt,
                                               Gradient{0, {{0, Color::hex(0x6990db)}, {1, Color::hex(0x232d42)}}},
                                               Border{}});
       // Pulled left past the clip, so the box covers the whole clip either way.
       return container(container(std::move(wide)).padding(Padding(0, 0, 0, shift - 150)))
           .width(Fixed(200))
           .height(Fixed(100))
           .clip(true);
     }},
    // Two overlapping boxes that keep their ids, looks and places while the
    // one on top goes under: only the order they paint in changes.
    {"OverlappingBoxesSwapOrder", 200, 120, [](bool swapped) {
       auto layer = [](std::string id, Color colour, float left, float top) {
         return container(container(space())
                              .id(id)
                              .width(Fixed(100))
                              .height(Fixed(60))
                              .style(ContainerLook{std::nullopt, colour, Border{}}))
             .id(id + "-layer")
             .padding(Padding(top, 0, 0, left))
             .width(Fill)
             .height(Fill);
       };
       Element red = layer("red", Color::hex(0xe04a33), 20, 20);
       Element blue = layer("blue", Color::hex(0x3355aa), 70, 40);
       Element layers = swapped ? stack({std::move(blue), std::move(red)}) : stack({std::move(red), std::move(blue)});
       return layers.width(Fill).height(Fill);
     }},
};

class RepaintAlone : public ::testing::TestWithParam<Alone> {};

TEST_P(RepaintAlone, ThePartRepaintedMatchesAFreshFrame) {
  const Alone& c = GetParam();
  Harness h(c.w, c.h);
  h.view([&] { return c.view(false); });
  h.frame();
  h.view([&] { return c.view(true); });
  h.frame();
  const auto partial = h.pixels();
  h.full_frame();
  EXPECT_TRUE(partial == h.pixels()) << first_difference(partial, h.pixels(), c.w);
}

INSTANTIATE_TEST_SUITE_P(Changes, RepaintAlone, ::testing::ValuesIn(kAlone),
                         [](const auto& info) { return std::string(info.param.name); });

// One bars element paints what a row of equal boxes paints, over a backdrop
// and at any width, fractional heights and spacing included.
TEST(Bars, PaintAsARowOfBoxes) {
  const Background backdrop = Gradient{1.5707964f, {{0, Color::hex(0x0b0b0d)}, {1, Color::hex(0x13161e)}}};
  for (float width : {700.0f, 333.5f}) {
    std::vector<float> heights;
    for (int i = 0; i < 40; ++i) heights.push_back(5.3f + 7.7f * float((i * 37) % 19));
    auto paint = [&](bool one_element) {
      Harness h(800, 300);
      h.view([&] {
        Element wave;
        if (one_element) {
          wave = bars(heights).spacing(4).width(Fill).height(Fixed(160)).align_y(Align::Center).style(bar_look());
        } else {
          std::vector<Element> boxes;
          for (float height : heights) boxes.push_back(container().width(Fill).height(Fixed(height)).style(bar_look()));
          wave = row(std::move(boxes)).spacing(4).width(Fill).height(Fixed(160)).align_y(Align::Center);
        }
        return container(container(std::move(wave)).width(Fixed(width)).padding(Padding(20, 13.25f)))
            .width(Fill)
            .height(Fill)
            .style(ContainerLook{std::nullopt, backdrop, Border{}});
      });
      h.frame();
      return h.pixels();
    };
    const auto boxes = paint(false), one = paint(true);
    EXPECT_TRUE(one == boxes) << width << ": " << first_difference(one, boxes, 800);
  }
}

}  // namespace
}  // namespace pilsar::ui
