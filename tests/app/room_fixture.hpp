#pragma once
// A signed-in driver with one connected channel made by hand: its command
// queue's receiving end is kept so tests read the requests the core queued.
#include <gtest/gtest.h>

#include <pilsar/protocol/sign.hpp>

#include "app_driver/app_driver.hpp"

namespace pilsar::test {

namespace msg = app::msg;
using SM = protocol::ServerMessage;
using CM = protocol::ClientMessage;

inline protocol::Uuid uid(std::uint8_t n) {
  protocol::Uuid u;
  u.bytes[15] = n;
  return u;
}

inline protocol::Member member(std::uint8_t n, std::string username, std::string display, bool online = true) {
  return protocol::Member{uid(n), std::move(username), std::move(display), protocol::Role::Member, online, {}};
}

inline const protocol::Uuid kMe = uid(1);
inline const protocol::Uuid kBob = uid(2);
inline constexpr std::uint64_t kChannel = 7;
inline constexpr std::int64_t kGeneral = 10, kRandom = 11, kVoice = 20;

struct RoomFixture {
  AppDriver d;
  notify::Receiver<protocol::ClientMessage> wire;
  protocol::Fingerprint server_fp{};

  explicit RoomFixture(std::vector<std::string> features = {"typing"}, DriverOptions options = {})
      : d(std::move(options)) {
    account::Session s;
    s.session_token = "tok";
    s.user.username = "ana";
    app().session = s;

    server_fp.bytes.fill(0x42);
    app::ChannelEntry e;
    e.server.id = kChannel;
    e.server.name = "Lounge";
    e.server.fingerprint = protocol::base64url_encode(server_fp.bytes);
    e.status.value = app::ChannelStatus::Connected{};
    auto& c = e.connection.emplace();
    c.server_name = "Lounge";
    c.features = std::move(features);
    c.you = member(1, "ana", "Ana");
    c.members.upsert(c.you);
    c.members.upsert(member(2, "bob", "Bob"));
    c.rooms = {{kGeneral, protocol::RoomKind::Text, "general", 0},
               {kVoice, protocol::RoomKind::Voice, "talk", 0},
               {kRandom, protocol::RoomKind::Text, "random", 1}};
    auto [tx, rx] = notify::unbounded_queue<protocol::ClientMessage>();
    e.commands = std::move(tx);
    wire = std::move(rx);
    e.selected_room = kGeneral;
    app().channels.push_back(std::move(e));
    app().view_channel = kChannel;
  }

  app::App& app() { return d.app(); }
  app::ChannelEntry& entry() { return *app().entry(kChannel); }
  app::ChannelConnection& conn() { return *entry().connection; }

  // Delivers a server message the way the channel-event handler does.
  void server(protocol::ServerMessage m) { d.run(app::handle_server_message(app(), entry(), std::move(m))); }

  // The session comes back with these rooms and rights, as after a dropped connection.
  void reconnect(std::vector<protocol::Room> rooms, protocol::Permissions permissions = {}) {
    protocol::Welcome w;
    w.server_name = "Lounge";
    w.you = conn().you;
    for (const auto& [id, m] : conn().members) w.members.push_back(m);
    w.rooms = std::move(rooms);
    w.your_permissions = permissions;
    auto [tx, rx] = notify::unbounded_queue<protocol::ClientMessage>();
    wire = std::move(rx);
    d.send(app::msg::ChannelEvent{
        kChannel, net::NetEvent{net::NetEvent::Connected{"0.3.10", {"typing"}, std::move(w), std::move(tx), server_fp}},
        0});
  }

  std::vector<protocol::ClientMessage> sent() {
    std::vector<protocol::ClientMessage> out = std::move(held);
    held.clear();
    while (auto m = wire.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Answers the Pings queued so far, as the server does once it has answered
  // everything asked before them; the other requests stay for sent().
  void settle() {
    std::vector<std::uint64_t> pings;
    while (auto m = wire.try_recv()) {
      if (const auto* p = m->get_if<CM::Ping>()) pings.push_back(p->value);
      else held.push_back(std::move(*m));
    }
    for (const std::uint64_t v : pings) server(SM::Pong{v});
  }

  std::vector<protocol::ClientMessage> held;
};

inline protocol::Message text(std::int64_t id, std::int64_t room, protocol::Uuid author, std::string body) {
  protocol::Message m;
  m.id = id;
  m.room_id = room;
  m.author_id = author;
  m.body = std::move(body);
  m.created_at = 1700000000000 + id;
  return m;
}

inline SM created(protocol::Message m, std::optional<std::uint64_t> nonce = std::nullopt) {
  return SM::MessageCreated{std::move(m), nonce};
}

}  // namespace pilsar::test
