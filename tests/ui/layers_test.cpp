// Keyboard focus in a stack of layers: a layer that takes the pointer over the
// whole stack (a dialog's backdrop) also takes the keyboard from what lies beneath.
#include <gtest/gtest.h>

#include "ui/headless.hpp"

namespace pilsar::ui {
namespace {

using S = std::string;

// A window as the application draws it: a screen with two fields at the bottom
// of a stack, and the layers above it that the flags ask for.
struct Window {
  std::string composer, search, dialog_field;
  bool dialog = false;  // a card over a full-window backdrop
  bool toast = false;   // a notice in a corner, no backdrop
  bool empty_layer = false;
  bool menu = false;  // a full-window mouse area that closes on a press outside
  bool composer_shown = true;
  std::optional<std::string> focus_on_open;  // a field the update focuses as it opens the dialog
  Harness h{400, 300};

  static std::function<Msg(const S&)> into(std::string field) {
    return [field](const S& t) { return field + "=" + t; };
  }

  Window() {
    rebuild();
    h.update([this](const Msg& m) {
      S s = std::any_cast<S>(m);
      if (s == "open") dialog = true;
      if (s == "close") dialog = menu = false;
      auto set = [&](const S& field, std::string& value) {
        if (s.starts_with(field + "=")) value = s.substr(field.size() + 1);
      };
      set("composer", composer);
      set("search", search);
      set("address", dialog_field);
      if (s == "open" && focus_on_open) return Task::focus(*focus_on_open);
      return Task::none();
    });
  }

  // After the flags change outside an update, as the application's other messages do.
  void rebuild() {
    h.view([this] {
      std::vector<Element> screen;
      if (composer_shown)
        screen.push_back(text_input("message", composer).id("composer").on_input(into("composer"))
                             .on_submit(S("send")));
      screen.push_back(text_input("search", search).id("search").on_input(into("search")));
      screen.push_back(button(text("add")).on_press(S("open")).id("open"));
      std::vector<Element> layers{column(std::move(screen)).spacing(8).width(Fill).height(Fill)};
      if (toast) layers.push_back(container(button(text("notice")).on_press(S("dismiss"))).padding(8));
      if (empty_layer) layers.push_back(space(Fill, Fixed(0)));
      if (dialog)
        layers.push_back(container(column({text_input("address", dialog_field).id("address")
                                               .on_input(into("address")).on_submit(S("join")),
                                           text_input("name", "").id("name").on_input(into("name")),
                                           button(text("close")).on_press(S("close")).id("close")}))
                             .center()
                             .style(backdrop_style(BLACK.with_alpha(0.6f))));
      if (menu)
        layers.push_back(mouse_area(container(text("menu")).padding(20)).on_press(S("close")).width(Fill)
                             .height(Fill));
      return stack(std::move(layers));
    });
  }

  void click_id(const std::string& id) {
    auto r = h.find_id(id);
    ASSERT_TRUE(r) << id;
    h.click(r->x + 3, r->y + 3);
  }
};

TEST(Layers, AClickThatOpensADialogTakesTheKeyboardFromTheFieldsBeneath) {
  Window w;
  w.click_id("composer");
  w.h.type("hi");
  EXPECT_EQ(w.composer, "hi");
  w.click_id("open");  // the button keeps the field focused; the dialog it opens does not
  ASSERT_TRUE(w.dialog);
  EXPECT_EQ(w.h.focused_id(), std::nullopt);
  w.h.messages().clear();
  w.h.type("x");
  w.h.key(Key::Enter);
  w.h.key(Key::Backspace);
  w.h.preedit("ka", 2);
  w.h.ctrl('v');
  EXPECT_EQ(w.composer, "hi");
  EXPECT_TRUE(w.h.messages().empty());
  // nor can a task hand the keyboard to a field under the backdrop
  w.h.run(Task::focus("composer"));
  EXPECT_EQ(w.h.focused_id(), std::nullopt);
  w.h.type("y");
  EXPECT_EQ(w.composer, "hi");
  // the dialog's own fields take it
  w.h.run(Task::focus("address"));
  EXPECT_EQ(w.h.focused_id(), "address");
  w.h.type("example.org");
  w.h.key(Key::Enter);
  EXPECT_EQ(w.dialog_field, "example.org");
  EXPECT_EQ(w.h.messages_of<S>().back(), "join");
  EXPECT_EQ(w.composer, "hi");
}

// The update that opens a dialog focuses its field: the task applies to the view
// built after that update, where the field exists, not to the one before it.
TEST(Layers, AFocusTaskFromTheUpdateThatOpensADialogReachesItsField) {
  for (std::string target : {"address", "composer"}) {
    SCOPED_TRACE(target);
    Window w;
    w.focus_on_open = target;
    w.h.run(Task::focus("search"));
    w.click_id("open");
    ASSERT_TRUE(w.dialog);
    bool inside = target == "address";  // the composer lies under the backdrop
    EXPECT_EQ(w.h.focused_id(), inside ? std::optional<std::string>(target) : std::nullopt);
    w.h.type("a");
    EXPECT_EQ(w.dialog_field, inside ? "a" : "");
    EXPECT_EQ(w.composer, "");
    EXPECT_EQ(w.search, "");
  }
}

TEST(Layers, TabCyclesOnlyTheTopLayersFields) {
  Window w;
  w.h.run(Task::focus("search"));
  w.dialog = true;
  w.rebuild();
  using O = std::optional<std::string>;
  std::vector<O> forward, backward;
  for (int i = 0; i < 3; ++i) {
    w.h.run(Task::focus_next());
    forward.push_back(w.h.focused_id());
  }
  for (int i = 0; i < 3; ++i) {
    w.h.run(Task::focus_previous());
    backward.push_back(w.h.focused_id());
  }
  EXPECT_EQ(forward, (std::vector<O>{"address", "name", "address"}));
  EXPECT_EQ(backward, (std::vector<O>{"name", "address", "name"}));
  // closed again, the screen's fields are reachable as before
  w.click_id("close");
  ASSERT_FALSE(w.dialog);
  EXPECT_EQ(w.h.focused_id(), std::nullopt);
  w.h.run(Task::focus_next());
  EXPECT_EQ(w.h.focused_id(), "composer");
  w.h.run(Task::focus_previous());
  EXPECT_EQ(w.h.focused_id(), "search");
}

// Layers that leave the screen reachable leave it the keyboard: a notice in a
// corner, an empty layer. A full-window mouse area (a menu that closes on a
// press outside) shields the screen like a backdrop does.
TEST(Layers, OnlyALayerThatShieldsTheWholeStackTakesTheKeyboard) {
  struct Case {
    const char* name;
    bool Window::*flag;
    bool keeps_focus;
  };
  for (const Case& c : {Case{"toast", &Window::toast, true}, Case{"empty layer", &Window::empty_layer, true},
                        Case{"menu", &Window::menu, false}, Case{"dialog", &Window::dialog, false}}) {
    SCOPED_TRACE(c.name);
    Window w;
    w.h.run(Task::focus("search"));
    w.h.type("a");
    w.*c.flag = true;
    w.rebuild();
    w.h.type("b");
    w.h.key(Key::Enter);
    EXPECT_EQ(w.h.focused_id().has_value(), c.keeps_focus);
    EXPECT_EQ(w.search, c.keeps_focus ? "ab" : "a");
  }
}

TEST(Layers, AFieldNoLongerShownGetsNoKeys) {
  Window w;
  w.h.run(Task::focus("composer"));
  w.h.type("a");
  w.composer_shown = false;
  w.rebuild();
  EXPECT_EQ(w.h.focused_id(), std::nullopt);
  w.h.run(Task::focus("composer"));
  EXPECT_EQ(w.h.focused_id(), std::nullopt);
  w.h.messages().clear();
  w.h.type("b");
  w.h.key(Key::Enter);
  EXPECT_TRUE(w.h.messages().empty());
  EXPECT_EQ(w.composer, "a");
}

// An open menu beneath a new dialog closes: its keys would choose an option out of sight.
TEST(Layers, AMenuUnderANewDialogClosesAndTakesNoKeys) {
  bool dialog = false;
  Harness h(400, 300);
  auto view = [&] {
    std::vector<Element> layers{
        pick_list({"one", "two"}, std::nullopt, [](std::size_t i) { return Msg(S("picked ") + std::to_string(i)); })
            .id("pick")};
    if (dialog) layers.push_back(container(text("dialog")).center().style(backdrop_style(BLACK.with_alpha(0.6f))));
    return stack(std::move(layers)).width(Fill).height(Fill);
  };
  h.view(view);
  auto pick = *h.find_id("pick");
  h.click(pick.x + 3, pick.y + 3);
  h.frame();
  dialog = true;
  h.view(view);
  h.key(Key::Down);
  h.key(Key::Enter);
  h.frame();
  EXPECT_TRUE(h.messages().empty());
}

}  // namespace
}  // namespace pilsar::ui
