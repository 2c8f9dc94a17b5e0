// Rooms, history paging, unread state, cues and read marks in the core.
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "room_fixture.hpp"

namespace pilsar::test {
namespace {

using namespace std::chrono_literals;
using Type = ui::Task::Type;
using Totals = std::pair<std::uint64_t, std::uint64_t>;

std::vector<protocol::client_message::RequestHistory> history_requests(std::vector<CM> sent) {
  std::vector<protocol::client_message::RequestHistory> out;
  for (auto& m : sent)
    if (auto* r = m.get_if<protocol::client_message::RequestHistory>()) out.push_back(*r);
  return out;
}

ui::Viewport at_offset(float offset_y, float content = 2000, float visible = 500) {
  ui::Viewport v;
  v.offset_y = offset_y;
  v.content_height = content;
  v.viewport_height = visible;
  return v;
}

SM history_page(std::int64_t room, std::int64_t first, std::int64_t count, bool has_more) {
  SM::History h;
  h.room_id = room;
  h.has_more = has_more;
  for (std::int64_t id = first; id < first + count; ++id) h.messages.push_back(text(id, room, kBob, "m"));
  return h;
}

TEST(ServerMessages, IgnoredKindsChangeNothing) {
  RoomFixture f;
  const auto before_rooms = f.conn().rooms;
  f.app().profile_card = {kChannel, uid(9), app::ProfileCard::Open{}};  // uid 9 is no member
  for (SM m : {SM(SM::Welcome{}), SM(SM::Pong{5}), SM(SM::Removed{true}), SM(SM::SignedInElsewhere{}),
               SM(SM::Rejected{})}) {
    f.app().profile_card.state = app::ProfileCard::Open{};
    f.server(std::move(m));
    EXPECT_EQ(f.conn().rooms, before_rooms);
    EXPECT_TRUE(f.conn().messages.empty());
    // The overlay step still runs for ignored kinds.
    EXPECT_FALSE(f.app().profile_card.open());
  }
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.d.take_effects().empty());
}

TEST(ServerMessages, LeftServerNoticeKeepsAHostileNameIsolated) {
  RoomFixture f;
  f.entry().server.name = "\u202Eevil\u2069";
  f.server(SM::LeftServer{});
  // The stray close is dropped so the override stays inside the isolate.
  EXPECT_EQ(f.app().notice.text, "You left \u2068\u202Eevil\u2069");
}

// Counting comes before storing: an own message in another room moves the read
// mark to its id through the room's newest id, and is stored afterwards.
TEST(ServerMessages, OwnMessageMarksItsRoomReadAndDropsThePendingSend) {
  RoomFixture f;
  f.conn().pending_sends.push_back({kRandom, "hi", {}, 3});
  f.entry().unread[kRandom] = {2, 1};
  f.server(created(text(77, kRandom, kMe, "hi"), 3));
  EXPECT_FALSE(f.entry().unread.contains(kRandom));
  EXPECT_EQ(f.app().read_marks.marks[kChannel][kRandom], 77u);
  EXPECT_TRUE(f.conn().pending_sends.empty());
  EXPECT_TRUE(f.conn().messages[kRandom].messages.contains(77));
  EXPECT_TRUE(f.d.take_sounds().empty());
}

TEST(ServerMessages, RoomsAreKeptInPositionOrderAndADeletedSelectionMovesToTheFirstTextRoom) {
  RoomFixture f;
  f.server(SM::RoomUpserted{{30, protocol::RoomKind::Text, "news", 0}});
  f.server(SM::RoomUpserted{{kRandom, protocol::RoomKind::Text, "random2", 0}});
  std::vector<std::int64_t> ids;
  for (const auto& r : f.conn().rooms) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{kGeneral, kRandom, kVoice, 30}));
  EXPECT_EQ(f.conn().rooms[1].name, "random2");

  f.entry().room_editor = app::RoomEditor{"general", kGeneral, false};
  f.entry().unread[kGeneral] = {4, 0};
  f.server(SM::RoomDeleted{kGeneral});
  EXPECT_FALSE(f.entry().room_editor);
  EXPECT_EQ(f.entry().selected_room, kRandom);  // before the voice room at the same position
  // The counters of a deleted room go with it.
  EXPECT_FALSE(f.entry().unread.contains(kGeneral));
  EXPECT_EQ(app::unread_total(f.entry()), Totals(0, 0));
  EXPECT_TRUE(f.sent().empty());  // no history for the new selection
}

// Read marks that cannot be written were only logged: the user is told once,
// until a write works again. A regular file as the folder's parent stops even root.
TEST(ReadMarks, AFolderThatCannotBeWrittenIsToldOnce) {
  RoomFixture f;
  const auto blocker = f.d.data_dir() / "not-a-folder";
  std::ofstream(blocker) << "x";
  const auto good = f.app().config_dir;
  f.app().config_dir = blocker / "config";
  const auto open_newer = [&](std::int64_t room, std::int64_t newest) {
    f.entry().room_heads[room] = newest;
    f.d.send(msg::OpenRoom{room});
  };
  open_newer(kRandom, 5);
  EXPECT_EQ(f.app().notice.text, "Couldn't save which messages you've read: Not a directory (os error 20)");
  f.d.send(msg::DismissNotice{});
  open_newer(kGeneral, 9);
  EXPECT_FALSE(f.app().notice.text) << "told once";
  EXPECT_EQ(f.app().read_marks.marks[kChannel][kGeneral], 9u);  // kept in memory

  f.app().config_dir = good;
  open_newer(kRandom, 6);
  EXPECT_FALSE(f.app().notice.text);
  f.app().config_dir = blocker / "config";
  open_newer(kGeneral, 10);
  EXPECT_TRUE(f.app().notice.text) << "told again after a write that worked";
}

// What a server says about a room the channel does not have is kept nowhere:
// otherwise messages, counters, read marks and typing spread over made-up
// rooms would grow without end.
TEST(ServerMessages, RoomsTheChannelDoesNotHaveGrowNothing) {
  RoomFixture f;
  f.app().read_marks.dirty = false;
  constexpr std::int64_t kNowhere = 99;
  f.d.send(msg::WindowUnfocused{});
  f.server(created(text(1, kNowhere, kBob, "@ana hello")));
  f.server(history_page(kNowhere, 2, 3, false));
  f.server(SM::MessageEdited{text(1, kNowhere, kBob, "edited")});
  f.server(SM::Typing{kNowhere, kBob});
  f.server(SM::RoomHeads{{{kNowhere, 9}}});
  EXPECT_FALSE(f.conn().messages.contains(kNowhere));
  EXPECT_FALSE(f.entry().unread.contains(kNowhere));
  EXPECT_FALSE(f.entry().room_heads.contains(kNowhere));
  EXPECT_TRUE(f.entry().typing.empty());
  EXPECT_FALSE(f.app().read_marks.marks[kChannel].contains(kNowhere));
  EXPECT_FALSE(f.app().read_marks.dirty);
  EXPECT_TRUE(f.d.take_sounds().empty());
}

// A room's typing line names at most three people, so only a few typists are
// kept per room however many the server reports; those kept stay current.
TEST(ServerMessages, TypingKeepsAFewPeoplePerRoom) {
  RoomFixture f;
  for (std::uint8_t n = 10; n < 60; ++n) f.server(SM::Typing{kGeneral, uid(n)});
  ASSERT_EQ(f.entry().typing[kGeneral].size(), 16u);
  f.d.advance(2s);
  f.server(SM::Typing{kGeneral, uid(10)});
  EXPECT_EQ(f.entry().typing[kGeneral][uid(10)], f.d.now());
}

// Proofs come before their messages; beyond a spare few thousand, only those
// of held messages and of the last Proofs are kept. Deleted and dropped
// messages take theirs.
TEST(ServerMessages, SignaturesAreKeptForHeldMessages) {
  RoomFixture f;
  f.server(history_page(kGeneral, 1, 3, false));
  SM::Proofs proofs;
  for (std::int64_t id = 1; id <= 10000; ++id) proofs.proofs.emplace_back(id, std::nullopt);
  f.server(std::move(proofs));
  SM::Proofs next;
  next.proofs.emplace_back(20000, std::nullopt);  // its message comes next
  f.server(std::move(next));
  EXPECT_EQ(f.conn().proofs.size(), 4u);
  EXPECT_TRUE(f.conn().proofs.contains(20000));
  f.conn().proofs.erase(20000);
  f.conn().proof_states[2] = app::ProofState::Unsigned;
  f.server(SM::MessageDeleted{kGeneral, 2});
  EXPECT_FALSE(f.conn().proofs.contains(2));
  EXPECT_FALSE(f.conn().proof_states.contains(2));
  f.conn().proof_states[3] = app::ProofState::Unsigned;
  f.server(SM::RoomDeleted{kGeneral});
  EXPECT_TRUE(f.conn().proofs.empty());
  EXPECT_TRUE(f.conn().proof_states.empty());
}

TEST(ServerMessages, EditsAndDeletionsTouchOnlyHeldMessages) {
  RoomFixture f;
  f.server(history_page(kGeneral, 1, 2, false));
  auto edited = text(2, kGeneral, kBob, "changed");
  edited.edited_at = 5;
  f.server(SM::MessageEdited{edited});
  f.server(SM::MessageEdited{text(99, kGeneral, kBob, "never loaded")});
  f.server(SM::MessageDeleted{kGeneral, 1});
  const auto& held = f.conn().messages[kGeneral].messages;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.at(2).body, "changed");
}

TEST(History, OpeningARoomAsksForItsNewestPageOnce) {
  RoomFixture f;
  f.d.send(msg::OpenRoom{kRandom});
  auto requests = history_requests(f.sent());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].room_id, kRandom);
  EXPECT_EQ(requests[0].before, std::nullopt);
  EXPECT_EQ(requests[0].limit, 50);
  f.server(history_page(kRandom, 100, 50, true));
  f.d.send(msg::OpenRoom{kGeneral});
  f.d.send(msg::OpenRoom{kRandom});
  requests = history_requests(f.sent());
  ASSERT_EQ(requests.size(), 1u);  // only general's first page
  EXPECT_EQ(requests[0].room_id, kGeneral);
  const auto effects = f.d.take_effects();
  ASSERT_FALSE(effects.empty());
  EXPECT_EQ(effects.back().type, Type::Focus);
  EXPECT_EQ(effects.back().text, "composer");
}

TEST(History, OpeningARoomOfAChannelOpensOnlyRoomsItHas) {
  RoomFixture f;
  f.app().view_channel.reset();
  f.d.send(msg::OpenChannelRoom{kChannel, 99});
  EXPECT_EQ(f.app().view_channel, kChannel);
  EXPECT_EQ(f.entry().selected_room, kGeneral);
  f.d.send(msg::OpenChannelRoom{kChannel, kRandom});
  EXPECT_EQ(f.entry().selected_room, kRandom);
  // Selecting the channel may ask for the room it had open; the new room is asked for once.
  const auto requests = history_requests(f.sent());
  EXPECT_EQ(std::ranges::count(requests, kRandom, &protocol::client_message::RequestHistory::room_id), 1);
}

// One older page per scroll past the threshold: scrolling again while it
// loads asks nothing, and a last page ends the paging.
TEST(History, ScrollingNearTheOldestMessageAsksForOnePageAtATime) {
  RoomFixture f;
  f.d.send(msg::OpenRoom{kGeneral});
  f.sent();
  f.server(history_page(kGeneral, 100, 50, true));

  f.d.send(msg::MessagesScrolled{at_offset(120)});  // 120 px from the top: not yet
  EXPECT_TRUE(f.sent().empty());
  f.d.send(msg::MessagesScrolled{at_offset(119)});
  f.d.send(msg::MessagesScrolled{at_offset(40)});
  f.d.send(msg::MessagesScrolled{at_offset(0)});
  auto requests = history_requests(f.sent());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].before, 100);

  f.server(history_page(kGeneral, 60, 40, false));
  EXPECT_FALSE(f.conn().messages[kGeneral].loading);
  f.d.send(msg::MessagesScrolled{at_offset(0)});
  EXPECT_TRUE(f.sent().empty());
}

// While the user reads older messages the list must not follow new ones.
TEST(History, TheListFollowsNewMessagesOnlyAtItsEnd) {
  RoomFixture f;
  EXPECT_TRUE(app::follows_new_messages(f.entry(), kGeneral));
  f.d.send(msg::MessagesScrolled{at_offset(800)});
  EXPECT_FALSE(app::follows_new_messages(f.entry(), kGeneral));
  f.server(created(text(500, kGeneral, kBob, "new")));
  EXPECT_FALSE(app::follows_new_messages(f.entry(), kGeneral));
  f.d.send(msg::MessagesScrolled{at_offset(1498)});  // within a few pixels of the end
  EXPECT_TRUE(app::follows_new_messages(f.entry(), kGeneral));
  f.d.send(msg::MessagesScrolled{at_offset(300)});
  f.d.send(msg::OpenRoom{kGeneral});  // a room opens at its newest message
  EXPECT_TRUE(app::follows_new_messages(f.entry(), kGeneral));
}

// Every room has a message list of its own, and opening a room shows its
// newest message whatever the list shown before was scrolled to.
TEST(History, EachRoomsListIsItsOwnAndOpensAtItsNewestMessage) {
  EXPECT_NE(app::message_list_id(kChannel, kGeneral), app::message_list_id(kChannel, kRandom));
  EXPECT_NE(app::message_list_id(kChannel, kGeneral), app::message_list_id(kChannel + 1, kGeneral));
  RoomFixture f;
  auto scrolls_to_end = [&](std::int64_t room) {
    const auto effects = f.d.take_effects();
    for (const auto* a : flatten(effects))
      if (a->type == Type::ScrollToEnd) return a->text == app::message_list_id(kChannel, room);
    return false;
  };
  f.d.send(msg::MessagesScrolled{at_offset(300)});
  f.d.send(msg::OpenRoom{kRandom});
  EXPECT_TRUE(scrolls_to_end(kRandom));
  f.d.send(msg::OpenRoom{kGeneral});
  EXPECT_TRUE(scrolls_to_end(kGeneral)) << "back in a room read further up: its newest message";
  EXPECT_TRUE(app::follows_new_messages(f.entry(), kGeneral));
}

// The rows the text room lays out follow every change of the held messages:
// each matches a walk over the messages from the start.
TEST(History, RowsFollowEveryStoreEditAndDeletion) {
  const std::int64_t day = 86'400'000;
  auto walk = [](const app::RoomHistory& h) {
    std::vector<std::tuple<std::int64_t, bool, bool>> out;
    const protocol::Message* before = nullptr;
    for (const auto& [id, m] : h.messages) {
      const auto row = std::ranges::find(h.rows, id, &app::HistoryRow::id);
      const bool new_day = !before || row->day != std::ranges::find(h.rows, before->id, &app::HistoryRow::id)->day;
      const bool new_group =
          new_day || before->author_id != m.author_id || m.created_at - before->created_at >= 300000;
      out.emplace_back(id, new_day, new_group);
      before = &m;
    }
    return out;
  };
  auto rows = [](const app::RoomHistory& h) {
    std::vector<std::tuple<std::int64_t, bool, bool>> out;
    for (const auto& r : h.rows) out.emplace_back(r.id, r.new_day, r.new_group);
    return out;
  };
  auto at = [&](std::int64_t id, protocol::Uuid author, std::int64_t when) {
    auto m = text(id, kGeneral, author, "m");
    m.created_at = when;
    return m;
  };
  app::RoomHistory h;
  const std::int64_t t = 1700000000000;
  const std::vector<std::function<void()>> steps = {
      [&] { h.put(at(10, kBob, t)); },
      [&] { h.put(at(12, kBob, t + 60'000)); },
      [&] { h.put(at(11, kMe, t + 30'000)); },              // between: splits bob's run
      [&] { h.erase(11); },                                 // gone: bob's run joins again
      [&] { h.put(at(14, kBob, t + 60'000 + 300'000)); },   // five minutes later: a new group
      [&] { h.put(at(13, kBob, t + 90'000)); },             // fills the gap: one group again
      [&] { h.put(at(20, kBob, t + day)); },                // the next day
      [&] { h.put(at(5, kMe, t - day)); },                  // an older page
      [&] { h.put(at(12, kMe, t + 60'000)); },              // an edit that changes the author
      [&] { h.erase(5); },
      [&] { h.erase(99); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    ASSERT_EQ(rows(h), walk(h)) << "after step " << i;
  }
}

// A server that sends more than a room holds: the newest stay, with what is
// known of their signatures; older ones are known to exist, but no page older
// than the bound is asked for.
TEST(History, ARoomHoldsItsNewestMessages) {
  RoomFixture f;
  f.server(history_page(kGeneral, 1, 10, false));
  f.sent();
  for (std::int64_t id = 1; id <= 10; ++id) f.conn().proof_states[id] = app::ProofState::Unsigned;
  f.entry().editing = app::EditBox{1, "m", "m"};
  for (std::int64_t id = 11; id <= std::int64_t(app::kHeldMessages) + 5; ++id)
    f.server(created(text(id, kGeneral, kBob, "m")));
  const app::RoomHistory& h = f.conn().messages.at(kGeneral);
  ASSERT_EQ(h.messages.size(), app::kHeldMessages);
  ASSERT_EQ(h.rows.size(), app::kHeldMessages);
  EXPECT_EQ(h.messages.begin()->first, 6);
  EXPECT_EQ(h.rows.front().id, 6);
  EXPECT_TRUE(h.rows.front().new_day && h.rows.front().new_group) << "the oldest held opens the list";
  EXPECT_TRUE(h.has_more);
  EXPECT_FALSE(f.conn().proof_states.contains(5));
  EXPECT_TRUE(f.conn().proof_states.contains(6));
  EXPECT_FALSE(f.entry().editing) << "the edit box of a message no longer held closes";
  f.d.send(msg::MessagesScrolled{at_offset(0)});
  EXPECT_TRUE(history_requests(f.sent()).empty());
  // A page of older messages, asked for or not, keeps the newest too.
  f.server(history_page(kGeneral, 1, 5, false));
  EXPECT_EQ(h.messages.begin()->first, 6);
  EXPECT_TRUE(h.has_more);
}

TEST(Unread, CountsMessagesAndMentionsOfRoomsNotOnScreenAndTheTitleShowsMentions) {
  RoomFixture f;
  f.server(created(text(1, kRandom, kBob, "hello")));
  f.server(created(text(2, kRandom, kBob, "hey @ANA look")));
  f.server(created(text(3, kGeneral, kBob, "@ana on screen")));  // the open room, focused
  EXPECT_EQ(f.entry().unread[kRandom], (std::array<std::uint32_t, 2>{2, 1}));
  EXPECT_FALSE(f.entry().unread.contains(kGeneral));
  EXPECT_EQ(f.app().read_marks.marks[kChannel][kGeneral], 3u);
  EXPECT_EQ(app::unread_total(f.entry()), Totals(2, 1));
  EXPECT_EQ(f.app().title(), "(1) Lounge \u00b7 pilsar (driver-test)");

  // The open room counts while the window is not focused.
  f.d.send(msg::WindowUnfocused{});
  f.server(created(text(4, kGeneral, kBob, "while away")));
  EXPECT_EQ(f.entry().unread[kGeneral], (std::array<std::uint32_t, 2>{1, 0}));

  // Opening a room clears its counters and moves the mark to its newest id.
  f.d.send(msg::OpenRoom{kRandom});
  EXPECT_FALSE(f.entry().unread.contains(kRandom));
  EXPECT_EQ(f.app().read_marks.marks[kChannel][kRandom], 2u);
  EXPECT_EQ(f.app().title(), "Lounge \u00b7 pilsar (driver-test)");
}

TEST(Unread, RoomHeadsMarkNewRoomsReadAndFloorKnownOnesAtOne) {
  RoomFixture f;
  f.conn().rooms.push_back({30, protocol::RoomKind::Text, "news", 2});
  f.app().read_marks.marks[kChannel][kRandom] = 5;
  f.entry().unread[kRandom] = {3, 1};
  f.app().read_marks.dirty = false;
  f.server(SM::RoomHeads{{{30, 9}, {kRandom, 8}, {kRandom, 4}}});
  EXPECT_EQ(f.app().read_marks.marks[kChannel][30], 9u);
  EXPECT_TRUE(f.app().read_marks.dirty);
  EXPECT_FALSE(f.entry().unread.contains(30));
  EXPECT_EQ(f.entry().unread[kRandom], (std::array<std::uint32_t, 2>{3, 1}));  // already above 1
  EXPECT_EQ(f.entry().room_heads[kRandom], 8);

  f.entry().unread.erase(kRandom);
  f.server(SM::RoomHeads{{{kRandom, 6}}});
  EXPECT_EQ(f.entry().unread[kRandom], (std::array<std::uint32_t, 2>{1, 0}));
}

TEST(Unread, ReadMarksTakeTheServersNewestIdAndNeverMoveDown) {
  RoomFixture f;
  f.server(history_page(kRandom, 31, 10, false));  // held up to 40
  f.entry().room_heads[kRandom] = 42;
  app::mark_room_read(f.app(), f.entry(), kRandom);
  EXPECT_EQ(f.app().read_marks.marks[kChannel][kRandom], 42u);
  f.app().read_marks.marks[kChannel][kRandom] = 50;
  app::mark_room_read(f.app(), f.entry(), kRandom);
  EXPECT_EQ(f.app().read_marks.marks[kChannel][kRandom], 50u);
}

TEST(Unread, ReadMarksAreWrittenWhenTheWindowLosesFocusAndAtQuit) {
  RoomFixture f;
  const auto file = f.d.config_dir() / "read.json";
  f.server(created(text(12, kGeneral, kBob, "seen")));
  EXPECT_FALSE(std::filesystem::exists(file));
  f.d.send(msg::WindowUnfocused{});
  EXPECT_EQ(file_text(file), R"({"7":{"10":12}})");

  f.d.send(msg::WindowFocused{});
  f.d.send(msg::OpenRoom{kRandom});
  f.server(created(text(13, kRandom, kBob, "also seen")));
  f.d.send(msg::Quit{});
  EXPECT_NE(file_text(file).find(R"("11":13)"), std::string::npos) << file_text(file);
}

// Two messages within 1.5 s give one cue; a mention always gives one and
// restarts the 1.5 s.
TEST(Cues, NewMessageCueAtMostOnceEveryOneAndAHalfSecondsExceptMentions) {
  RoomFixture f;
  std::int64_t id = 1;
  auto other = [&](std::string body) { f.server(created(text(id++, kRandom, kBob, std::move(body)))); };
  const std::vector<std::tuple<std::chrono::milliseconds, std::string, std::size_t>> steps{
      {0ms, "first", 1},     {1000ms, "second", 0}, {499ms, "@ana look", 1},
      {1499ms, "quiet", 0},  {1ms, "again", 1},     {1500ms, "later", 1},
  };
  for (const auto& [wait, body, cues] : steps) {
    f.d.advance(wait);
    other(body);
    EXPECT_EQ(f.d.take_sounds().size(), cues) << body;
  }
  // Own messages and the room on screen give none.
  f.d.advance(5s);
  f.server(created(text(id++, kRandom, kMe, "mine")));
  f.server(created(text(id++, kGeneral, kBob, "on screen")));
  EXPECT_TRUE(f.d.take_sounds().empty());
}

TEST(Cues, NotificationsFollowTheLevelAndAMentionAsksForAttention) {
  struct Shown {
    std::string title, body, server;
  };
  for (const auto level : {store::NotificationLevel::Mentions, store::NotificationLevel::All,
                           store::NotificationLevel::Off}) {
    RoomFixture f;
    std::vector<Shown> shown;
    f.app().services.notify_desktop = [&](const std::string& t, const std::string& b, const std::string& s) {
      shown.push_back({t, b, s});
    };
    f.app().settings.notifications = level;
    f.server(created(text(1, kRandom, kBob, "plain")));  // focused: never
    f.d.send(msg::WindowUnfocused{});
    f.d.take_effects();
    f.server(created(text(2, kRandom, kBob, "plain")));
    f.server(created(text(3, kRandom, kBob, " \n ")));
    EXPECT_TRUE(f.d.take_effects().empty());
    f.server(created(text(4, kRandom, kBob, "@ana ping")));
    const auto effects = f.d.take_effects();
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].type, Type::Attention);

    if (level == store::NotificationLevel::Off) {
      EXPECT_TRUE(shown.empty());
    } else if (level == store::NotificationLevel::Mentions) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].body, "@ana ping");
    } else {
      ASSERT_EQ(shown.size(), 3u);
      EXPECT_EQ(shown[0].title, "\u2068Bob\u2069 in #\u2068random\u2069");
      EXPECT_EQ(shown[0].server, "Lounge");
      EXPECT_EQ(shown[1].body, "Sent an image");
    }
  }
}

TEST(Typing, NoticesArriveUnlessHiddenAndLeaveWithTheAuthorsMessage) {
  RoomFixture f;
  f.server(SM::Typing{kGeneral, kBob});
  EXPECT_EQ(f.entry().typing[kGeneral].count(kBob), 1u);
  f.server(created(text(1, kGeneral, kBob, "done")));
  EXPECT_FALSE(f.entry().typing.contains(kGeneral));
  f.app().settings.hide_typing = true;
  f.server(SM::Typing{kGeneral, kBob});
  EXPECT_TRUE(f.entry().typing.empty());
}

// Previews are started for the first https link of each message not yet
// cached; more than 500 cached previews are forgotten first.
TEST(LinkPreviews, StartOncePerLinkAndTheCacheEmptiesPastFiveHundred) {
  DriverOptions o;
  o.run_performs = false;  // the fetches are recorded, not made
  RoomFixture f({"typing"}, o);
  auto previews = [&] {
    std::size_t n = 0;
    for (const auto& a : f.d.take_effects()) n += a.type == Type::Perform;
    return n;
  };
  f.server(created(text(1, kRandom, kBob, "see http://a.test/x and https://b.test/y.")));
  EXPECT_EQ(previews(), 1u);
  ASSERT_TRUE(f.app().link_previews.contains("https://b.test/y"));
  f.server(created(text(2, kRandom, kBob, "again https://b.test/y")));
  f.server(created(text(3, kRandom, kBob, "only http://c.test")));
  EXPECT_EQ(previews(), 0u);

  for (int i = 0; f.app().link_previews.size() < 500; ++i) f.app().link_previews["https://x.test/" + std::to_string(i)];
  f.server(SM::MessageEdited{text(2, kRandom, kBob, "https://d.test")});
  EXPECT_EQ(f.app().link_previews.size(), 501u);  // 500 are kept
  EXPECT_EQ(previews(), 1u);
  f.server(history_page(kGeneral, 50, 2, false));  // bodies without links still empty the cache
  EXPECT_TRUE(f.app().link_previews.empty());

  f.app().settings.hide_link_previews = true;
  f.server(created(text(4, kRandom, kBob, "https://e.test")));
  EXPECT_EQ(previews(), 0u);
  f.d.send(msg::ShowLinkPreviewsToggled{true});
  f.server(SM::History{kGeneral, {text(60, kGeneral, kBob, "https://f.test")}, false});
  EXPECT_EQ(previews(), 1u);
}

TEST(Rooms, MovingARoomRenumbersOnlyItsKind) {
  RoomFixture f;
  f.conn().rooms.push_back({30, protocol::RoomKind::Text, "news", 2});
  auto moves = [&] {
    std::vector<std::pair<std::int64_t, std::int32_t>> out;
    for (auto& m : f.sent())
      if (auto* mv = m.get_if<protocol::client_message::MoveRoom>()) out.emplace_back(mv->room_id, mv->position);
    return out;
  };
  f.d.send(msg::EditRoom{kGeneral});
  f.d.send(msg::MoveRoom{-1});
  EXPECT_TRUE(moves().empty());
  f.d.send(msg::EditRoom{kRandom});
  f.d.send(msg::MoveRoom{-1});
  EXPECT_EQ(moves(), (std::vector<std::pair<std::int64_t, std::int32_t>>{{kRandom, 0}, {kGeneral, 1}}));
  f.d.send(msg::EditRoom{kVoice});
  f.d.send(msg::MoveRoom{1});
  EXPECT_TRUE(moves().empty());
}

TEST(Rooms, CreateRenameAndDeleteSendOnlyMeaningfulRequests) {
  RoomFixture f;
  f.d.send(msg::OpenNewRoom{protocol::RoomKind::Text});
  f.d.send(msg::NewRoomNameChanged{"   "});
  f.d.send(msg::CreateRoom{});
  EXPECT_FALSE(f.entry().new_room);
  f.d.send(msg::OpenNewRoom{protocol::RoomKind::Voice});
  f.d.send(msg::NewRoomNameChanged{" den "});
  f.d.send(msg::CreateRoom{});
  f.d.send(msg::EditRoom{kGeneral});
  f.d.send(msg::RoomNameChanged{" general "});
  f.d.send(msg::SaveRoom{});
  EXPECT_FALSE(f.entry().room_editor);
  f.d.send(msg::EditRoom{kGeneral});
  f.d.send(msg::RoomNameChanged{" lobby "});
  f.d.send(msg::SaveRoom{});
  f.d.send(msg::DeleteRoom{});  // editor already closed
  f.d.send(msg::EditRoom{kRandom});
  f.d.send(msg::DeleteRoom{});
  const std::vector<CM> expected{protocol::client_message::CreateRoom{protocol::RoomKind::Voice, " den "},
                                 protocol::client_message::RenameRoom{kGeneral, "lobby"},
                                 protocol::client_message::DeleteRoom{kRandom}};
  EXPECT_EQ(f.sent(), expected);
}

// A channel that drops keeps its rooms on screen, and a form opened before
// the drop can still be saved: it stays open with what was typed and says
// why nothing happened.
TEST(Rooms, WhatIsTypedStaysWhenTheChannelDrops) {
  struct Case {
    const char* what;
    std::function<void(RoomFixture&)> open;
    app::Message save;
    std::function<std::optional<std::string>(RoomFixture&)> typed;
  };
  const Case cases[] = {
      {"a new room",
       [](RoomFixture& f) {
         f.d.send(msg::OpenNewRoom{protocol::RoomKind::Text});
         f.d.send(msg::NewRoomNameChanged{"news"});
       },
       msg::CreateRoom{},
       [](RoomFixture& f) { return f.entry().new_room ? std::optional(f.entry().new_room->name) : std::nullopt; }},
      {"a room's new name",
       [](RoomFixture& f) {
         f.d.send(msg::EditRoom{kRandom});
         f.d.send(msg::RoomNameChanged{"offtopic"});
       },
       msg::SaveRoom{},
       [](RoomFixture& f) { return f.entry().room_editor ? std::optional(f.entry().room_editor->name) : std::nullopt; }},
      {"an edit",
       [](RoomFixture& f) {
         f.d.send(msg::StartEdit{1});
         f.d.send(msg::EditTextChanged{"mine, mended"});
       },
       msg::SaveEdit{},
       [](RoomFixture& f) { return f.entry().editing ? std::optional(f.entry().editing->text) : std::nullopt; }},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine")}, false});
    c.open(f);
    const auto typed = c.typed(f);
    ASSERT_TRUE(typed) << c.what;
    f.d.send(msg::ChannelEvent{kChannel, net::NetEvent{net::NetEvent::Retrying{2s}}, f.entry().generation});
    ASSERT_FALSE(f.entry().connected()) << c.what;
    f.sent();
    f.d.send(c.save);
    EXPECT_EQ(c.typed(f), typed) << c.what;
    EXPECT_EQ(f.app().notice.text, "This channel is not connected right now") << c.what;
    EXPECT_TRUE(f.sent().empty()) << c.what;
  }
}

// The room editor draws only in place of its room, and only for those who may
// manage rooms: without either it drew nothing, yet kept Tab and paste from
// the composer.
TEST(Rooms, TheRoomEditorClosesWhenItCanNoLongerShow) {
  using protocol::Permissions;
  const protocol::Room general{kGeneral, protocol::RoomKind::Text, "general", 0};
  const protocol::Room random{kRandom, protocol::RoomKind::Text, "random", 1};
  struct Case {
    const char* what;
    std::function<void(RoomFixture&)> change;
    bool stays;
  };
  const Case cases[] = {
      {"the right taken away", [](RoomFixture& f) { f.server(SM::YourPermissions{Permissions{}}); }, false},
      {"other rights changed", [](RoomFixture& f) { f.server(SM::YourPermissions{Permissions::MANAGE_ROOMS}); }, true},
      {"a reconnection without the room", [&](RoomFixture& f) { f.reconnect({general}, Permissions::MANAGE_ROOMS); },
       false},
      {"a reconnection without the right", [&](RoomFixture& f) { f.reconnect({general, random}); }, false},
      {"a reconnection with both", [&](RoomFixture& f) { f.reconnect({general, random}, Permissions::MANAGE_ROOMS); },
       true},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    f.conn().permissions = Permissions::MANAGE_ROOMS;
    f.d.send(msg::EditRoom{kRandom});
    ASSERT_TRUE(f.entry().room_editor);
    c.change(f);
    EXPECT_EQ(f.entry().room_editor.has_value(), c.stays) << c.what;
    if (c.stays) continue;
    f.d.send(msg::ComposerChanged{"@bo"});
    ui::KeyEvent tab;
    tab.key = ui::Key::Tab;
    f.d.send(msg::KeyPressed{tab});
    EXPECT_EQ(f.entry().composer, "@bob ") << c.what << ": Tab completes the name";
  }
}

}  // namespace
}  // namespace pilsar::test
