// The sign-in screen with its wave and links, and the Account and Friends
// pages of the settings screen: what they show and what their controls send.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.hpp"
#include "view/layers.hpp"

namespace pilsar::test {
namespace {

using account::FriendAction;
using app::SettingsSection;

// Clicks the first control showing `label` and returns what it sent.
std::vector<app::Message> click_text(ViewFixture& f, std::string_view label) {
  f.refresh();
  auto r = f.harness.find_text(label);
  EXPECT_TRUE(r) << label;
  if (!r) return {};
  f.harness.click(center_of(*r).x, center_of(*r).y);
  return f.take();
}

float brightness(ui::Color c) { return c.r + c.g + c.b; }

TEST(SignInWave, HeightsFollowTheClock) {
  // Bar 0 at the start: no noise, phase 0, so 55 % of its base of about 115.07.
  EXPECT_NEAR(view::sign_in_wave_height(0, 0.0f), 63.29f, 0.01f);
  float lowest = 1e9f, highest = 0;
  for (int i = 0; i < 64; ++i) {
    for (float t = 0; t < 6; t += 0.05f) {
      const float h = view::sign_in_wave_height(i, t);
      lowest = std::min(lowest, h);
      highest = std::max(highest, h);
      // One rise and fall takes 5.6 s.
      EXPECT_NEAR(h, view::sign_in_wave_height(i, t + 5.6f), 0.05f) << i << " at " << t;
    }
  }
  EXPECT_GE(lowest, 24 * 0.55f - 0.01f);
  EXPECT_LE(highest, 276.01f);
  // Bar 11 starts 1.507 s in, bar 12 only 0.044 s: the delays wrap at 1.6 s.
  // Each bar's top comes half a period (2.8 s) after its own start.
  for (auto [bar, delay] : {std::pair{11, 1.507f}, std::pair{12, 0.044f}}) {
    const float top = view::sign_in_wave_height(bar, 2.8f - delay);
    EXPECT_GT(top, view::sign_in_wave_height(bar, 2.5f - delay)) << bar;
    EXPECT_GT(top, view::sign_in_wave_height(bar, 3.1f - delay)) << bar;
  }
}

TEST(SignInScreen, WaveMovesAndTheBrandPanelStaysDarkInTheLightTheme) {
  ViewFixture f;
  f.set_palette(true);
  f.harness.frame();
  f.harness.save_png(screenshot_path("sign-in-light.png"));
  // The left panel keeps its own dark gradient and the right half turns light.
  EXPECT_LT(brightness(f.harness.pixel(20, 120)), 0.3f);
  EXPECT_GT(brightness(f.harness.pixel(1260, 120)), 2.8f);
  // The wave: the middle of the left panel changes as time passes.
  auto column_at = [&](float t) {
    f.app().animation_time = t;
    f.refresh();
    f.harness.frame();
    std::vector<float> out;
    for (int y = 200; y < 520; y += 4) out.push_back(brightness(f.harness.pixel(352, y)));
    return out;
  };
  const auto first = column_at(0.0f);
  const auto later = column_at(1.4f);
  EXPECT_NE(first, later);
  float lit = 0;
  for (float b : first) lit = std::max(lit, b);
  EXPECT_GT(lit, 0.6f) << "a blue bar crosses the middle of the panel";
}

TEST(SignInScreen, WebLinksAndSpanishTexts) {
  ViewFixture f;
  auto sent = click_text(f, "Create account");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<app::msg::OpenAccountWebPage>());
  EXPECT_FALSE(sent[0].as<app::msg::OpenAccountWebPage>()->forgot);
  sent = click_text(f, "Forgot your password?");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<app::msg::OpenAccountWebPage>());
  EXPECT_TRUE(sent[0].as<app::msg::OpenAccountWebPage>()->forgot);
  // The links sit on one row below the button, one at each end of the form.
  auto create = f.harness.find_text("Create account");
  auto forgot = f.harness.find_text("Forgot your password?");
  auto button = f.harness.find_text("Sign in");
  ASSERT_TRUE(create && forgot && button);
  EXPECT_NEAR(create->y, forgot->y, 2.0f);
  EXPECT_NEAR(forgot->right() - create->x, 380, 2.0f);

  f.driver.send(app::msg::LanguageChanged{1});
  for (const char* t : {"Voz y texto, en canales que cada quien levanta.", "Entrar", "Bienvenido de vuelta a pilsar.",
                        "Email o usuario", "Contraseña", "Crear cuenta", "¿Olvidaste tu contraseña?", "English",
                        "Español"})
    EXPECT_TRUE(f.shows(t)) << t;
  for (const char* t : {"Sign in", "Password", "Create account"}) EXPECT_FALSE(f.shows(t)) << t;
  f.app().sign_in.running = true;
  f.app().sign_in.error = "usuario o contraseña incorrectos";
  EXPECT_TRUE(f.shows("Un momento…"));
  f.harness.frame();
  f.harness.save_png(screenshot_path("sign-in-es-busy.png"));
  // The error box is tinted toward the danger colour, above the button.
  auto error = f.harness.find_text("usuario o contraseña incorrectos");
  ASSERT_TRUE(error);
  const ui::Color box = f.harness.pixel(int(error->x) - 6, int(error->y + error->h / 2));
  const ui::Color want = ui::mix(f.app().palette.background, f.app().palette.danger, 0.1f);
  EXPECT_NEAR(box.r, want.r, 0.02f);
  EXPECT_NEAR(box.g, want.g, 0.02f);
}

account::Person person(const char* id, const char* username, const char* display) {
  account::Person p;
  p.id = *app::Uuid::parse(id);
  p.username = username;
  p.display_name = display;
  return p;
}

struct SettingsFixture : ViewFixture {
  explicit SettingsFixture(SettingsSection section) {
    sign_in();
    app().session->user.email = "ana@example.org";
    driver.send(app::msg::OpenSettings{std::uint8_t(section)});
    app().friends.reset();  // the request above does not reach a service here
    refresh();
  }
};

TEST(AccountPage, ShowsWhoIsSignedInAndOpensTheAccount) {
  SettingsFixture f(SettingsSection::Account);
  for (const char* t : {"Ana", "@ana", "ana@example.org",
                        "Your name, picture, email, password and plan are managed on the web.", "SESSION",
                        "Sign out of pilsar on this computer."})
    EXPECT_TRUE(f.shows(t)) << t;
  f.harness.frame();
  f.harness.save_png(screenshot_path("settings-account-dark.png"));
  auto sent = click_text(f, "Manage account");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::OpenAccount>());
  // Name, username and email are stacked right of the avatar (the page's
  // username line stands for the name: the top bar shows "Ana" too).
  auto name = f.harness.find_text("@ana");
  auto email = f.harness.find_text("ana@example.org");
  ASSERT_TRUE(name && email);
  EXPECT_NEAR(name->x, email->x, 1.0f);
  EXPECT_LT(name->bottom(), email->y);

  UI_LANGUAGE = 1;
  for (const char* t : {"Tu nombre, foto, email, contraseña y plan se administran en la web.", "Administrar cuenta",
                        "SESIÓN", "Cierra la sesión de pilsar en esta computadora."})
    EXPECT_TRUE(f.shows(t)) << t;
  f.app().session.reset();
  f.refresh();
  EXPECT_FALSE(f.shows("Administrar cuenta")) << "without a session the page is empty";
}

TEST(FriendsPage, LoadingThenListsWithTheirActions) {
  SettingsFixture f(SettingsSection::Friends);
  EXPECT_TRUE(f.shows("Loading…"));
  EXPECT_TRUE(f.shows("ADD A FRIEND"));
  EXPECT_FALSE(f.shows("FRIENDS"));

  account::Friends lists;
  lists.incoming = {person("00000000-0000-4000-8000-000000000001", "cara", "Cara"),
                    person("00000000-0000-4000-8000-000000000002", "dan", "Dan")};
  lists.friends = {person("00000000-0000-4000-8000-000000000003", "eve", "Eve")};
  lists.outgoing = {person("00000000-0000-4000-8000-000000000004", "fay", "Fay")};
  lists.blocked = {person("00000000-0000-4000-8000-000000000005", "gus", "Gus")};
  lists.blocked[0].avatar_url = "https://avatars.test/not-a-media-name.exe";
  f.app().friends = lists;
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("settings-friends-dark.png"));
  EXPECT_FALSE(f.shows("Loading…"));
  for (const char* t : {"REQUESTS (2)", "FRIENDS (1)", "SENT", "BLOCKED", "@cara", "Dan", "Eve", "@fay", "Gus"})
    EXPECT_TRUE(f.shows(t)) << t;
  // Sections come in their fixed order.
  EXPECT_LT(f.harness.find_text("REQUESTS (2)")->y, f.harness.find_text("FRIENDS (1)")->y);
  EXPECT_LT(f.harness.find_text("FRIENDS (1)")->y, f.harness.find_text("SENT")->y);
  EXPECT_LT(f.harness.find_text("SENT")->y, f.harness.find_text("BLOCKED")->y);

  struct Case {
    const char* label;
    std::size_t kind;  // index in FriendAction's variant
    const app::Uuid& who;
  };
  const Case cases[] = {
      {"Accept", 2, lists.incoming[0].id}, {"Decline", 3, lists.incoming[0].id}, {"Block", 4, lists.incoming[0].id},
      {"Remove", 3, lists.friends[0].id},  {"Cancel", 3, lists.outgoing[0].id},  {"Unblock", 5, lists.blocked[0].id},
  };
  for (const Case& c : cases) {
    auto sent = click_text(f, c.label);
    ASSERT_EQ(sent.size(), 1u) << c.label;
    auto* m = sent[0].as<app::msg::FriendAction>();
    ASSERT_TRUE(m) << c.label;
    EXPECT_EQ(m->action.value.index(), c.kind) << c.label;
    std::visit(
        [&](const auto& a) {
          if constexpr (requires { a.id; }) {
            EXPECT_EQ(a.id, c.who) << c.label;
          }
        },
        m->action.value);
  }
  // The rows' buttons line up at the right end of the page.
  EXPECT_NEAR(f.harness.find_text("Block")->right(), f.harness.find_text("Remove")->right(), 1.0f);

  UI_LANGUAGE = 1;
  for (const char* t : {"SOLICITUDES (2)", "AMIGOS (1)", "ENVIADAS", "BLOQUEADOS", "Aceptar", "Rechazar", "Bloquear",
                        "Quitar", "Cancelar", "Desbloquear", "AGREGAR UN AMIGO", "usuario", "Enviar solicitud"})
    EXPECT_TRUE(f.shows(t)) << t;
}

TEST(FriendsPage, EmptyListsShowOnlyTheNoFriendsNote) {
  SettingsFixture f(SettingsSection::Friends);
  f.app().friends = account::Friends{};
  EXPECT_TRUE(f.shows("FRIENDS"));
  EXPECT_TRUE(f.shows("No friends yet. Send a request above, or from someone's card in a channel."));
  for (const char* t : {"REQUESTS (0)", "SENT", "BLOCKED", "Loading…"}) EXPECT_FALSE(f.shows(t)) << t;
}

TEST(FriendsPage, RequestByNameIsTrimmedAndNeedsAName) {
  SettingsFixture f(SettingsSection::Friends);
  f.app().friends = account::Friends{};
  for (const char* typed : {"", "   ", "\t \u3000"}) {
    f.app().friend_username = typed;
    EXPECT_TRUE(click_text(f, "Send request").empty()) << '"' << typed << '"';
    f.refresh();
    auto input = f.harness.find_text(typed[0] ? typed : "username");
    ASSERT_TRUE(input);
    f.harness.click(input->x + 2, input->y + 2);
    f.harness.key(ui::Key::Enter);
    for (const app::Message& m : f.take()) EXPECT_FALSE(m.is<app::msg::FriendAction>()) << '"' << typed << '"';
  }
  f.app().friend_username = "  bob \t";
  auto sent = click_text(f, "Send request");
  ASSERT_EQ(sent.size(), 1u);
  auto* m = sent[0].as<app::msg::FriendAction>();
  ASSERT_TRUE(m);
  auto* by_name = std::get_if<FriendAction::RequestByName>(&m->action.value);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->username, "bob");
  // Typing sends the whole text as it stands.
  auto input = f.harness.find_text("  bob \t");
  ASSERT_TRUE(input);
  f.harness.click(input->right() - 2, input->y + input->h / 2);
  f.harness.key(ui::Key::End);
  f.harness.type("x");
  sent = f.take();
  ASSERT_FALSE(sent.empty());
  auto* changed = sent.back().as<app::msg::FriendUsernameChanged>();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->text, "  bob \tx");
}

}  // namespace
}  // namespace pilsar::test
