#pragma once
// A real App booted in a temporary home, with helpers to sign it in, add a
// connected channel with members and render its view headlessly.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app_driver/app_driver.hpp"
#include "i18n/i18n.hpp"
#include "ui/headless.hpp"

namespace pilsar::test {

// The middle of a rectangle, as a point.
inline ui::Rect center_of(const ui::Rect& r) { return {r.x + r.w / 2, r.y + r.h / 2, 0, 0}; }

inline const app::Uuid kAna = *app::Uuid::parse("6f1c0a52-3b7e-4d2a-9c1e-2f4b5a6d7e80");
inline const app::Uuid kBo = *app::Uuid::parse("0a1b2c3d-0000-4000-8000-000000000001");

struct ViewFixture {
  AppDriver driver;
  ui::Harness harness{1280, 720};

  explicit ViewFixture(DriverOptions o = {}) : driver(std::move(o)) {
    harness.view([this] { return driver.app().view(); });
  }
  ~ViewFixture() { UI_LANGUAGE = 0; }
  app::App& app() { return driver.app(); }
  // Rebuilds the view after the test changed the state directly.
  void refresh() { harness.view([this] { return driver.app().view(); }); }

  void sign_in() {
    account::Session s;
    s.session_token = "tok";
    s.user.id = kAna;
    s.user.username = "ana";
    s.user.display_name = "Ana";
    app().session = s;
  }
  // A channel entry that counts as connected, with Ana and Bo as members.
  app::ChannelEntry& add_channel(std::uint64_t id) {
    app::ChannelEntry e;
    e.server.id = id;
    e.server.name = "Lounge";
    e.status.value = app::ChannelStatus::Connected{};
    e.commands.emplace();
    e.connection.emplace();
    e.connection->server_name = "Lounge";
    for (auto [uid, name] : {std::pair{kAna, "Ana"}, std::pair{kBo, "Bo"}}) {
      protocol::Member m;
      m.user_id = uid;
      m.username = name;
      m.display_name = name;
      e.connection->members.upsert(m);
    }
    app().channels.push_back(std::move(e));
    return app().channels.back();
  }
  void set_palette(bool light) {
    app().settings.theme = light ? store::Theme::Light : store::Theme::Dark;
    app().palette = ui::palette_for(light);
    harness.theme(app().palette);
    refresh();
  }
  // The application messages widgets emitted since the last call.
  std::vector<app::Message> take() {
    auto out = harness.messages_of<app::Message>();
    harness.messages().clear();
    return out;
  }
  bool shows(std::string_view text) {
    refresh();
    return harness.find_text(text).has_value();
  }
  std::size_t layer_count() { return app().view().node().children.size(); }
};

// Changes one member of the channel, as the server's MemberUpserted would.
template <class F>
void change_member(app::ChannelConnection& c, const app::Uuid& id, F&& change) {
  protocol::Member m = c.members.at(id);
  change(m);
  c.members.upsert(std::move(m));
}

// Where headless renders are saved for a person to look at.
inline std::string screenshot_path(const std::string& name) {
  const char* b = std::getenv("PILSAR_BINARY_DIR");
  std::filesystem::path dir = std::filesystem::path(b ? b : ".") / "screenshots";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

}  // namespace pilsar::test
