// The notice toast, the settings frame, the sign-in form and the channel
// screen's top bar: what they show and which messages their controls send.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace pilsar::test {
namespace {

using app::SettingsSection;

// The parameter picks the palette handed to set_palette: false is dark, true is light, and the
// name lambda turns it into the "Dark" or "Light" test-name suffix.
class BothThemes : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Themes, BothThemes, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Light" : "Dark"; });

// The same checks run once signed out and once signed in, with a new fixture for each pass so the
// second pass keeps no state from the first.
TEST_P(BothThemes, ToastSitsAboveTheBottomAndDismissesOnClick) {
  for (bool signed_in : {false, true}) {
    ViewFixture f;
    f.set_palette(GetParam());
    if (signed_in) f.sign_in();
    f.app().notice.text = "Copied to clipboard";
    f.refresh();
    f.harness.frame();
    f.harness.save_png(screenshot_path(std::string("toast-") + (GetParam() ? "light" : "dark") +
                                       (signed_in ? "-signed-in" : "-signed-out") + ".png"));
    auto label = f.harness.find_text("Copied to clipboard");
    ASSERT_TRUE(label);
    // Text bottom + padding 10 + border 1 lies 70 px above the window's lower edge.
    EXPECT_NEAR(label->bottom() + 10, 720 - 70, 3.0f);
    EXPECT_NEAR(label->x + label->w / 2, 640, 20.0f);  // roughly centred, the close glyph beside it
    // Samples 6 px left of the label, inside the toast's padding. Only red and blue are compared
    // with the palette's surface, each within 0.02.
    const ui::Color fill = f.harness.pixel(int(label->x) - 6, int(label->y + label->h / 2));
    const ui::Color want = f.app().palette.surface;
    EXPECT_NEAR(fill.r, want.r, 0.02f);
    EXPECT_NEAR(fill.b, want.b, 0.02f);
    auto at = center_of(*label);
    // Clicking the label itself, not only the close glyph, must send exactly one DismissNotice.
    f.harness.click(at.x, at.y);
    auto sent = f.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].is<app::msg::DismissNotice>());
  }
}

// Settings opens on Appearance, so the page shows THEME, checked after the loop.
TEST_P(BothThemes, SettingsFrameListsSevenSectionsAndSwitches) {
  ViewFixture f;
  f.set_palette(GetParam());
  f.sign_in();
  f.driver.send(app::msg::OpenSettings{std::uint8_t(SettingsSection::Appearance)});
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path(std::string("settings-") + (GetParam() ? "light" : "dark") + ".png"));
  const char* labels[] = {"Account", "Friends", "Voice and audio", "Sounds and notices",
                          "Appearance", "Language", "About"};
  float last_y = -1;
  // The count matches the seven labels, which must stay in SettingsSection's order. Each one must
  // sit strictly lower than the one before, and clicking it must select SettingsSection(i).
  for (std::size_t i = 0; i < 7; ++i) {
    // The current section's label shows twice (sidebar and header); the sidebar's comes first.
    auto r = f.harness.find_text(labels[i]);
    ASSERT_TRUE(r) << labels[i];
    EXPECT_GT(r->y, last_y) << labels[i];
    last_y = r->y;
    auto at = center_of(*r);
    f.harness.click(at.x, at.y);
    auto sent = f.take();
    ASSERT_EQ(sent.size(), 1u) << labels[i];
    ASSERT_TRUE(sent[0].is<app::msg::SettingsSectionSelected>());
    EXPECT_EQ(sent[0].as<app::msg::SettingsSectionSelected>()->section, SettingsSection(i));
  }
  EXPECT_TRUE(f.shows("pilsar v0.3.10"));
  EXPECT_TRUE(f.shows("Settings"));
  EXPECT_TRUE(f.shows("THEME"));
}

TEST(Settings, SpanishLabelsAndTheVersionLineStays) {
  ViewFixture f;
  f.sign_in();
  f.driver.send(app::msg::OpenSettings{std::uint8_t(SettingsSection::Account)});
  // Set after the settings frame has been opened; a value of 1 gives the Spanish labels below, the
  // same value the sign-in form's "Español" link sends. The version line reads the same in both
  // languages.
  UI_LANGUAGE = 1;
  for (const char* t : {"Ajustes", "Cuenta", "Amigos", "Voz y audio", "Sonidos y avisos", "Apariencia", "Idioma",
                        "Acerca de", "pilsar v0.3.10", "Cerrar sesión"})
    EXPECT_TRUE(f.shows(t)) << t;
  f.harness.frame();
  f.harness.save_png(screenshot_path("settings-account-es.png"));
}

TEST(Settings, CloseAndTheSignOutConfirmation) {
  ViewFixture f;
  f.sign_in();
  f.driver.send(app::msg::OpenSettings{std::uint8_t(SettingsSection::Account)});
  f.refresh();
  auto sign_out = f.harness.find_text("Sign out");
  ASSERT_TRUE(sign_out);
  f.harness.click(center_of(*sign_out).x, center_of(*sign_out).y);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<app::msg::SignOutPrompt>());
  // The prompt is fed back through the driver by hand; it is what brings up the confirmation text.
  f.driver.send(sent[0]);
  EXPECT_TRUE(f.shows("Sign out now? You'll leave voice and every channel until you sign in again."));
  // Once the confirmation shows, the first "Sign out" text found must be its button, because
  // clicking it has to send SignOut rather than another prompt.
  auto confirm = f.harness.find_text("Sign out");
  ASSERT_TRUE(confirm);
  f.harness.click(center_of(*confirm).x, center_of(*confirm).y);
  sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::SignOut>());

  // The header's close button is the only button right of the page header title.
  auto buttons = f.harness.find_kind(ui::Kind::Button);
  auto title = f.harness.find_text("Account");
  ASSERT_TRUE(title);
  bool closed = false;
  for (const ui::Rect& b : buttons)
    if (b.x > 900 && b.y < title->bottom() + 40) {
      f.harness.click(b.x + b.w / 2, b.y + b.h / 2);
      auto msgs = f.take();
      closed = msgs.size() == 1 && msgs[0].is<app::msg::CloseSettings>();
    }
  EXPECT_TRUE(closed);
}

TEST(SignIn, FormSendsFieldsSignInAndLanguage) {
  ViewFixture f;
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("sign-in-dark.png"));
  auto first = f.harness.find_id("auth-first");
  ASSERT_TRUE(first);
  // A point 10 px inside the field's corner focuses it before typing.
  f.harness.click(first->x + 10, first->y + 10);
  f.harness.type("ana");
  auto sent = f.take();
  ASSERT_FALSE(sent.empty());
  // Typing may send several messages. Only the last one is checked, and it must carry the whole
  // text, not marked as a password.
  auto* field = sent.back().as<app::msg::SignInFieldChanged>();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text, "ana");
  EXPECT_FALSE(field->password);
  f.harness.key(ui::Key::Enter);
  sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::SignIn>());

  auto spanish_link = f.harness.find_text("Español");
  ASSERT_TRUE(spanish_link);
  f.harness.click(center_of(*spanish_link).x, center_of(*spanish_link).y);
  sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<app::msg::LanguageChanged>());
  EXPECT_EQ(sent[0].as<app::msg::LanguageChanged>()->language, 1);
  // Clicking the current language sends nothing, unlike the link for the other language.
  auto english = f.harness.find_text("English");  // the current language is plain text
  ASSERT_TRUE(english);
  f.harness.click(center_of(*english).x, center_of(*english).y);
  EXPECT_TRUE(f.take().empty());
}

TEST(SignIn, RunningDisablesTheButtonAndTheErrorShows) {
  ViewFixture f;
  f.set_palette(true);
  // With running set, the button's label becomes "One moment…" and clicking it sends nothing.
  f.app().sign_in.running = true;
  f.app().sign_in.error = "Wrong email or password";
  EXPECT_TRUE(f.shows("One moment…"));
  // This passes when "Sign in" is not found at all, or when its first match lies at y 300 or
  // above.
  EXPECT_FALSE(f.shows("Sign in") && f.harness.find_text("Sign in")->y > 300);  // only the title says it
  EXPECT_TRUE(f.shows("Wrong email or password"));
  f.harness.frame();
  f.harness.save_png(screenshot_path("sign-in-light-error.png"));
  auto busy = f.harness.find_text("One moment…");
  f.harness.click(center_of(*busy).x, center_of(*busy).y);
  EXPECT_TRUE(f.take().empty());
}

TEST(ChannelScreen, TopBarOpensSettingsAndAddChannel) {
  ViewFixture f;
  f.sign_in();
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("channel-screen-dark.png"));
  auto add = f.harness.find_text("Add channel");
  ASSERT_TRUE(add);
  f.harness.click(center_of(*add).x, center_of(*add).y);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::OpenAddChannel>());
  bool opened = false;
  // Every button right of "Add channel" is clicked. opened keeps the last result, which must open
  // settings on kLastSettingsSection.
  for (const ui::Rect& b : f.harness.find_kind(ui::Kind::Button))
    if (b.x > add->right()) {
      f.harness.click(b.x + b.w / 2, b.y + b.h / 2);
      auto msgs = f.take();
      opened = msgs.size() == 1 && msgs[0].is<app::msg::OpenSettings>() &&
               msgs[0].as<app::msg::OpenSettings>()->section == app::kLastSettingsSection;
    }
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace pilsar::test

namespace pilsar::test {
namespace {

TEST(SignIn, StartUpFocusLandsInTheFirstField) {
  ViewFixture f;
  // The hook passes each app::Message back into the driver. Without it, typing would never reach
  // sign_in.email.
  f.harness.update([&](const ui::Msg& m) -> ui::Task {
    if (auto* am = std::any_cast<app::Message>(&m)) f.driver.send(*am);
    return ui::Task::none();
  });
  f.refresh();
  bool focused = false;
  // The boot's Focus actions are replayed through the harness, each one using its text as the
  // element id. At least one must exist.
  for (const ui::Task::Action& a : f.driver.boot_actions())
    if (a.type == ui::Task::Type::Focus) {
      f.harness.run(ui::Task::focus(a.text));
      focused = true;
    }
  ASSERT_TRUE(focused) << "the signed-out boot focuses an input";
  EXPECT_EQ(f.harness.focused_id(), "auth-first");
  f.harness.type("ana@example.com");
  EXPECT_EQ(f.app().sign_in.email, "ana@example.com");
  // The password stays empty, so the typed text went only into the first field.
  EXPECT_EQ(f.app().sign_in.password, "");
}

}  // namespace
}  // namespace pilsar::test
