// Sizes and positions the layout gives, and scrolling state kept by the toolkit.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/headless.hpp"

namespace pilsar::ui {
namespace {

// Wraps an empty space of the given lengths in an id, so a test can read its laid-out rectangle
// back through find_id.
Element box(std::string id, Length w, Length h) { return space(w, h).id(std::move(id)); }

TEST(Layout, RowSharesRemainingWidthByPortion) {
  Harness h(400, 100);
  h.view([] {
    return row({box("fixed", Fixed(100), Fixed(10)), box("one", Fill, Fixed(10)), box("two", FillPortion(2), Fixed(10))})
        .spacing(10)
        .padding(Padding(5, 20))
        .width(Fill);
  });
  auto fixed = *h.find_id("fixed"), one = *h.find_id("one"), two = *h.find_id("two");
  // The horizontal padding of 20 puts the first child at x 20 and the vertical padding of 5 at y
  // 5, as these two checks expect.
  EXPECT_EQ(fixed.x, 20);
  EXPECT_EQ(fixed.y, 5);
  // 400 - 40 padding - 100 - 20 spacing = 240 shared 1:2
  EXPECT_EQ(one.w, 80);
  EXPECT_EQ(two.w, 160);
  // Positions follow from the widths: one starts at 20 + 100 + 10 spacing = 130, and two at 130 +
  // 80 + 10 = 220.
  EXPECT_EQ(one.x, 130);
  EXPECT_EQ(two.x, 220);
}

TEST(Layout, ContainersCentreAndCapTheirContent) {
  Harness h(1000, 600);
  h.view([] {
    // The inner container is capped at 560 wide, and its padding of 1 leaves the card 558. Its 640
    // cap is larger than the 600 - 48 left by the outer padding, so the height comes from the
    // window. Centring places the inner box at (1000 - 560) / 2 = 220, so the card sits at 221,
    // and at y 24 + 1 = 25.
    return container(container(box("card", Fill, Fill)).max_width(560).max_height(640).padding(1)).padding(24).center();
  });
  auto card = *h.find_id("card");
  EXPECT_EQ(card.w, 558);
  EXPECT_EQ(card.h, 550);  // 600 - 2 * 24 - 2
  EXPECT_EQ(card.x, (1000 - 560) / 2 + 1);
  EXPECT_EQ(card.y, 25);
}

TEST(Layout, ContainersFollowFillingContentUnlessSized) {
  Harness h(500, 300);
  h.view([] {
    // Three cases: a container around Fill content grows to the column's 500, one around a fixed
    // 40 box shrinks to 40, and an explicit width of 100 wins over its Fill child, which is then
    // held to 100.
    return column({container(box("filling", Fill, Fixed(10))).id("outer"),
                   container(box("small", Fixed(40), Fixed(10))).id("shrunk"),
                   container(box("inner", Fill, Fixed(10))).width(Fixed(100)).id("sized")});
  });
  EXPECT_EQ(h.find_id("outer")->w, 500);
  EXPECT_EQ(h.find_id("shrunk")->w, 40);
  EXPECT_EQ(h.find_id("sized")->w, 100);
  EXPECT_EQ(h.find_id("inner")->w, 100);
}

TEST(Layout, TextWrapsToItsWidthAndAlignsInRows) {
  Harness h(300, 400);
  std::string long_text = "a fairly long sentence that cannot fit on one line of a narrow column at all";
  h.view([&] {
    return column({text(long_text).size(14).id("wrapped"),
                   row({space(Fixed(10), Fixed(50)), text("mid").size(14).id("mid")}).align_y(Align::Center)});
  });
  auto wrapped = *h.find_id("wrapped");
  EXPECT_LE(wrapped.w, 300);
  // The expected height is ceil(2 * 14 * 1.3) = ceil(36.4) = 37 pixels.
  EXPECT_EQ(wrapped.h, std::ceil(2 * 14 * 1.3f));  // two lines of 1.3 × size
  auto mid = *h.find_id("mid");
  // The row starts right below the wrapped text, so mid's offset inside the 50-tall row is mid.y -
  // wrapped.h. Centring should make that (50 - mid.h) / 2, give or take a pixel of rounding.
  EXPECT_NEAR(mid.y - wrapped.h, (50 - mid.h) / 2, 1);
}

TEST(Layout, StackLayersFillTheBaseAndUpperLayersTakeThePointer) {
  Harness h(200, 200);
  bool dialog = true;
  h.view([&] {
    // The base layer is a button that fills the whole window and sends "below" when pressed.
    std::vector<Element> layers{
        button(space(Fill, Fill)).on_press(std::string("below")).width(Fill).height(Fill)};
    if (dialog)
      layers.push_back(container(button(text("ok")).on_press(std::string("ok")))
                           .center()
                           .style(backdrop_style(BLACK.with_alpha(0.6f))));
    return stack(std::move(layers));
  });
  h.click(10, 10);  // on the backdrop, not the button below
  // The click lands on the backdrop, away from "ok", and the button below still gets nothing.
  EXPECT_TRUE(h.messages().empty());
  auto ok = *h.find_text("ok");
  h.click(ok.x + 2, ok.y + 2);
  ASSERT_EQ(h.messages_of<std::string>(), std::vector<std::string>{"ok"});
  dialog = false;
  // The view is rebuilt with the base layer alone, so nothing covers the button any more.
  h.view([&] { return stack({button(space(Fill, Fill)).on_press(std::string("below")).width(Fill).height(Fill)}); });
  h.click(10, 10);
  // back() is used because "ok" is still among the messages from the earlier click.
  EXPECT_EQ(h.messages_of<std::string>().back(), "below");
}

Element rows(int first, int last) {
  std::vector<Element> items;
  // Each row is fixed at 20 pixels, so rows(0, 50) is 1000 tall and rows(-20, 50) is 1400 tall.
  for (int i = first; i < last; ++i) items.push_back(text("row " + std::to_string(i)).size(14).height(Fixed(20)));
  return column(std::move(items));
}

TEST(Scrollable, AnchoredToTheEndKeepsItsPlaceWhenContentIsPrepended) {
  Harness h(300, 100);
  int first = 0;
  // anchor_end starts the view at the end of the content, so row 49 ends at the window's bottom
  // edge of 100.
  h.view([&] { return scrollable(rows(first, 50)).id("s").anchor_end().width(Fill); });
  h.frame();
  auto last = *h.find_text("row 49");
  EXPECT_EQ(last.bottom(), 100);  // starts at the end
  // A positive wheel step scrolls toward the top, which pushes the rows down.
  h.wheel(50, 50, 1);             // up by a notch
  auto moved = *h.find_text("row 49");
  EXPECT_GT(moved.bottom(), 100);
  first = -20;  // older history arrives above
  h.view([&] { return scrollable(rows(first, 50)).id("s").anchor_end().width(Fill); });
  // Twenty rows, 400 pixels, are added above. Anchoring to the end keeps the distance from the
  // end, so row 49 stays where it was.
  EXPECT_EQ(h.find_text("row 49")->bottom(), moved.bottom());
  h.run(Task::scroll_to("s", 0));
  EXPECT_EQ(h.find_text("row -20")->y, 0);
  h.run(Task::scroll_to_end("s"));
  EXPECT_EQ(h.find_text("row 49")->bottom(), 100);
}

TEST(Scrollable, ReportsItsViewportAfterUserScrolls) {
  Harness h(300, 100);
  h.view([] {
    // on_scroll turns the Viewport into the message itself, so messages_of<Viewport> can read it
    // back.
    return scrollable(rows(0, 20)).width(Fill).on_scroll([](const Viewport& v) { return v; });
  });
  h.wheel(10, 10, -1);
  auto v = h.messages_of<Viewport>();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_GT(v[0].offset_y, 0);
  // Twenty rows of 20 pixels give 400 of content in a 100-tall viewport.
  EXPECT_EQ(v[0].content_height, 400);
  EXPECT_EQ(v[0].viewport_height, 100);
  // A hundred notches go far past the end, and the offset is clamped there, so relative_y is 1 and
  // nothing is left below.
  h.wheel(10, 10, -100);
  EXPECT_FLOAT_EQ(h.messages_of<Viewport>().back().relative_y, 1);
  EXPECT_FLOAT_EQ(h.messages_of<Viewport>().back().offset_from_end(), 0);
}

TEST(Scrollable, HorizontalMovesSidewaysWithShiftWheelAndItsBar) {
  struct Case {
    float bar;
    bool bar_scrolls;  // a press at the right end of the bar jumps there
  };
  // With a 10-wide scrollbar, a press on it scrolls. With a width of 0 there is no bar, and the
  // same press does nothing.
  for (Case c : {Case{10, true}, Case{0, false}}) {
    Harness h(300, 100);
    h.view([&] {
      std::vector<Element> boxes;
      // Ten boxes of 100 give 1000 of content width against a 300 viewport.
      for (int i = 0; i < 10; ++i) boxes.push_back(box("b" + std::to_string(i), Fixed(100), Fixed(40)));
      return scrollable(row(std::move(boxes)))
          .direction(Direction::Horizontal)
          .scrollbar_width(c.bar)
          .width(Fill)
          .height(Fixed(50))
          .on_scroll([](const Viewport& v) { return v; });
    });
    h.wheel(10, 10, -1);  // the plain wheel is for vertical scrolling
    EXPECT_TRUE(h.messages_of<Viewport>().empty());
    h.wheel(10, 10, -1, Modifiers{.shift = true});  // turning it down moves right
    auto v = h.messages_of<Viewport>();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_GT(v[0].offset_x, 0);
    EXPECT_EQ(v[0].content_width, 1000);
    EXPECT_EQ(v[0].viewport_width, 300);
    EXPECT_EQ(v[0].offset_y, 0);
    // Content moves left by the offset, so the first box starts at minus the offset.
    EXPECT_FLOAT_EQ(h.find_id("b0")->x, -v[0].offset_x);
    EXPECT_EQ(h.find_id("b0")->y, 0);

    // For the 10 bar, y = 50 - 5 - 1 = 44 falls inside the bar along the bottom edge, 40 to 50,
    // near its right end. For the 0 bar, y = 49 hits no bar.
    h.click(295, 50 - c.bar / 2 - 1);
    EXPECT_EQ(h.messages_of<Viewport>().size(), c.bar_scrolls ? 2u : 1u);
    if (c.bar_scrolls) {
      EXPECT_FLOAT_EQ(h.messages_of<Viewport>().back().relative_x, 1);
    }
  }
}

TEST(VirtualList, BuildsOnlyTheRowsInView) {
  Harness h(400, 300);
  std::size_t built = 0;
  h.view([&] {
    // 5000 rows, each keyed by its own index.
    return virtual_list(5000, [](std::size_t i) { return std::uint64_t(i); },
                        [&](std::size_t i) {
                          // built counts how many rows the builder is asked for, to show that rows
                          // out of view are never built.
                          ++built;
                          return text("message " + std::to_string(i)).size(14).height(Fixed(30));
                        })
        .id("list")
        .anchor_end();
  });
  h.frame();
  EXPECT_TRUE(h.find_text("message 4999"));
  EXPECT_FALSE(h.find_text("message 0"));
  EXPECT_EQ(h.find_text("message 4999")->bottom(), 300);
  // At 30 pixels a row, about ten rows fit in 300, so fewer than 40 text elements means only the
  // visible rows exist.
  EXPECT_LT(h.find_kind(Kind::Text).size(), 40u);
  built = 0;
  h.run(Task::scroll_to("list", 0));
  h.frame();
  EXPECT_EQ(h.find_text("message 0")->y, 0);
  // Jumping to the top builds a screenful of rows, far fewer than the 5000 in the list.
  EXPECT_LT(built, 200u);
}

}  // namespace
}  // namespace pilsar::ui

namespace pilsar::ui {
namespace {

TEST(Layout, CentringKeepsAGivenSize) {
  Harness h(300, 300);
  h.view([] {
    return row({container(text("A").size(20).id("initial")).width(Fixed(48)).height(Fixed(48)).center().id("avatar"),
                container(text("B").size(20)).center().id("wide")});
  });
  auto a = *h.find_id("avatar"), i = *h.find_id("initial");
  EXPECT_EQ(a.w, 48);
  EXPECT_EQ(a.h, 48);
  // The avatar starts at 0,0, so a centred initial has its middle at 24, half of 48, on both axes.
  EXPECT_NEAR(i.x + i.w / 2, 24, 0.5);
  EXPECT_NEAR(i.y + i.h / 2, 24, 0.5);
  // The second container has no width of its own, so it takes what the row has left: 300 - 48.
  EXPECT_EQ(h.find_id("wide")->w, 300 - 48);
  EXPECT_EQ(h.texts(), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace pilsar::ui
