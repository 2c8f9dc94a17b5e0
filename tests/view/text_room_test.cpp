// The text room: grouping of messages under authors and days, the message
// body (markup, edited mark, dimmed pending text, signature badges), the hover
// menu, the composer's typing line, link safety, and a long room that builds
// only what is on screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "fixture.hpp"
#include "markup/markup.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::test {
namespace {

// The channel the fixture adds and the one text room it selects; tests that need a second room use
// other ids (kRoom + 1, 2).
constexpr std::uint64_t kChannel = 7;
constexpr std::int64_t kRoom = 1;

// Unix milliseconds of a local date and time.
std::int64_t local_ms(int year, int month, int day, int hour, int minute) {
  // A zeroed tm with tm_isdst = -1 lets mktime choose daylight saving from the local zone, so the
  // result is local wall time in the zone the tests run in; mktime gives seconds, hence the *
  // 1000.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return std::int64_t(std::mktime(&t)) * 1000;
}

// Signs in, adds channel kChannel with Ana as the viewer, and selects a single "general" text
// room, so the room view can be rebuilt and inspected after each change to the connection state.
struct RoomFixture : ViewFixture {
  app::ChannelEntry* entry = nullptr;

  RoomFixture() {
    sign_in();
    entry = &add_channel(kChannel);
    auto& c = *entry->connection;
    // Ana is "you": messages by kAna count as own in the hover-menu and pending-send tests.
    c.you = c.members.at(kAna);
    c.rooms.push_back(protocol::Room{.id = kRoom, .kind = protocol::RoomKind::Text, .name = "general"});
    entry->selected_room = kRoom;
    c.messages[kRoom].requested = true;
    // With has_more set, the list head does not show the start-of-room text;
    // UnknownAuthorAndListHeads clears it to get that text.
    c.messages[kRoom].has_more = true;
    app().view_channel = kChannel;
    // Dates are shown against a fixed today.
    app().services.wall_now = [] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(local_ms(2025, 3, 20, 12, 0)));
    };
    show_room();
  }
  app::ChannelConnection& conn() { return *entry->connection; }
  // Replaces the harness's view function; tests call it after changing state so the next frame
  // reflects it, and count_text and any_text_contains call it themselves.
  void show_room() {
    harness.view([this] { return view::view_text_room(app(), *entry, *entry->connection); });
  }
  // Returns the copy stored by put, looked up by id, so a caller editing the result edits what the
  // view reads.
  protocol::Message& add(std::int64_t id, const app::Uuid& author, std::int64_t at, std::string body) {
    protocol::Message m;
    m.id = id;
    m.room_id = kRoom;
    m.author_id = author;
    m.created_at = at;
    m.body = std::move(body);
    conn().messages[kRoom].put(m);
    return conn().messages[kRoom].messages.at(id);
  }
  // Exact matches only: "Bo" counts author headers, not bodies such as "m1" or longer names
  // containing it.
  std::size_t count_text(std::string_view t) {
    show_room();
    harness.frame();
    auto all = harness.texts();
    return std::size_t(std::count(all.begin(), all.end(), std::string(t)));
  }
  // A substring match, for texts such as "This is the start of #" that run on into the room name.
  bool any_text_contains(std::string_view t) {
    show_room();
    harness.frame();
    for (const auto& s : harness.texts())
      if (s.find(t) != std::string::npos) return true;
    return false;
  }
};

// A new header starts on a new author, on a same-author gap of 300000 ms or more, or on a new
// local day. The chain case shows the gap runs from the previous message: 4-minute steps stay
// under one header across 12 minutes. A message dated before its predecessor continues the group;
// across midnight two minutes apart gives two headers and two separators.
TEST(TextRoom, GroupsMessagesByAuthorGapAndDay) {
  const std::int64_t base = local_ms(2025, 3, 18, 10, 0);
  const std::int64_t midnight = local_ms(2025, 3, 19, 0, 0);
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::int64_t>> messages;  // by Bo?, created at
    std::size_t headers, separators;
  };
  const std::vector<Case> cases = {
      {"just under five minutes", {{true, base}, {true, base + 299999}}, 1, 1},
      {"exactly five minutes", {{true, base}, {true, base + 300000}}, 2, 1},
      {"a chain of short gaps", {{true, base}, {true, base + 240000}, {true, base + 480000}, {true, base + 720000}}, 1, 1},
      {"another author between", {{true, base}, {false, base + 1000}, {true, base + 2000}}, 3, 1},
      {"an earlier date continues", {{true, base}, {true, base - 60000}}, 1, 1},
      {"across local midnight", {{true, midnight - 60000}, {true, midnight + 60000}}, 2, 2},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    std::int64_t id = 1;
    for (auto [bo, at] : c.messages) {
      f.add(id, bo ? kBo : kAna, at, "m" + std::to_string(id));
      ++id;
    }
    EXPECT_EQ(f.count_text("Bo") + f.count_text("Ana"), c.headers) << c.name;
    std::size_t seps = 0;
    // Summing over every label the view might choose counts separators whatever wording it uses;
    // the midnight case, for example, gives "Mar 18, 2025" and "Yesterday".
    for (const char* label : {"Mar 18, 2025", "Mar 19, 2025", "Mar 17, 2025", "Yesterday", "Today"})
      seps += f.count_text(label);
    EXPECT_EQ(seps, c.separators) << c.name;
  }
}

// Against the pinned today, Mar 19 is "Yesterday" and older days show month, day and year without
// a leading zero; with UI_LANGUAGE 1 the date reads day/month/year and yesterday "Ayer".
TEST(TextRoom, DaySeparatorsNameTodayAndYesterday) {
  RoomFixture f;
  f.add(1, kBo, local_ms(2025, 3, 2, 9, 0), "old");
  f.add(2, kBo, local_ms(2025, 3, 19, 9, 0), "yesterday");
  f.add(3, kBo, local_ms(2025, 3, 20, 9, 0), "today");
  EXPECT_EQ(f.count_text("Mar 2, 2025"), 1u);
  EXPECT_EQ(f.count_text("Yesterday"), 1u);
  EXPECT_EQ(f.count_text("Today"), 1u);
  UI_LANGUAGE = 1;
  EXPECT_EQ(f.count_text("02/03/2025"), 1u);
  EXPECT_EQ(f.count_text("Ayer"), 1u);
}

// With no more history the head reads "This is the start of #…"; while loading, the loading text
// replaces it. An author id absent from the members list is shown as "someone who left".
TEST(TextRoom, UnknownAuthorAndListHeads) {
  RoomFixture f;
  f.conn().messages[kRoom].has_more = false;
  EXPECT_TRUE(f.any_text_contains("This is the start of #"));
  f.conn().messages[kRoom].loading = true;
  EXPECT_TRUE(f.any_text_contains("Loading messages…"));
  EXPECT_FALSE(f.any_text_contains("This is the start of #"));
  f.add(1, *app::Uuid::parse("11111111-2222-4333-8444-555555555555"), local_ms(2025, 3, 20, 9, 0), "hello");
  EXPECT_EQ(f.count_text("someone who left"), 1u);
}

// With no room selected the view asks for one instead of showing a list.
TEST(TextRoom, NoRoomSelectedAsksForOne) {
  RoomFixture f;
  f.entry->selected_room.reset();
  EXPECT_EQ(f.count_text("Create a text room to get started"), 1u);
}

// The body of one message, built on its own.
struct Body {
  RoomFixture f;
  // Calls view_message_body directly for kChannel, passing "alice" as the last argument; the
  // defaults give a sent, unedited message with no proof state and no attachments.
  ui::Element build(std::string_view text, bool edited = false, bool pending = false,
                std::optional<app::ProofState> check = std::nullopt,
                std::vector<protocol::Attachment> attachments = {}) {
    return view::view_message_body(f.app(), kChannel, text, edited, attachments, pending, check, "alice");
  }
};

// Depth-first, parent before children: the first Text or RichText node in the tree, or nullptr.
const ui::Node* first_text(const ui::Node& n) {
  if (n.kind == ui::Kind::Text || n.kind == ui::Kind::RichText) return &n;
  for (const auto& c : n.children)
    if (auto* t = first_text(c.node())) return t;
  return nullptr;
}

// Plain words stay a single Text node. "hi @Alice!" splits into spans with the mention as
// spans[1]: it matches "alice" despite the case and gets a padded, rounded accent box. "@alicia"
// is tinted accent with no box. Inline code gets a 1 px bordered box and size 13.
TEST(MessageBody, PlainTextMarkupAndMentions) {
  Body b;
  const auto& p = b.f.app().palette;
  auto plain = b.build("just words");
  ASSERT_TRUE(first_text(plain.node()));
  EXPECT_EQ(first_text(plain.node())->kind, ui::Kind::Text);

  auto own = b.build("hi @Alice!");
  const ui::Node* rich = first_text(own.node());
  ASSERT_EQ(rich->kind, ui::Kind::RichText);
  ASSERT_LE(rich->spans.size(), 3u);
  const ui::Span& mention = rich->spans[1];
  EXPECT_EQ(mention.text, "@Alice");
  ASSERT_TRUE(mention.box);
  EXPECT_EQ(mention.box->pad_x, 2);
  EXPECT_EQ(mention.box->radius, 4);
  EXPECT_EQ(mention.color, p.accent);

  auto other = b.build("hi @alicia");
  const ui::Span& m2 = first_text(other.node())->spans[1];
  EXPECT_FALSE(m2.box);
  EXPECT_EQ(m2.color, p.accent);

  auto code = b.build("run `make` now");
  const ui::Span& c = first_text(code.node())->spans[1];
  ASSERT_TRUE(c.box);
  EXPECT_EQ(c.box->border_width, 1);
  EXPECT_EQ(c.box->border_color, p.border);
  EXPECT_EQ(c.box->pad_x, 3);
  EXPECT_EQ(c.size, 13);
}

// The edited mark is a trailing size-11 span. Pending text takes text_faint, while sent text
// leaves its colour unset. With an empty text and one image, the body holds one child: no text row
// and no edited mark.
TEST(MessageBody, EditedMarkPendingDimAndImagesOnly) {
  Body b;
  const auto& p = b.f.app().palette;
  auto edited = b.build("fixed it", true);
  const ui::Node* t = first_text(edited.node());
  ASSERT_EQ(t->kind, ui::Kind::RichText);
  EXPECT_EQ(t->spans.back().text, " (edited)");
  EXPECT_EQ(t->spans.back().size, 11);

  auto pending = b.build("on its way", false, true);
  EXPECT_EQ(first_text(pending.node())->color, p.text_faint);
  auto sent = b.build("on its way");
  EXPECT_FALSE(first_text(sent.node())->color);

  protocol::Attachment a;
  a.id = "img1";
  auto images_only = b.build("", true, false, std::nullopt, {a});
  EXPECT_EQ(images_only.node().children.size(), 1u) << "the images alone: no text row, no edited mark";
}

// Linked spans carry an OpenLink message in std::any; the trailing "." is left out of the first
// URL. is_openable_link accepts only lowercase http or https with a host. It refuses other
// schemes, bidirectional control characters, control bytes, an invalid 0xff byte and an uppercase
// scheme, but accepts a non-ASCII letter such as é.
TEST(MessageBody, LinksAreClickableOnlyWhenPlainWebAddresses) {
  Body b;
  auto body = b.build("see https://example.org/a. and http://x.test/");
  const ui::Node* t = first_text(body.node());
  std::vector<std::string> links;
  for (const auto& s : t->spans)
    if (s.link) links.push_back(std::any_cast<app::Message>(*s.link).as<app::msg::OpenLink>()->url);
  EXPECT_EQ(links, (std::vector<std::string>{"https://example.org/a", "http://x.test/"}));

  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://example.org/a", true},     {"http://example.org", true},
      {"javascript:alert(1)", false},      {"file:///etc/passwd", false},
      {"https://", false},                 {"https:///path", false},
      {"https://a.test/\u202Egpj.exe", false}, {"https://a.test/\u2066x", false},
      {"https://a.test/\x01", false},      {"https://a.test/\xff", false},
      {"HTTPS://a.test", false},           {"https://a.test/caf\u00e9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(markup::is_openable_link(c.url), c.ok) << c.url;

  // The core refuses what the view would never offer, whoever sends it.
  AppDriver d;
  // AppDriver sends straight to the core, with no view involved. Of these three, only the plain
  // https link is opened; the bidi one and ftp are dropped.
  d.send(app::msg::OpenLink{"https://a.test/\u202Egpj.exe"});
  d.send(app::msg::OpenLink{"ftp://a.test/x"});
  d.send(app::msg::OpenLink{"https://a.test/ok"});
  EXPECT_EQ(d.take_opened(), std::vector<std::string>{"https://a.test/ok"});
}

// Badges appear only when the connection lists "signed-messages": Unsigned shows "unsigned" and
// Invalid shows "Changed outside pilsar". Without the feature neither text is shown.
TEST(TextRoom, SignatureBadgeOnlyOnSignedMessageServers) {
  for (bool feature : {false, true}) {
    RoomFixture f;
    if (feature) f.conn().features.push_back("signed-messages");
    f.add(1, kBo, local_ms(2025, 3, 20, 9, 0), "old one");
    f.add(2, kBo, local_ms(2025, 3, 20, 9, 1), "tampered");
    f.add(3, kBo, local_ms(2025, 3, 20, 9, 2), "fine");
    f.conn().proof_states[1] = app::ProofState::Unsigned;
    f.conn().proof_states[2] = app::ProofState::Invalid;
    f.conn().proof_states[3] = app::ProofState::Verified;
    EXPECT_EQ(f.count_text("unsigned"), feature ? 1u : 0u);
    EXPECT_EQ(f.count_text("Changed outside pilsar"), feature ? 1u : 0u);
  }
  Body b;
  // A pending message with an Invalid state still builds just its text row.
  auto pending = b.build("x", false, true, app::ProofState::Invalid);
  EXPECT_EQ(pending.node().children.size(), 1u) << "a pending message has no badge";
}

// Pending sends for the selected room come after the stored messages, and those for other rooms
// are not shown. Following Ana's own message, the pending send adds no second "Ana" header.
TEST(TextRoom, PendingSendsAreListedAfterTheRoom) {
  RoomFixture f;
  f.add(1, kAna, local_ms(2025, 3, 20, 9, 0), "sent");
  f.conn().pending_sends.push_back(app::PendingSend{kRoom, "still going", {}, 1});
  f.conn().pending_sends.push_back(app::PendingSend{kRoom + 1, "other room", {}, 2});
  // The comma operator rebuilds the view and draws a frame before the texts are read.
  auto texts = (f.show_room(), f.harness.frame(), f.harness.texts());
  auto sent = std::find(texts.begin(), texts.end(), "sent");
  auto going = std::find(texts.begin(), texts.end(), "still going");
  ASSERT_NE(going, texts.end());
  EXPECT_LT(sent, going);
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "other room"), texts.end());
  EXPECT_EQ(f.count_text("Ana"), 1u) << "a pending send gets no header of its own";
}

// Hovering a message shows its menu; its buttons send the message's actions.
TEST(TextRoom, HoverMenuFollowsOwnershipAndPermission) {
  // Own messages offer edit and delete, others' offer report, and MANAGE_MESSAGES adds delete to
  // others'. With commands reset, as when disconnected, no button sends anything.
  struct Case {
    bool own, manage, connected;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {true, false, true, {"StartEdit", "DeleteMessagePrompt"}},
      {false, false, true, {"ReportMessage"}},
      {false, true, true, {"ReportMessage", "DeleteMessagePrompt"}},
      {true, true, false, {}},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    if (c.manage) f.conn().permissions = protocol::Permissions::MANAGE_MESSAGES;
    if (!c.connected) f.entry->commands.reset();
    f.add(5, c.own ? kAna : kBo, local_ms(2025, 3, 20, 9, 0), "hover me");
    f.show_room();
    f.harness.frame();
    auto at = f.harness.find_text("hover me");
    ASSERT_TRUE(at);
    f.harness.move(at->x + 2, at->y + at->h / 2);
    f.harness.frame();
    std::vector<std::string> sent;
    for (const ui::Rect& r : f.harness.find_kind(ui::Kind::Button)) {
      // Only buttons within 4 px of the message's row belong to its hover menu.
      if (r.y > at->bottom() + 4 || r.bottom() < at->y - 4) continue;
      // The pointer goes back over the message before each click so its menu is still shown.
      f.harness.move(at->x + 2, at->y + at->h / 2);
      f.harness.click(r.x + r.w / 2, r.y + r.h / 2);
      for (auto& m : f.take()) sent.emplace_back(app::message_name(m));
    }
    EXPECT_EQ(sent, c.sent) << "own " << c.own << " manage " << c.manage << " connected " << c.connected;
  }
}

// An edit box for message 5 hides the delete prompt even though delete_prompt still names 5.
TEST(TextRoom, EditBoxWinsOverDeletePrompt) {
  RoomFixture f;
  f.add(5, kAna, local_ms(2025, 3, 20, 9, 0), "first words");
  f.entry->delete_prompt = 5;
  EXPECT_EQ(f.count_text("Delete this message?"), 1u);
  f.entry->editing = app::EditBox{5, "second words"};
  EXPECT_EQ(f.count_text("Delete this message?"), 0u);
  EXPECT_TRUE(f.harness.find_id("message-edit"));
  EXPECT_EQ(f.count_text("Enter saves · Esc cancels"), 1u);
}

TEST(TextRoom, LongRoomBuildsOnlyTheRowsOnScreen) {
  RoomFixture f;
  const std::int64_t base = local_ms(2025, 3, 20, 8, 0);
  // Authors follow i % 3: a nonzero remainder is Bo, so every third message is Ana's; messages are
  // 1 s apart.
  for (std::int64_t i = 1; i <= 5000; ++i) f.add(i, i % 3 ? kBo : kAna, base + i * 1000, "message " + std::to_string(i));
  f.show_room();
  f.harness.frame();
  auto texts = f.harness.texts();
  auto shown = std::count_if(texts.begin(), texts.end(), [](const std::string& s) { return s.starts_with("message "); });
  // Between 6 and 119 message rows are built out of 5000, and the newest is among them.
  EXPECT_GT(shown, 5);
  EXPECT_LT(shown, 120);
  EXPECT_TRUE(f.harness.find_text("message 5000")) << "the list opens at its newest message";
  f.harness.save_png(screenshot_path("text-room-long.png"));
}

// Each room has a list of its own: reading older messages in one room leaves
// the next room opened at its newest message.
TEST(TextRoom, AnotherRoomOpensAtItsNewestMessage) {
  // Room 2 gets copies of general's messages with ids shifted by 1000. Scrolling general up by 30
  // hides "general 200", yet switching rooms shows "news 200" with its bottom inside the 720 px
  // window.
  RoomFixture f;
  constexpr std::int64_t kOther = 2;
  f.conn().rooms.push_back(protocol::Room{.id = kOther, .kind = protocol::RoomKind::Text, .name = "news"});
  const std::int64_t base = local_ms(2025, 3, 20, 8, 0);
  for (std::int64_t i = 1; i <= 200; ++i) {
    f.add(i, kBo, base + i * 1000, "general " + std::to_string(i));
    protocol::Message m = f.conn().messages[kRoom].messages.at(i);
    m.id += 1000;
    m.room_id = kOther;
    m.body = "news " + std::to_string(i);
    f.conn().messages[kOther].put(m);
  }
  f.show_room();
  f.harness.frame();
  ASSERT_TRUE(f.harness.find_text("general 200"));
  f.harness.wheel(640, 300, 30);
  f.harness.frame();
  EXPECT_FALSE(f.harness.find_text("general 200")) << "read further up";

  f.entry->selected_room = kOther;
  f.show_room();
  f.harness.frame();
  const auto newest = f.harness.find_text("news 200");
  ASSERT_TRUE(newest) << "the other room opens at its end";
  EXPECT_LT(newest->y + newest->h, 720);
}

TEST(TypingLine, NamesCountsAndDots) {
  struct Case {
    std::vector<app::Uuid> users;
    std::uint8_t tick;
    std::string want;
  };
  const app::Uuid zoe = *app::Uuid::parse("0a1b2c3d-0000-4000-8000-000000000003");
  const app::Uuid adam = *app::Uuid::parse("0a1b2c3d-0000-4000-8000-000000000004");
  const app::Uuid stranger = *app::Uuid::parse("0a1b2c3d-0000-4000-8000-000000000009");
  // Names are wrapped in U+2068/U+2069 isolates.
  auto iso = [](std::string s) { return "\u2068" + s + "\u2069"; };
  // Ana, the viewer, is left out, so her typing gives "". Dots follow the tick: 0 gives none, 1
  // one, 3 three, 6 two. Two names are ordered "adam" before "Zoe", an unknown member shows as
  // "?", and five others give "Several people are typing".
  const std::vector<Case> cases = {
      {{kAna}, 0, ""},
      {{kBo}, 6, iso("Bo") + " is typing.."},
      {{zoe, adam}, 0, iso("adam") + " and " + iso("Zoe") + " are typing"},
      {{stranger}, 3, iso("?") + " is typing..."},
      {{kBo, zoe, adam, stranger, app::Uuid{}}, 1, "Several people are typing."},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    auto add_member = [&](const app::Uuid& id, const char* name) {
      protocol::Member m;
      m.user_id = id;
      m.username = name;
      m.display_name = name;
      f.conn().members.upsert(m);
    };
    add_member(zoe, "Zoe");
    add_member(adam, "adam");
    // Typing is kept per room and per user; the Instant value is left default.
    for (const auto& u : c.users) f.entry->typing[kRoom][u] = app::Instant{};
    f.app().typing_tick = c.tick;
    EXPECT_EQ(view::typing_text(f.app(), *f.entry, f.conn()), c.want);
  }
}

// The placeholder isolates the room name. The attach button, 20 px left of the composer field,
// sends exactly one PickImages until four images are pending or the channel has no commands.
// Offline shows "Reconnecting…", which a Failed status removes.
TEST(Composer, AttachButtonAndReadOnlyWhenOffline) {
  RoomFixture f;
  f.conn().features = {"attachments", "typing"};
  f.conn().max_upload_bytes = 1 << 20;
  f.conn().permissions = protocol::Permissions::ATTACH_FILES;
  f.show_room();
  f.harness.frame();
  EXPECT_TRUE(f.harness.find_text("Message #\u2068general\u2069"));
  auto attach_sends = [&] {
    f.show_room();
    f.harness.frame();
    auto field = f.harness.find_id("composer");
    EXPECT_TRUE(field);
    f.harness.click(field->x - 20, field->y + field->h / 2);
    auto sent = f.take();
    return sent.size() == 1 && sent[0].is<app::msg::PickImages>();
  };
  EXPECT_TRUE(attach_sends());
  for (int i = 0; i < 4; ++i) f.entry->attachments.push_back(app::PendingAttachment{.id = std::uint64_t(i + 1)});
  EXPECT_FALSE(attach_sends()) << "four pending images";
  f.entry->attachments.clear();
  f.entry->commands.reset();
  EXPECT_FALSE(attach_sends()) << "offline";
  EXPECT_EQ(f.count_text("Reconnecting…"), 1u);
  // Banned or refused for good: the banner says so, nothing claims to reconnect.
  f.entry->status.value = app::ChannelStatus::Failed{};
  f.show_room();
  EXPECT_EQ(f.count_text("Reconnecting…"), 0u);
}

}  // namespace
}  // namespace pilsar::test
