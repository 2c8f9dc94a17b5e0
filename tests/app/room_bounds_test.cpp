// What a channel keeps per room is bounded by the rooms it has, whatever its
// server sends: a deleted room takes everything kept about it, rooms and the
// messages of rooms nobody opened have limits, and the read-marks file holds
// only rooms that exist.
#include <algorithm>
#include <functional>

#include "local/stdout_capture.hpp"
#include "log/log.hpp"
#include "room_fixture.hpp"
#include "store/read_marks.hpp"

namespace pilsar::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNews = 30;

protocol::Room text_room(std::int64_t id, std::int32_t position = 5) {
  return {id, protocol::RoomKind::Text, "room", position};
}

// The per-room state of one room, each kind by name.
struct Kept {
  const char* what;
  std::function<bool(app::App&, std::int64_t room)> holds;
};

const std::vector<Kept>& per_room_state() {
  static const std::vector<Kept> kinds = {
      {"read mark",
       [](app::App& a, std::int64_t r) { return a.read_marks.marks[kChannel].contains(std::uint64_t(r)); }},
      {"room head", [](app::App& a, std::int64_t r) { return a.entry(kChannel)->room_heads.contains(r); }},
      {"unread count", [](app::App& a, std::int64_t r) { return a.entry(kChannel)->unread.contains(r); }},
      {"typing", [](app::App& a, std::int64_t r) { return a.entry(kChannel)->typing.contains(r); }},
      {"messages", [](app::App& a, std::int64_t r) { return a.entry(kChannel)->connection->messages.contains(r); }},
      {"scrolled back", [](app::App& a, std::int64_t r) { return a.entry(kChannel)->scrolled_back.contains(r); }},
      {"own typing", [](app::App& a, std::int64_t r) {
         const auto& last = a.entry(kChannel)->last_typing;
         return last && last->first == r;
       }},
      {"screen share", [](app::App& a, std::int64_t r) {
         return std::ranges::any_of(a.entry(kChannel)->connection->shares,
                                    [&](const auto& share) { return share.second.room_id == r; });
       }},
      {"voice join", [](app::App& a, std::int64_t r) {
         return a.pending_voice_join && a.pending_voice_join->channel == kChannel && a.pending_voice_join->room == r;
       }},
  };
  return kinds;
}

// A room the server creates and fills with everything kept per room.
void fill_room(RoomFixture& f, std::int64_t room, std::int64_t first_id) {
  f.server(SM::RoomUpserted{text_room(room)});
  f.server(SM::RoomHeads{{{room, first_id}}});
  f.server(created(text(first_id + 1, room, kBob, "hi")));
  f.server(SM::Typing{room, kBob});
  f.server(SM::ShareStarted{protocol::Share{std::uint32_t(room), kBob, room, {}}});
  f.entry().scrolled_back.insert(room);
  f.entry().last_typing = std::pair(room, f.d.now());
  f.app().pending_voice_join = app::VoiceJoin{kChannel, room};
}

void send_server(RoomFixture& f, SM m) {
  f.d.send(msg::ChannelEvent{kChannel, net::NetEvent{net::NetEvent::Server{std::move(m)}}, 0});
}

store::ReadMarks saved_marks(RoomFixture& f) {
  auto parsed = store::parse_read_marks(file_text(f.d.config_dir() / "read.json"));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? std::move(*parsed) : store::ReadMarks{};
}

TEST(RoomState, ADeletedRoomTakesEverythingKeptAboutIt) {
  RoomFixture f;
  f.d.send(msg::WindowUnfocused{});
  fill_room(f, kNews, 100);
  for (const auto& kind : per_room_state()) EXPECT_TRUE(kind.holds(f.app(), kNews)) << kind.what << " before";

  send_server(f, SM::RoomDeleted{kNews});
  for (const auto& kind : per_room_state()) EXPECT_FALSE(kind.holds(f.app(), kNews)) << kind.what << " after";
  EXPECT_TRUE(f.app().read_marks.dirty) << "the dropped mark reaches the file at the next save";
  f.d.send(msg::WindowUnfocused{});
  EXPECT_FALSE(saved_marks(f).marks[kChannel].contains(std::uint64_t(kNews)));
}

TEST(RoomState, ReconnectingDropsWhatIsKeptAboutRoomsDeletedWhileAway) {
  RoomFixture f;
  f.d.send(msg::WindowUnfocused{});
  fill_room(f, kNews, 100);
  f.app().read_marks.marks[kChannel][kRandom] = 4;
  f.app().read_marks.dirty = false;
  f.reconnect({{kGeneral, protocol::RoomKind::Text, "general", 0}, {kRandom, protocol::RoomKind::Text, "random", 1}});
  for (const auto& kind : per_room_state()) EXPECT_FALSE(kind.holds(f.app(), kNews)) << kind.what;
  EXPECT_EQ(f.app().read_marks.marks[kChannel][kRandom], 4u) << "marks of rooms still there stay";
  EXPECT_TRUE(f.app().read_marks.dirty);
}

// The old behaviour kept all of it: 2,000 churned rooms left 2,000 marks,
// heads and counts behind, and the marks went to the file.
TEST(RoomState, ChurnedRoomsLeaveNothingBehind) {
  RoomFixture f;
  f.d.send(msg::WindowUnfocused{});
  constexpr std::int64_t kRooms = 100'000;
  for (std::int64_t i = 0; i < kRooms; ++i) {
    const std::int64_t room = 1000 + i;
    send_server(f, SM::RoomUpserted{text_room(room)});
    send_server(f, SM::RoomHeads{{{room, 2 * i + 1}}});
    send_server(f, created(text(2 * i + 2, room, kBob, "hi")));
    send_server(f, SM::Typing{room, kBob});
    send_server(f, SM::RoomDeleted{room});
  }
  const app::ChannelEntry& e = f.entry();
  EXPECT_EQ(e.connection->rooms.size(), 3u);
  EXPECT_TRUE(e.unread.empty());
  EXPECT_TRUE(e.room_heads.empty());
  EXPECT_TRUE(e.typing.empty());
  EXPECT_TRUE(e.connection->messages.empty());
  EXPECT_TRUE(f.app().read_marks.marks[kChannel].empty());
  f.d.send(msg::WindowUnfocused{});
  EXPECT_LT(file_text(f.d.config_dir() / "read.json").size(), 64u);
}

TEST(RoomState, RoomsPastTheBoundAreIgnoredAndLoggedOnce) {
  RoomFixture f;
  log::install(std::nullopt, "1");
  StdoutCapture out;
  const std::int64_t first = 1000;
  const std::int64_t past = first + std::int64_t(app::kRoomsKept) + 10;
  for (std::int64_t room = first; room < past; ++room) f.server(SM::RoomUpserted{text_room(room)});
  EXPECT_EQ(f.conn().rooms.size(), app::kRoomsKept);
  EXPECT_FALSE(f.conn().has_room(past - 1));
  // Nothing is kept for an ignored room; a kept one still changes.
  f.server(SM::RoomHeads{{{past - 1, 9}}});
  f.server(created(text(10, past - 1, kBob, "hi")));
  EXPECT_FALSE(f.entry().room_heads.contains(past - 1));
  EXPECT_FALSE(f.conn().messages.contains(past - 1));
  f.server(SM::RoomUpserted{{kRandom, protocol::RoomKind::Text, "renamed", 1}});
  EXPECT_TRUE(std::ranges::any_of(f.conn().rooms, [](const auto& r) { return r.name == "renamed"; }));
  // A deletion makes room for one more.
  f.server(SM::RoomDeleted{kRandom});
  f.server(SM::RoomUpserted{text_room(past)});
  EXPECT_TRUE(f.conn().has_room(past));

  const std::string logged = out.text();
  const std::string line = "has more than " + std::to_string(app::kRoomsKept) + " rooms";
  EXPECT_NE(logged.find("WARN pilsar_client::app: channel 7 " + line), std::string::npos) << logged;
  EXPECT_EQ(logged.find(line), logged.rfind(line)) << "logged once: " << logged;
}

TEST(RoomState, AWelcomeKeepsTheFirstRoomsUpToTheBound) {
  RoomFixture f;
  std::vector<protocol::Room> rooms;
  for (std::int64_t i = 0; i < std::int64_t(app::kRoomsKept) + 5; ++i)
    rooms.push_back(text_room(5000 - i, static_cast<std::int32_t>(i)));
  f.reconnect(rooms);
  ASSERT_EQ(f.conn().rooms.size(), app::kRoomsKept);
  EXPECT_EQ(f.conn().rooms.front().id, 5000) << "position order";
  EXPECT_EQ(f.conn().rooms.back().id, 5000 - std::int64_t(app::kRoomsKept) + 1);
}

// A room nobody has opened holds a few pages; the open room, or one opened
// before, holds up to the room bound.
TEST(RoomState, RoomsNotOpenedHoldTheirNewestFewMessages) {
  struct Case {
    const char* name;
    bool open_first;
    std::size_t held;
  };
  const std::size_t sent = app::kHeldUnopened + 300;
  for (const Case& c : {Case{"never opened", false, app::kHeldUnopened}, Case{"opened", true, sent}}) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    if (c.open_first) {
      f.d.send(msg::OpenRoom{kRandom});
      f.d.send(msg::OpenRoom{kGeneral});
    }
    for (std::int64_t id = 1; id <= std::int64_t(sent); ++id) {
      f.conn().proof_states[id] = app::ProofState::Unsigned;
      f.server(created(text(id, kRandom, kBob, "m")));
    }
    const app::RoomHistory& h = f.conn().messages.at(kRandom);
    EXPECT_EQ(h.messages.size(), c.held);
    EXPECT_EQ(h.rows.size(), c.held);
    EXPECT_EQ(h.messages.rbegin()->first, std::int64_t(sent)) << "the newest stay";
    EXPECT_EQ(f.conn().proof_states.size(), c.held) << "dropped messages take their signatures";
    EXPECT_EQ(h.has_more, !c.open_first) << "older ones dropped are known to exist";
  }
}

// The bytes of what a room holds, counted afresh.
std::size_t room_bytes(const app::RoomHistory& h) {
  std::size_t bytes = 0;
  for (const auto& [id, m] : h.messages) bytes += app::message_bytes(m);
  return bytes;
}

// Whether opening the room asks for its newest page.
bool opening_asks_for_newest(RoomFixture& f, std::int64_t room) {
  f.sent();
  f.d.send(msg::OpenRoom{room});
  bool asked = false;
  for (const auto& m : f.sent())
    if (const auto* r = m.get_if<protocol::client_message::RequestHistory>())
      asked = asked || (r->room_id == room && !r->before);
  return asked;
}

// Rooms not open share one byte bound across the channel: a server that fills
// every room with long messages cannot make the client hold them all. The
// oldest go first, the open room keeps all of its own, and a room that lost
// some asks for its newest page again when it opens.
TEST(RoomState, RoomsNotOpenShareAByteBound) {
  struct Case {
    const char* name;
    std::int64_t rooms;     // besides the open one
    std::int64_t per_room;  // messages each, the open room's too
    std::size_t body;
    bool opened_before;     // each room opened (to its first page) and left
    bool over;              // more than the bound is sent to rooms not open
  };
  const Case cases[] = {
      {"many rooms, long bodies", 400, 25, 4000, false, true},
      {"rooms opened before, past their few pages", 4, 2500, 4000, true, true},
      {"short bodies under the bound", 50, 100, 100, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    std::vector<std::int64_t> rooms;
    for (std::int64_t i = 0; i < c.rooms; ++i) {
      rooms.push_back(1000 + i);
      f.server(SM::RoomUpserted{text_room(rooms.back())});
    }
    if (c.opened_before)
      for (const std::int64_t room : rooms) {
        f.d.send(msg::OpenRoom{room});
        f.server(SM::History{room, {}, false});  // the whole room: nothing older
      }
    f.d.send(msg::OpenRoom{kGeneral});
    f.sent();

    // Round by round, so the oldest messages are spread over every room.
    std::vector<std::int64_t> not_open_ids;
    std::int64_t id = 0;
    for (std::int64_t round = 0; round < c.per_room; ++round) {
      f.server(created(text(++id, kGeneral, kBob, std::string(c.body, 'g'))));
      for (const std::int64_t room : rooms) {
        f.server(created(text(++id, room, kBob, std::string(c.body, 'x'))));
        not_open_ids.push_back(id);
      }
    }

    const app::ChannelConnection& conn = f.conn();
    EXPECT_EQ(conn.messages.at(kGeneral).messages.size(), std::size_t(c.per_room)) << "the open room keeps all";
    std::size_t all = room_bytes(conn.messages.at(kGeneral)), not_open = 0, held = 0;
    std::vector<std::int64_t> lost;
    for (const std::int64_t room : rooms) {
      const app::RoomHistory& h = conn.messages.at(room);
      EXPECT_EQ(h.bytes, room_bytes(h));
      not_open += h.bytes;
      held += h.messages.size();
      if (h.messages.size() < std::size_t(c.per_room)) lost.push_back(room);
    }
    all += not_open;
    EXPECT_EQ(conn.held_bytes, all) << "the running total is the held bytes";
    EXPECT_LE(not_open, app::kHeldBytesNotOpen);
    EXPECT_EQ(!lost.empty(), c.over);
    ASSERT_LE(held, not_open_ids.size());
    // The oldest went first: what is held is the newest of what was sent.
    const std::size_t dropped = not_open_ids.size() - held;
    for (const std::int64_t room : rooms)
      for (const auto& [held_id, m] : conn.messages.at(room).messages)
        EXPECT_GE(held_id, not_open_ids[dropped]) << "room " << room;
    if (lost.empty()) continue;

    // A room that lost messages is not whole: it asks for its newest page
    // when it opens, and older ones after.
    const std::int64_t room = lost.front();
    const app::RoomHistory& h = conn.messages.at(room);
    EXPECT_TRUE(h.has_more);
    EXPECT_FALSE(h.requested);
    EXPECT_TRUE(opening_asks_for_newest(f, room));
  }
}

// The room left counts as not open from then on: what it held past the bound
// goes at once, the oldest first.
TEST(RoomState, TheRoomLeftFallsUnderTheByteBound) {
  RoomFixture f;
  f.d.send(msg::OpenRoom{kGeneral});
  f.server(SM::History{kGeneral, {}, false});
  const std::int64_t sent = std::int64_t(app::kHeldBytesNotOpen / 4000) + 2000;
  for (std::int64_t id = 1; id <= sent; ++id) f.server(created(text(id, kGeneral, kBob, std::string(4000, 'g'))));
  ASSERT_EQ(f.conn().messages.at(kGeneral).messages.size(), std::size_t(sent));
  f.d.send(msg::OpenRoom{kRandom});
  const app::RoomHistory& h = f.conn().messages.at(kGeneral);
  EXPECT_LE(h.bytes, app::kHeldBytesNotOpen);
  EXPECT_EQ(h.messages.rbegin()->first, sent) << "the newest stay";
  EXPECT_TRUE(h.has_more);
  EXPECT_FALSE(h.requested);
  EXPECT_TRUE(opening_asks_for_newest(f, kGeneral));
}

}  // namespace
}  // namespace pilsar::test
