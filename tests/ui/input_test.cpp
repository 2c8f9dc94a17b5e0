// Pointer and keyboard input through the widgets, and the messages they emit.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "ui/headless.hpp"

namespace pilsar::ui {
namespace {

using S = std::string;

TEST(Button, EmitsOnReleaseInsideAndNotWhenDisabled) {
  Harness h(300, 100);
  h.view([] {
    return row({button(text("go")).on_press(S("go")).id("go"), button(text("off")).id("off")}).spacing(20);
  });
  auto go = *h.find_id("go"), off = *h.find_id("off");
  h.press(go.x + 2, go.y + 2);
  EXPECT_TRUE(h.messages().empty());
  h.release(go.x + 2, go.y + 2);
  h.press(go.x + 2, go.y + 2);
  h.release(go.x + 200, go.y + 2);  // dragged away: no press
  h.click(off.x + 2, off.y + 2);
  EXPECT_EQ(h.messages_of<S>(), std::vector<S>{"go"});
  h.move(go.x + 2, go.y + 2);
  EXPECT_EQ(h.cursor(), Cursor::Pointer);
}

TEST(MouseArea, ReportsEnterExitAndSecondaryPress) {
  Harness h(300, 100);
  h.view([] {
    return mouse_area(space(Fixed(50), Fixed(50))).on_enter(S("enter")).on_exit(S("exit")).on_right_press(S("menu"));
  });
  h.move(10, 10);
  h.move(20, 20);
  h.click(20, 20, 3);
  h.move(200, 20);
  EXPECT_EQ(h.messages_of<S>(), (std::vector<S>{"enter", "menu", "exit"}));
}

// A text input wired like an application does: the emitted text becomes the value.
struct Field {
  std::string value;
  Harness h{400, 100};
  explicit Field(std::string v, bool password = false) : value(std::move(v)) {
    h.view([this, password] {
      return column({text_input("type here", value).id("f").password(password).on_input([](const S& t) { return t; })
                         .on_submit(S("submit")),
                     text_input("second", "").id("g").on_input([](const S& t) { return t; })});
    });
    h.update([this](const Msg& m) {
      if (auto* s = std::any_cast<S>(&m); s && *s != "submit") value = *s;
      return Task::none();
    });
    h.run(Task::focus("f"));
  }
};

TEST(TextInput, EditsWholeTextWithCursorMoves) {
  Field f("");
  f.h.type("héllo");
  f.h.type(" wörld");
  EXPECT_EQ(f.value, "héllo wörld");
  EXPECT_EQ(f.h.messages_of<S>().size(), 2u);  // each change carries the whole text
  f.h.key(Key::Home);
  f.h.type(">");
  f.h.key(Key::End);
  f.h.key(Key::Backspace);
  f.h.key(Key::Left, {.ctrl = true});
  f.h.key(Key::Backspace);
  EXPECT_EQ(f.value, ">héllowörl");
  f.h.ctrl('a');
  f.h.type("x");
  EXPECT_EQ(f.value, "x");
  f.h.key(Key::Enter);
  EXPECT_EQ(f.h.messages_of<S>().back(), "submit");
}

TEST(TextInput, EmojiArabicAndCjkSurviveTypingAndEditing) {
  std::string family = "👨‍👩‍👧";  // one grapheme of several code points
  Field f("");
  f.h.type("日本 ");
  f.h.type(family);
  f.h.type(" مرحبا");
  EXPECT_EQ(f.value, "日本 " + family + " مرحبا");
  for (int i = 0; i < 6; ++i) f.h.key(Key::Left);  // over the Arabic word and its space
  f.h.key(Key::Backspace);                         // removes the whole family
  EXPECT_EQ(f.value, "日本  مرحبا");
  f.h.key(Key::Backspace);
  f.h.key(Key::Backspace);
  EXPECT_EQ(f.value, "日 مرحبا");
  EXPECT_EQ(f.value.find("\xEF\xBF\xBD"), std::string::npos);  // no replacement characters
  f.h.frame();
  EXPECT_TRUE(f.h.find_text("日 مرحبا"));
}

TEST(TextInput, ClipboardCopyCutPaste) {
  Field f("alpha beta");
  f.h.ctrl('a');
  f.h.ctrl('c');
  EXPECT_EQ(f.h.clipboard, "alpha beta");
  f.h.key(Key::End);
  f.h.clipboard = "\ngamma\n";
  f.h.ctrl('v');
  EXPECT_EQ(f.value, "alpha beta gamma ");  // line breaks flattened in a one-line field
  f.h.key(Key::Left, {.shift = true});
  f.h.key(Key::Left, {.shift = true});
  f.h.ctrl('x');
  EXPECT_EQ(f.h.clipboard, "a ");
  EXPECT_EQ(f.value, "alpha beta gamm");
}

TEST(TextInput, PasswordIsMaskedAndNeverCopied) {
  Field f("secret", true);
  f.h.frame();
  EXPECT_FALSE(f.h.find_kind(Kind::TextInput).empty());
  f.h.ctrl('a');
  f.h.ctrl('c');
  EXPECT_FALSE(f.h.clipboard);
  f.h.type("x");
  EXPECT_EQ(f.value, "x");
}

TEST(TextInput, PreeditShowsUntilCommitted) {
  Field f("ab");
  f.h.key(Key::End);
  f.h.preedit("にほ", 6);
  EXPECT_EQ(f.value, "ab");  // pre-edit text is not the value
  f.h.frame();
  f.h.key(Key::Backspace);  // belongs to the input method meanwhile
  EXPECT_EQ(f.value, "ab");
  f.h.type("日本");
  EXPECT_EQ(f.value, "ab日本");
}

TEST(TextInput, FocusMovesByIdTabOrClickAndReadOnlyKeepsItsText) {
  std::string ro = "fixed";
  Harness h(400, 200);
  h.view([&] {
    return column({text_input("a", "").id("a").on_input([](const S& t) { return t; }), text_input("ro", ro).id("ro")});
  });
  h.run(Task::focus("ro"));
  EXPECT_EQ(h.focused_id(), "ro");
  h.type("zz");
  h.key(Key::Backspace);
  EXPECT_TRUE(h.messages().empty());
  h.run(Task::focus_next());
  EXPECT_EQ(h.focused_id(), "a");
  h.run(Task::focus_previous());
  EXPECT_EQ(h.focused_id(), "ro");
  h.click(300, 190);  // empty space drops the focus
  EXPECT_FALSE(h.focused_id());
  auto a = *h.find_id("a");
  h.click(a.x + 5, a.y + 5);
  EXPECT_EQ(h.focused_id(), "a");
}

// A completed mention: the program rewrites the focused field's text and
// focuses it again; what the user types next lands after the new text.
TEST(TextInput, FocusFromTheProgramPutsTheCaretAfterTheText) {
  std::string value;
  Harness h(400, 200);
  h.view([&] { return text_input("", value).id("c").on_input([](const S& t) { return t; }); });
  h.update([&](const Msg& m) {
    value = std::any_cast<S>(m);
    if (value != "@bo") return Task::none();
    value = "@bob ";
    return Task::focus("c");
  });
  h.run(Task::focus("c"));
  h.type("@bo");
  h.type("hi");
  EXPECT_EQ(value, "@bob hi");
}

TEST(TextEditor, NewlinesAndLineMoves) {
  std::string value = "one\ntwo";
  Harness h(400, 200);
  h.view([&] { return text_editor(value).id("e").height(Fixed(100)).on_input([](const S& t) { return t; }); });
  h.update([&](const Msg& m) {
    value = std::any_cast<S>(m);
    return Task::none();
  });
  h.run(Task::focus("e"));
  h.key(Key::End, {.ctrl = true});
  h.key(Key::Enter);
  h.type("three");
  EXPECT_EQ(value, "one\ntwo\nthree");
  h.key(Key::Up);
  h.key(Key::Up);
  h.key(Key::Home);
  h.type("> ");
  EXPECT_EQ(value, "> one\ntwo\nthree");
}

TEST(Controls, PickListSliderAndToggler) {
  double volume = 0.5;
  Harness h(400, 300);
  h.view([&] {
    return column({pick_list({"Dark", "Light"}, 0, [](std::size_t i) { return int(i); }).id("pick"),
                   slider(0, 2, volume, [](double v) { return v; }).step(0.05).on_release(S("done")).id("slide"),
                   toggler(false).label("Sounds").on_toggle([](bool on) { return on; }).id("tog")})
        .spacing(10)
        .width(Fixed(300));
  });
  auto pick = *h.find_id("pick");
  h.click(pick.x + 5, pick.y + 5);
  h.frame();  // the menu opens below the field
  h.click(pick.x + 10, pick.bottom() + 4 + 4 + 1.5f * (pick.h + 4));
  EXPECT_EQ(h.messages_of<int>(), std::vector<int>{1});

  auto sl = *h.find_id("slide");
  h.press(sl.x + sl.w * 0.75f, sl.y + sl.h / 2);
  h.release(sl.x + sl.w * 0.75f, sl.y + sl.h / 2);
  auto values = h.messages_of<double>();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_NEAR(values[0], 1.5, 0.05 + 1e-9);
  EXPECT_NEAR(std::fmod(values[0] + 1e-9, 0.05), 0, 1e-6);
  EXPECT_EQ(h.messages_of<S>(), std::vector<S>{"done"});

  auto tog = *h.find_id("tog");
  h.click(tog.right() - 5, tog.y + tog.h / 2);
  EXPECT_EQ(h.messages_of<bool>(), std::vector<bool>{true});
}

TEST(PickList, KeysMoveTheHighlightEnterChoosesEscapeCloses) {
  struct Case {
    std::vector<Key> keys;
    std::vector<int> chosen;
  };
  const Case cases[] = {
      {{Key::Down, Key::Down, Key::Up, Key::Enter}, {1}},  // starts on the selected option
      {{Key::Down, Key::Down, Key::Down, Key::Down, Key::Enter}, {2}},  // stops at the last
      {{Key::Up, Key::Enter}, {0}},                                    // and at the first
      {{Key::Down, Key::Escape, Key::Enter}, {}},                      // closed: Enter does nothing
  };
  for (const auto& c : cases) {
    Harness h(400, 300);
    h.view([] { return pick_list({"Dark", "Light", "System"}, 0, [](std::size_t i) { return int(i); }).id("pick"); });
    auto pick = *h.find_id("pick");
    h.click(pick.x + 5, pick.y + 5);
    h.frame();
    for (Key k : c.keys) h.key(k);
    EXPECT_EQ(h.messages_of<int>(), c.chosen);
  }
}

// The open menu never runs off the window: below the field when it fits, else on
// the side with more room, cut to that room and scrolled by the wheel.
TEST(PickList, MenuStaysInsideTheWindow) {
  enum class Side { Below, Above };
  struct Case {
    float top;  // the field's distance from the window's top
    std::size_t options;
    Side side;
    bool cut;
  };
  const Case cases[] = {
      {10, 3, Side::Below, false},   // room below
      {240, 3, Side::Above, false},  // no room below: opens upward
      {110, 3, Side::Below, false},  // fits both ways: below as usual
      {120, 20, Side::Below, true},  // too tall for either side: the roomier one, scrolled
      {200, 20, Side::Above, true},
  };
  constexpr int W = 400, H = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "field at " << c.top << " with " << c.options << " options");
    std::vector<S> options;
    for (std::size_t i = 0; i < c.options; ++i) options.push_back("option " + std::to_string(i));
    Harness h(W, H);
    h.view([&] {
      return column({space(Fixed(10), Fixed(c.top)), pick_list(options, 0, [](std::size_t i) { return int(i); })
                                                         .id("pick")
                                                         .width(Fixed(200))});
    });
    h.frame();
    auto pick = *h.find_id("pick");
    // The menu's rows: those that change colour, outside the field, along a line
    // through the menu clear of the option texts.
    const int x = int(pick.right()) - 12;
    std::vector<Color> closed;
    for (int y = 0; y < H; ++y) closed.push_back(h.pixel(x, y));
    h.click(pick.x + 5, pick.y + 5);
    h.frame();
    int first = H, last = -1;
    for (int y = 0; y < H; ++y) {
      if (y >= int(pick.y) - 1 && y <= int(pick.bottom()) + 1) continue;
      if (h.pixel(x, y) != closed[std::size_t(y)]) {
        first = std::min(first, y);
        last = std::max(last, y);
      }
    }
    ASSERT_LE(first, last) << "no menu drawn";
    EXPECT_GE(first, 0);
    EXPECT_LT(last, H);
    if (c.side == Side::Below) {
      EXPECT_GT(first, pick.bottom());
    } else {
      EXPECT_LT(last, pick.y);
    }
    // A menu cut short reaches near the window's edge on its side.
    if (c.cut) {
      EXPECT_TRUE(c.side == Side::Below ? last > H - 12 : first < 12) << first << ".." << last;
    }

    // The wheel takes a cut menu to its end, where the last row can be chosen.
    h.wheel(float(x), float(first + last) / 2, -100);
    h.frame();
    h.click(float(x), float(last) - 8);
    EXPECT_EQ(h.messages_of<int>(), std::vector<int>{int(c.options) - 1});
  }
}

TEST(TextInput, CaretBlinksOnlyWhileAFieldAndTheWindowHaveTheFocus) {
  using std::chrono::milliseconds;
  std::string value;
  Harness h(300, 100);
  h.view([&] {
    return column({text_input("", value).id("f").on_input([](const S& v) { return v; }).padding(10).width(Fixed(200)),
                   button(text("elsewhere")).id("b")});
  });
  h.update([&](const Msg& m) {
    if (auto* v = std::any_cast<S>(&m)) value = *v;
    return Task::none();
  });
  auto f = *h.find_id("f");
  int cx = int(f.x) + 10, cy = int(f.y + f.h / 2);
  h.frame();
  EXPECT_EQ(h.next_wake(), std::nullopt);  // nothing focused: no wake-ups at all
  Color blank = h.pixel(cx, cy);

  h.run(Task::focus("f"));
  h.frame();
  EXPECT_NE(h.pixel(cx, cy), blank);  // shown at once
  EXPECT_EQ(h.next_wake(), milliseconds(530));
  h.advance(milliseconds(530));
  EXPECT_TRUE(h.needs_redraw());
  h.frame();
  EXPECT_EQ(h.pixel(cx, cy), blank);
  EXPECT_FALSE(h.needs_redraw());
  h.advance(milliseconds(530));
  h.frame();
  EXPECT_NE(h.pixel(cx, cy), blank);

  // an edit or a caret move shows it again and starts the period afresh
  h.advance(milliseconds(300));
  EXPECT_EQ(h.next_wake(), milliseconds(230));
  h.type("a");
  EXPECT_EQ(h.next_wake(), milliseconds(530));
  h.advance(milliseconds(300));
  h.key(Key::Left);
  EXPECT_EQ(h.next_wake(), milliseconds(530));

  h.window_focus(false);  // steady while the window is away, and no wake-ups
  EXPECT_EQ(h.next_wake(), std::nullopt);
  h.advance(milliseconds(530));
  h.frame();
  EXPECT_NE(h.pixel(cx, cy), blank);
  h.window_focus(true);
  EXPECT_EQ(h.next_wake(), milliseconds(530));

  auto b = *h.find_id("b");
  h.click(b.x + 2, b.y + 2);  // the field loses the focus
  EXPECT_EQ(h.focused_id(), std::nullopt);
  EXPECT_EQ(h.next_wake(), std::nullopt);
}

TEST(RichText, LinksEmitTheirMessageAndShowAPointer) {
  Harness h(400, 100);
  h.view([] {
    return rich_text({span("see "), span("the docs").on_link(S("open")), span(" now")}).size(14).id("r");
  });
  auto r = *h.find_id("r");
  h.move(r.x + 2, r.y + 5);
  EXPECT_EQ(h.cursor(), Cursor::Default);
  h.click(r.x + r.w / 2, r.y + 5);
  EXPECT_EQ(h.cursor(), Cursor::Pointer);
  EXPECT_EQ(h.messages_of<S>(), std::vector<S>{"open"});
}

TEST(Tooltip, StaysInsideTheWindow) {
  Harness h(200, 100);
  const Palette& p = dark_palette();
  h.theme(p);
  h.view([&] {
    return tooltip(button(text("x")).id("b"),
                   container(text("a tooltip wider than the space left of it").size(12))
                       .padding(6)
                       .max_width(150)
                       .style(popover_style(WHITE, WHITE, BLACK)))
        .id("t");
  });
  auto b = *h.find_id("b");
  h.move(b.x + 2, b.y + 2);
  h.frame();
  // the bubble cannot go above a button at the top edge, so it sits below, from x = 0
  Color c = h.pixel(20, int(b.bottom()) + 10);
  EXPECT_EQ(c, WHITE);
}

}  // namespace
}  // namespace pilsar::ui

namespace pilsar::ui {
namespace {

TEST(TextInput, BrokenBytesFromOutsideNeitherCrashNorVanish) {
  Field f("ok \xff\xfe tail");
  f.h.frame();
  f.h.key(Key::End);
  for (int i = 0; i < 8; ++i) f.h.key(Key::Left, {.ctrl = i % 2 == 0});
  f.h.key(Key::Backspace);
  f.h.type("é");
  f.h.frame();
  EXPECT_NE(f.value.find("tail"), std::string::npos);
  EXPECT_NE(f.value.find("\xc3\xa9"), std::string::npos);
  Harness h(300, 100);
  h.view([] { return rich_text({span("bad \xc3("), span("link").on_link(S("x"))}).id("r"); });
  h.frame();
  EXPECT_GT(h.find_id("r")->w, 0);
}

}  // namespace
}  // namespace pilsar::ui

namespace pilsar::ui {
namespace {

TEST(TextEditor, WheelScrollsTheTextAndTypingBringsTheCaretBack) {
  std::string value;
  for (int i = 0; i < 30; ++i) value += "line " + std::to_string(i) + "\n";
  Harness h(300, 200);
  h.view([&] { return text_editor(value).id("e").size(14).height(Fixed(100)).on_input([](const S& t) { return t; }); });
  h.update([&](const Msg& m) {
    value = std::any_cast<S>(m);
    return Task::none();
  });
  h.theme(dark_palette());
  h.run(Task::focus("e"));
  h.key(Key::End, {.ctrl = true});
  h.frame();
  auto snapshot = [&] {
    std::vector<Color> px;
    for (int y = 10; y < 100; y += 3)
      for (int x = 12; x < 100; x += 2) px.push_back(h.pixel(x, y));
    return px;
  };
  auto at_end = snapshot();
  h.wheel(50, 50, 100);  // to the very top
  h.frame();
  EXPECT_NE(snapshot(), at_end);
  h.key(Key::Right);  // any caret key brings the caret back into view
  h.frame();
  EXPECT_EQ(snapshot(), at_end);
  h.type("x");
  EXPECT_TRUE(value.ends_with("\nx"));
}

}  // namespace
}  // namespace pilsar::ui
