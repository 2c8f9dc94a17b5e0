// Which layers the window piles up, in which order, under which states.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "gallery/gallery.hpp"

namespace pilsar::test {
namespace {

using app::App;

// One table row: a setup applied to a fresh fixture, the number of stacked layers expected, texts
// that must be found and texts that must not be. The shown list may be empty, for layers that are
// expected to draw nothing.
struct LayerCase {
  const char* name;
  std::function<void(ViewFixture&)> setup;
  std::size_t layers;
  std::vector<const char*> shown;
  std::vector<const char*> hidden;
};

// Sets a notice and opens the share picker, the add-channel dialog and the settings screen all at
// once, so a case can check which of them the stack keeps. It signs nobody in; the signed-in cases
// call sign_in first.
void open_everything(ViewFixture& f) {
  f.app().notice.text = "Copied to clipboard";
  f.app().share_picker.emplace();
  f.app().add_channel.emplace();
  f.app().settings_screen.open = true;
}

// Each text picks out one layer in the drawn tree: kPicker the share picker, kAddHint the
// add-channel dialog, kVersion the settings screen.
const char* kPicker = "No screen found";
const char* kAddHint = "Paste the invite link, or type the server address (ip:port).";
const char* kVersion = "pilsar v0.3.10";

// The counts include the bottom screen, since the sign-in screen alone counts as one layer. For
// example, "signed in, everything open" opens four overlays but expects 3 layers: the notice and
// the picker show, while the add-channel dialog and the settings screen are hidden.
std::vector<LayerCase> cases() {
  return {
      {"signed out: sign-in and notice only, whatever else is open",
       [](ViewFixture& f) { open_everything(f); }, 2, {"Copied to clipboard", "Email or username"},
       {kPicker, kAddHint, kVersion}},
      {"signed out without a notice: the sign-in screen alone", [](ViewFixture&) {}, 1, {"Sign in"}, {}},
      {"the picker wins over the add-channel dialog",
       [](ViewFixture& f) {
         f.sign_in();
         f.app().share_picker.emplace();
         f.app().add_channel.emplace();
       },
       2, {kPicker}, {kAddHint}},
      {"signed in, everything open: the notice over the picker",
       [](ViewFixture& f) {
         f.sign_in();
         open_everything(f);
       },
       3, {"Copied to clipboard", kPicker}, {kAddHint, kVersion}},
      {"settings hide a profile card (its role line); menu and report dialog pile above",
       [](ViewFixture& f) {
         f.sign_in();
         f.add_channel(7);
         f.app().settings_screen.open = true;
         f.app().profile_card = app::ProfileCard{7, kBo, app::ProfileCard::Open{}};
         f.app().member_menu = app::MemberMenu{kBo, 7, 100, 100};
         f.app().report_dialog.emplace();
         f.app().report_dialog->channel = 7;
       },
       4, {kVersion, "View profile", "Report message"}, {"Member"}},
      {"a card whose member left draws nothing and still hides channel settings",
       [](ViewFixture& f) {
         f.sign_in();
         f.add_channel(7);
         f.app().profile_card = app::ProfileCard{7, app::Uuid{}, app::ProfileCard::Open{}};
         f.app().channel_settings.emplace();
         f.app().channel_settings->channel = 7;
       },
       2, {}, {"Channel settings"}},
      {"channel settings alone",
       [](ViewFixture& f) {
         f.sign_in();
         f.add_channel(7);
         f.app().channel_settings.emplace();
         f.app().channel_settings->channel = 7;
       },
       2, {"Channel settings"}, {}},
      {"viewer, menu and both report dialogs all pile up",
       [](ViewFixture& f) {
         f.sign_in();
         f.add_channel(7);
         f.app().gallery->viewer.emplace();
         f.app().member_menu = app::MemberMenu{kBo, 7, 100, 100};
         f.app().report_dialog.emplace();
         f.app().report_dialog->channel = 7;
         f.app().media_report.emplace();
         f.app().media_report->channel = 7;
         f.app().media_report->user = kBo;
       },
       5, {"View profile", "Report message", "Report profile photo"}, {}},
      {"an offline channel's member menu still shows",
       [](ViewFixture& f) {
         f.sign_in();
         // Resetting the sender returned by add_channel leaves channel 7 with no command queue;
         // the member menu must still be drawn.
         f.add_channel(7).commands.reset();
         f.app().member_menu = app::MemberMenu{kBo, 7, 100, 100};
       },
       2, {"View profile"}, {}},
      {"dialogs of a channel that is gone are empty layers",
       [](ViewFixture& f) {
         f.sign_in();
         // Channel 9 was never added: the menu and the report dialog still count as two layers
         // over the base (3), yet neither draws its text.
         f.app().member_menu = app::MemberMenu{kBo, 9, 100, 100};
         f.app().report_dialog.emplace();
         f.app().report_dialog->channel = 9;
       },
       3, {}, {"View profile", "Report message"}},
  };
}

TEST(Layers, StackFollowsTheStateInOrder) {
  // Each case builds its own ViewFixture, so no state carries from one row to the next;
  // SCOPED_TRACE puts the case name on every failure.
  for (const LayerCase& c : cases()) {
    SCOPED_TRACE(c.name);
    ViewFixture f;
    c.setup(f);
    EXPECT_EQ(f.layer_count(), c.layers);
    // Streaming t names the text that failed to match.
    for (const char* t : c.shown) EXPECT_TRUE(f.shows(t)) << t;
    for (const char* t : c.hidden) EXPECT_FALSE(f.shows(t)) << t;
  }
}

// The notice lies above an open dialog's backdrop: a press on it reaches it.
TEST(Layers, NoticeShowsAboveAnOpenDialog) {
  // Runs once over the settings screen and once over the add-channel dialog, the two dialogs whose
  // backdrop could swallow the press.
  for (const bool settings : {false, true}) {
    SCOPED_TRACE(settings ? "settings screen" : "add-channel dialog");
    ViewFixture f;
    f.sign_in();
    f.app().notice.text = "Copied to clipboard";
    if (settings) f.app().settings_screen.open = true;
    else f.app().add_channel.emplace();
    // The state was written straight into app(), and refresh is called before the toast is looked
    // up.
    f.refresh();
    auto toast = f.harness.find_text("Copied to clipboard");
    ASSERT_TRUE(toast);
    // Pressing 4 px inside the toast's top-left corner lands on the toast itself, not on its edge.
    f.harness.click(toast->x + 4, toast->y + 4);
    bool dismissed = false;
    // Any DismissNotice among the taken messages counts; other messages are ignored.
    for (const auto& m : f.take()) dismissed = dismissed || m.is<app::msg::DismissNotice>();
    EXPECT_TRUE(dismissed);
  }
}

}  // namespace
}  // namespace pilsar::test

namespace pilsar::test {
namespace {

// Each overlay drawn alone (saved for a person to look at); a press on the
// window's corner reaches only what the overlay lets through.
TEST(Layers, OverlaysDrawAndOwnTheCorner) {
  // corner tests the single message that a press near the window's bottom-left corner must send.
  struct Case {
    const char* name;
    std::function<void(ViewFixture&)> setup;
    std::function<bool(const app::Message&)> corner;  // null: the corner sends nothing
  };
  // The first two overlays are opened through driver messages, as the app opens them; the others
  // are set directly in the state.
  const Case cases[] = {
      {"add-channel", [](ViewFixture& f) { f.driver.send(app::msg::OpenAddChannel{}); }, nullptr},
      {"share-picker", [](ViewFixture& f) { f.driver.send(app::msg::ShowSharePicker{true}); }, nullptr},
      {"profile-card",
       [](ViewFixture& f) {
         f.app().profile_card = app::ProfileCard{7, kBo, app::ProfileCard::Open{}};
       },
       nullptr},
      {"channel-settings",
       [](ViewFixture& f) {
         f.app().channel_settings.emplace();
         f.app().channel_settings->channel = 7;
       },
       nullptr},
      {"image-viewer", [](ViewFixture& f) { f.app().gallery->viewer.emplace(); },
       [](const app::Message& m) { return m.is<app::msg::Gallery>(); }},
      {"member-menu", [](ViewFixture& f) { f.app().member_menu = app::MemberMenu{kBo, 7, 300, 200}; },
       [](const app::Message& m) { return m.is<app::msg::CloseMemberMenu>(); }},
      {"report-message",
       [](ViewFixture& f) {
         f.app().report_dialog.emplace();
         f.app().report_dialog->channel = 7;
         f.app().report_dialog->message.body = "something rude";
       },
       nullptr},
      {"report-media",
       [](ViewFixture& f) {
         f.app().media_report.emplace();
         f.app().media_report->channel = 7;
         f.app().media_report->user = kBo;
       },
       nullptr},
  };
  // The 8 overlays are each drawn under both palettes, which saves 16 screenshots named
  // overlay-<case>-dark/light.png.
  for (bool light : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ViewFixture f;
      f.set_palette(light);
      f.sign_in();
      f.add_channel(7);
      c.setup(f);
      f.refresh();
      f.harness.frame();
      f.harness.save_png(screenshot_path(std::string("overlay-") + c.name + (light ? "-light" : "-dark") + ".png"));
      // (4, 716) lies at the bottom-left of the 1280 x 720 window, outside every overlay's card.
      // The image viewer answers with a Gallery message, the member menu with CloseMemberMenu, and
      // the rest send nothing.
      f.harness.click(4, 716);
      auto sent = f.take();
      if (!c.corner) {
        EXPECT_TRUE(sent.empty());
      } else {
        // ASSERT stops the case before sent[0] is read from an empty list.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(c.corner(sent[0]));
      }
    }
}

}  // namespace
}  // namespace pilsar::test
