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

}  // namespace
}  // namespace pilsar::test
