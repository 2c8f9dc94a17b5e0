// The composer: typing notices, mentions, sending, signatures and the texts
// that set outside names inside sentences.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "i18n/i18n.hpp"
#include "local/temp_dir.hpp"
#include "room_fixture.hpp"

namespace pilsar::test {
namespace {

using namespace std::chrono_literals;
using Type = ui::Task::Type;
namespace cm = protocol::client_message;

// Whether the notice shown, or one waiting its turn, holds the text.
bool told(RoomFixture& f, std::string_view part) {
  const auto& n = f.app().notice;
  if (n.text && n.text->find(part) != std::string::npos) return true;
  return std::ranges::any_of(n.waiting, [&](const app::NoticeText& w) { return w.text.find(part) != std::string::npos; });
}

std::size_t typing_notices(RoomFixture& f) {
  std::size_t n = 0;
  for (auto& m : f.sent()) n += m.is<cm::Typing>();
  return n;
}

TEST(Typing, ANoticeAtMostOnceEveryThreeSecondsPerRoom) {
  RoomFixture f;
  f.d.send(msg::ComposerChanged{"h"});
  EXPECT_EQ(typing_notices(f), 1u);
  f.d.advance(2900ms);
  f.d.send(msg::ComposerChanged{"he"});
  EXPECT_EQ(typing_notices(f), 0u);
  f.d.advance(100ms);
  f.d.send(msg::ComposerChanged{"hel"});
  EXPECT_EQ(typing_notices(f), 1u);
  // Another room is told at once.
  f.d.send(msg::OpenRoom{kRandom});
  f.sent();
  f.d.send(msg::ComposerChanged{"hell"});
  EXPECT_EQ(typing_notices(f), 1u);
  // After a send the next keystroke is told at once too.
  f.d.send(msg::SendMessage{});
  f.d.send(msg::ComposerChanged{"x"});
  EXPECT_EQ(typing_notices(f), 1u);
}

TEST(Typing, NoNoticeForBlankTextHiddenIndicatorsVoiceRoomsOrServersWithoutTheFeature) {
  {
    RoomFixture f;
    f.d.send(msg::ComposerChanged{" \n\t\u00a0"});
    f.app().settings.hide_typing = true;
    f.d.send(msg::ComposerChanged{"hi"});
    f.app().settings.hide_typing = false;
    f.entry().selected_room = kVoice;
    f.d.send(msg::ComposerChanged{"hi"});
    EXPECT_EQ(typing_notices(f), 0u);
  }
  RoomFixture f(std::vector<std::string>{});
  f.d.send(msg::ComposerChanged{"hi"});
  EXPECT_EQ(typing_notices(f), 0u);
}

TEST(Mentions, SuggestionsPutOnlineMembersFirstAndSkipTheUser) {
  RoomFixture f;
  auto& members = f.conn().members;
  members.upsert(member(3, "bobby", "Robert", true));
  members.upsert(member(4, "boa", "Snake", false));
  members.upsert(member(5, "zed", "Bo Diddley", false));
  members.upsert(member(6, "anabel", "Anabel", true));
  members.upsert(member(2, "bob", "Bob", false));
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"hi @bo", {"bobby", "boa", "bob", "zed"}},  // online first, then by user name
      {"hi @BO", {"bobby", "boa", "bob", "zed"}},
      {"@rob", {"bobby"}},                         // by display name
      {"@ana", {"anabel"}},                        // never the user
      {"@anabel", {}},                             // already complete
      {"no mention", {}},
      {"@", {"anabel", "bobby", "boa", "bob", "zed"}},
  };
  for (const auto& [composer, expected] : cases) {
    std::vector<std::string> got;
    for (const auto* m : app::mention_suggestions(f.conn(), composer)) got.push_back(m->username);
    EXPECT_EQ(got, expected) << composer;
  }
  f.entry().composer = "ping @bo";
  EXPECT_EQ(app::first_mention_suggestion(f.app(), f.entry()), "bobby");
}

TEST(Mentions, ChoosingANameCompletesTheWordBeingTyped) {
  RoomFixture f;
  f.d.send(msg::ComposerChanged{"hi @bo"});
  f.d.send(msg::MentionChosen{"bob"});
  EXPECT_EQ(f.entry().composer, "hi @bob ");
  f.d.send(msg::ComposerChanged{"plain text"});
  f.d.take_effects();
  f.d.send(msg::MentionChosen{"bob"});
  EXPECT_EQ(f.entry().composer, "plain text");
  const auto effects = f.d.take_effects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0].type, Type::Focus);
  EXPECT_EQ(effects[0].text, "composer");
}

TEST(Sending, UnsignedMessagesGoOutWithConsecutiveNoncesAndStayPendingUntilEchoed) {
  RoomFixture f;
  f.d.send(msg::ComposerChanged{"  hello  "});
  f.sent();
  f.d.send(msg::SendMessage{});
  auto out = f.sent();
  f.d.send(msg::ComposerChanged{"again"});
  EXPECT_TRUE(f.sent()[0].is<cm::Typing>());  // told at once after a send
  f.d.send(msg::SendMessage{});
  for (auto& m : f.sent()) out.push_back(std::move(m));
  const std::vector<CM> expected{cm::SendMessage{kGeneral, "hello", 1, {}}, cm::SendMessage{kGeneral, "again", 2, {}}};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(f.entry().composer, "");
  ASSERT_EQ(f.conn().pending_sends.size(), 2u);
  f.server(created(text(40, kGeneral, kMe, "hello"), 1));
  ASSERT_EQ(f.conn().pending_sends.size(), 1u);
  EXPECT_EQ(f.conn().pending_sends[0].nonce, 2u);

  // Blank text with no image sends nothing and keeps the text.
  f.d.send(msg::ComposerChanged{"   "});
  f.sent();
  f.d.send(msg::SendMessage{});
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(f.entry().composer, "   ");
}

// A closed queue used to clear the composer and show the message as pending
// although it never left: the text must stay and the user must be told.
TEST(Sending, AClosedQueueKeepsTheTextAndSaysSo) {
  RoomFixture f;
  f.entry().server.name = "Lounge\u202E";
  f.d.send(msg::ComposerChanged{"important words"});
  f.wire = {};  // the session has ended
  f.d.send(msg::SendMessage{});
  EXPECT_EQ(f.entry().composer, "important words");
  EXPECT_TRUE(f.conn().pending_sends.empty());
  ASSERT_TRUE(f.app().notice.text);
  EXPECT_NE(f.app().notice.text->find("\u2068Lounge\u202E\u2069"), std::string::npos) << *f.app().notice.text;
}

// The server takes up to 4000 bytes; a longer body used to leave the
// composer for a refusal and a grey copy that never went away.
TEST(Sending, ABodyOverTheLimitStaysInTheComposerAndSaysWhy) {
  struct Case {
    std::string text;
    bool sent;
  };
  std::string accents;
  for (int i = 0; i < 2001; ++i) accents += "é";  // 2001 characters, 4002 bytes
  const Case cases[] = {
      {std::string(4000, 'x'), true},
      {" \n" + std::string(4000, 'x') + "\n ", true},  // the space around does not count
      {std::string(4001, 'x'), false},
      {accents, false},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    f.d.send(msg::ComposerChanged{c.text});
    f.sent();
    f.d.send(msg::SendMessage{});
    EXPECT_EQ(f.sent().size(), c.sent ? 1u : 0u) << c.text.size();
    EXPECT_EQ(f.conn().pending_sends.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(f.entry().composer, c.sent ? "" : c.text);
    EXPECT_EQ(f.app().notice.text.has_value(), !c.sent);
  }
  RoomFixture f;
  f.d.send(msg::ComposerChanged{std::string(4001, 'x')});
  UI_LANGUAGE = 1;
  f.d.send(msg::SendMessage{});
  UI_LANGUAGE = 0;
  EXPECT_EQ(f.app().notice.text, "Los mensajes llegan hasta 4000 caracteres");
  f.d.send(msg::SendMessage{});
  EXPECT_EQ(f.app().notice.text, "Messages go up to 4000 characters");

  // An edit over the limit keeps its box open with the text.
  f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "short")}, false});
  f.sent();
  f.d.send(msg::StartEdit{1});
  f.d.send(msg::EditTextChanged{std::string(4001, 'y')});
  f.app().notice.text.reset();
  f.d.send(msg::SaveEdit{});
  ASSERT_TRUE(f.entry().editing);
  EXPECT_EQ(f.entry().editing->text, std::string(4001, 'y'));
  EXPECT_EQ(f.app().notice.text, "Messages go up to 4000 characters");
  EXPECT_TRUE(f.sent().empty());
}

// A refusal names no request, but the server answers in order: a refusal of a
// message is for the oldest send or edit not yet answered.
TEST(Sending, ARefusedSendLeavesThePendingListAndItsTextComesBack) {
  RoomFixture f;
  f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine")}, false});
  const auto send = [&](std::string body) {
    f.d.send(msg::ComposerChanged{std::move(body)});
    f.d.send(msg::SendMessage{});
  };
  const auto refuse = [&](std::string why) {
    f.server(SM::Error{protocol::ErrorCode::InvalidInput, std::move(why)});
  };
  const auto pending = [&] {
    std::vector<std::uint64_t> nonces;
    for (const auto& p : f.conn().pending_sends) nonces.push_back(p.nonce);
    return nonces;
  };
  send("one\x01");
  send("two\x01");
  refuse("messages must be plain text");
  EXPECT_EQ(pending(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(f.entry().composer, "one\x01") << "back in the empty composer";
  refuse("messages must be plain text");
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(f.entry().composer, "one\x01\n\ntwo\x01") << "text being written stays, the refused one below it";

  // An edit left before the send: the refusal is the edit's.
  f.d.send(msg::StartEdit{1});
  f.d.send(msg::EditTextChanged{"changed"});
  f.d.send(msg::SaveEdit{});
  send("three");
  refuse("the signature's time is off; check the clock");
  EXPECT_EQ(pending(), std::vector<std::uint64_t>{3});
  EXPECT_TRUE(told(f, "Your computer's clock is off; set it to the right time to send messages. Your edit wasn't saved"));
  ASSERT_TRUE(f.entry().editing);
  EXPECT_EQ(f.entry().editing->text, "changed");

  // A rate limit answers the send too, once a Ping shows it was not another request's.
  f.server(SM::Error{protocol::ErrorCode::RateLimited, "slow down"});
  EXPECT_EQ(pending(), std::vector<std::uint64_t>{3});
  f.settle();
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(f.entry().composer, "three");
  // A refusal of another kind of request takes nothing.
  send("four");
  f.server(SM::Error{protocol::ErrorCode::InvalidInput, "names must be 1-64 characters"});
  EXPECT_EQ(pending(), std::vector<std::uint64_t>{4});
  // The answer to a later send shows the earlier one was refused.
  send("five");
  f.server(created(text(50, kGeneral, kMe, "five"), 5));
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(f.conn().unanswered.empty());
  EXPECT_EQ(f.entry().composer, "four");
  refuse("messages must be plain text");  // nothing unanswered: nothing to take
  EXPECT_EQ(f.entry().composer, "four");
}

// Each answer ends its own send, and the send's text and images go back to
// its own room: never into another room's box, never dropped.
TEST(Sending, AnEndedSendGoesBackToItsOwnRoomWhateverEndedIt) {
  using PA = app::PendingAttachment;
  struct Case {
    const char* name;
    std::function<void(RoomFixture&)> steps;
    std::string composer;                 // the box shown at the end
    std::vector<std::uint64_t> pending;   // grey copies left
    std::string notice;                   // a part of the last notice; empty: none about the text
    std::size_t images = 0;               // images back in the box
    std::string saved;                    // a part of the unsent file
  };
  const auto send = [](RoomFixture& f, std::string body) {
    f.d.send(msg::ComposerChanged{std::move(body)});
    f.d.send(msg::SendMessage{});
  };
  const auto refuse = [](RoomFixture& f) {
    f.server(SM::Error{protocol::ErrorCode::InvalidInput, "messages must be plain text"});
  };
  const auto slow = [](RoomFixture& f) {
    f.server(SM::Error{protocol::ErrorCode::RateLimited, "slow down"});
    f.settle();
  };
  const Case cases[] = {
      {"a rate limit ends the first send, a refusal the second",
       [&](RoomFixture& f) {
         send(f, "one");
         slow(f);
         f.d.send(msg::ComposerChanged{""});
         send(f, "two");
         refuse(f);
       },
       "two", {}, "", 0, ""},
      {"the rate-limited text stays below the draft",
       [&](RoomFixture& f) {
         send(f, "one");
         f.d.send(msg::ComposerChanged{"draft"});
         slow(f);
       },
       "draft\n\none", {}, "You're going too fast, wait a moment. Your message couldn't be sent; it's kept below your draft",
       0, ""},
      {"two refusals in flight: both kept below the draft",
       [&](RoomFixture& f) {
         send(f, "one");
         send(f, "two");
         f.d.send(msg::ComposerChanged{"draft"});
         refuse(f);
         refuse(f);
       },
       "draft\n\none\n\ntwo", {}, "kept below your draft", 0, ""},
      {"a send to a deleted room, its echo late, then a refusal elsewhere",
       [&](RoomFixture& f) {
         send(f, "for general");
         f.d.send(msg::OpenRoom{kRandom});
         f.server(SM::RoomDeleted{kGeneral});
         f.server(created(text(60, kGeneral, kMe, "for general"), 1));
         send(f, "for random");
         refuse(f);
       },
       "for random", {}, "", 0, "for general"},
      {"a send to a deleted room answered by an error after the deletion",
       [&](RoomFixture& f) {
         send(f, "for general");
         send(f, "second");
         f.server(SM::RoomDeleted{kGeneral});
         f.server(SM::Error{protocol::ErrorCode::NotFound, "text room not found"});
       },
       "", {}, "was deleted before what you wrote there was sent; it's saved in", 0, "second"},
      {"deleting the room shown keeps its text out of the room shown next",
       [&](RoomFixture& f) {
         send(f, "lost?");
         f.server(SM::RoomDeleted{kGeneral});
       },
       "", {}, "\u2068#general\u2069 was deleted", 0, "lost?"},
      {"a refusal while another room is shown waits for its room",
       [&](RoomFixture& f) {
         send(f, "for general");
         f.d.send(msg::OpenRoom{kRandom});
         f.d.send(msg::ComposerChanged{"for random"});
         refuse(f);
         EXPECT_EQ(f.entry().composer, "for random");
         f.d.send(msg::ComposerChanged{""});
         f.d.send(msg::OpenRoom{kGeneral});
       },
       "for general", {}, "Your message to \u2068#general\u2069 couldn't be sent", 0, ""},
      {"a refused send's images come back with its text",
       [&](RoomFixture& f) {
         protocol::Attachment a;
         a.id = std::string(64, 'a');
         f.entry().attachments.push_back(PA{1, "a.png", nullptr, PA::Uploaded{a}});
         send(f, "look");
         refuse(f);
       },
       "look", {}, "", 1, ""},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    c.steps(f);
    EXPECT_EQ(f.entry().composer, c.composer) << c.name;
    std::vector<std::uint64_t> pending;
    for (const auto& p : f.conn().pending_sends) pending.push_back(p.nonce);
    EXPECT_EQ(pending, c.pending) << c.name;
    EXPECT_TRUE(f.entry().returned_sends.empty()) << c.name;
    if (!c.notice.empty()) {
      EXPECT_NE(f.app().notice.text.value_or("").find(c.notice), std::string::npos)
          << c.name << ": " << f.app().notice.text.value_or("");
    }
    EXPECT_EQ(f.entry().attachments.size(), c.images) << c.name;
    for (const auto& a : f.entry().attachments)
      EXPECT_TRUE(std::holds_alternative<PA::Uploaded>(a.state)) << c.name;
    const auto unsent = f.d.data_dir() / "unsent-messages.txt";
    if (c.saved.empty()) {
      EXPECT_FALSE(std::filesystem::exists(unsent)) << c.name;
    } else {
      std::ifstream in(unsent);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find(c.saved), std::string::npos) << c.name << ": " << text;
      EXPECT_NE(text.find("--- Lounge #general"), std::string::npos) << c.name << ": " << text;
    }
    // Nothing is left to be ended by a later answer.
    send(f, "later");
    f.server(created(text(99, f.entry().selected_room.value_or(0), kMe, "later"), f.entry().next_nonce - 1));
    EXPECT_TRUE(f.conn().unanswered.empty()) << c.name;
  }
}

std::string unsent_file(RoomFixture& f) {
  std::ifstream in(f.d.data_dir() / "unsent-messages.txt");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "Retry now" used to give the channel a fresh entry: the draft, its images,
// the room shown and the sends still unanswered were gone without a word.
TEST(Sending, ARetryKeepsWhatTheUserHadInTheChannel) {
  using PA = app::PendingAttachment;
  RoomFixture f;
  f.app().credentials.emplace(*f.app().account, "tok", f.app().device_key);
  f.d.send(msg::OpenRoom{kRandom});
  f.d.send(msg::ComposerChanged{"sent?"});
  f.d.send(msg::SendMessage{});
  f.d.send(msg::ComposerChanged{"draft"});
  protocol::Attachment a;
  a.id = std::string(64, 'a');
  f.entry().attachments.push_back(PA{1, "a.png", nullptr, PA::Uploaded{a}});
  f.entry().attachments.push_back(PA{2, "b.png", nullptr, PA::Uploading{}});
  const std::uint64_t before = f.entry().generation;

  f.d.send(msg::Reconnect{kChannel});
  EXPECT_NE(f.entry().generation, before);
  EXPECT_EQ(f.entry().composer, "draft");
  EXPECT_EQ(f.entry().selected_room, kRandom);
  ASSERT_EQ(f.entry().attachments.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PA::Uploaded>(f.entry().attachments[0].state));
  const auto* failed = std::get_if<PA::UploadFailed>(&f.entry().attachments[1].state);
  ASSERT_TRUE(failed) << "an upload for the old stream never answers the new one";
  EXPECT_EQ(failed->error, "The connection dropped before this image was sent");

  // The new session's Welcome returns the unanswered send, as after a dropped stream.
  f.reconnect(f.conn().rooms);
  EXPECT_EQ(f.entry().selected_room, kRandom);
  EXPECT_EQ(f.entry().composer, "draft\n\nsent?");
  EXPECT_NE(f.app().notice.text.value_or("").find("Check before sending them again"), std::string::npos);
}

// Removing or leaving a channel, or being signed out, used to drop what the
// user had written there and not seen sent.
TEST(Sending, TextsOfAChannelThatGoesAreSavedToTheUnsentFile) {
  struct Case {
    const char* name;
    std::function<void(RoomFixture&)> end;
    bool dropped = false;  // the connection dropped under an edit first
  };
  const Case cases[] = {
      {"removed", [](RoomFixture& f) { f.d.send(msg::RemoveChannel{kChannel}); }},
      {"left by the server", [](RoomFixture& f) { f.server(SM::LeftServer{}); }},
      {"signed out", [](RoomFixture& f) { f.d.send(msg::SignOut{}); }},
      {"removed after a dropped connection", [](RoomFixture& f) { f.d.send(msg::RemoveChannel{kChannel}); }, true},
      {"signed out after a dropped connection", [](RoomFixture& f) { f.d.send(msg::SignOut{}); }, true},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    f.d.send(msg::ComposerChanged{"held"});
    f.d.send(msg::SendMessage{});
    f.d.send(msg::ComposerChanged{"in flight"});
    f.d.send(msg::SendMessage{});
    f.d.send(msg::OpenRoom{kRandom});
    f.server(SM::Error{protocol::ErrorCode::InvalidInput, "no"});  // the first: held for #general
    f.settle();
    f.server(SM::History{kRandom, {text(5, kRandom, kMe, "mine"), text(6, kRandom, kMe, "also mine")}, false});
    f.d.send(msg::StartEdit{5});
    f.d.send(msg::EditTextChanged{"mine, unanswered"});
    f.d.send(msg::SaveEdit{});
    if (c.dropped) {
      // The edits are unsure now, waiting for the room's messages when the channel goes.
      f.d.send(msg::StartEdit{6});
      f.d.send(msg::EditTextChanged{"also mine, unsure"});
      f.d.send(msg::SaveEdit{});
      f.reconnect(f.conn().rooms);
      ASSERT_EQ(f.entry().unsure_edits.size(), 2u) << c.name;
    }
    f.d.send(msg::ComposerChanged{"draft"});
    c.end(f);
    EXPECT_FALSE(f.app().entry(kChannel)) << c.name;
    const std::string saved = unsent_file(f);
    for (const char* part : {"#general", "\nheld\n", "\nin flight\n", "--- Lounge #random", "\ndraft\n",
                             "\nmine, unanswered\n"})
      EXPECT_NE(saved.find(part), std::string::npos) << c.name << ": " << part << "\n" << saved;
    if (c.dropped) {
      EXPECT_NE(saved.find("\nalso mine, unsure\n"), std::string::npos) << c.name << "\n" << saved;
    }
    EXPECT_TRUE(told(f, "What you wrote in \u2068Lounge\u2069 and hadn't sent is saved in ")) << c.name;
  }

  // Nothing written: nothing saved, nothing said.
  RoomFixture quiet;
  quiet.d.send(msg::ComposerChanged{" \n"});
  quiet.d.send(msg::RemoveChannel{kChannel});
  EXPECT_FALSE(std::filesystem::exists(quiet.d.data_dir() / "unsent-messages.txt"));
  EXPECT_FALSE(quiet.app().notice.text);

  // A file that cannot be written: the notice carries the texts themselves.
  RoomFixture blocked;
  std::filesystem::create_directory(blocked.d.data_dir() / "unsent-messages.txt");
  blocked.d.send(msg::ComposerChanged{"sent?"});
  blocked.d.send(msg::SendMessage{});
  blocked.d.send(msg::ComposerChanged{"draft"});
  UI_LANGUAGE = 1;
  blocked.d.send(msg::RemoveChannel{kChannel});
  UI_LANGUAGE = 0;
  EXPECT_EQ(blocked.app().notice.text, "Lo que escribiste en \u2068Lounge\u2069 y no se había enviado: sent?\n\ndraft");
}

// Quitting used to drop every draft, changed edit and unanswered send without
// a word. Now they go to the unsent file, and the next start says so once.
TEST(Sending, QuittingKeepsWhatWasNotSentAndTheNextStartSaysSoOnce) {
  TempDir data;
  DriverOptions o;
  o.data_dir = data.path;
  const auto unsent = data.path / "unsent-messages.txt";
  {
    RoomFixture f({"typing"}, o);
    f.d.send(msg::ComposerChanged{"held"});
    f.d.send(msg::SendMessage{});
    f.d.send(msg::ComposerChanged{"in flight"});
    f.d.send(msg::SendMessage{});
    f.d.send(msg::OpenRoom{kRandom});
    f.server(SM::Error{protocol::ErrorCode::InvalidInput, "no"});  // the first: held for #general
    f.d.send(msg::ComposerChanged{"draft in random"});
    f.server(SM::History{kRandom, {text(1, kRandom, kMe, "mine")}, false});
    f.d.send(msg::StartEdit{1});
    f.d.send(msg::EditTextChanged{"mine, mended"});
    ASSERT_TRUE(f.entry().editing);
    app::ChannelEntry other;
    other.server.id = 8;
    other.server.name = "Den";
    other.composer = "draft in the den";
    f.app().channels.push_back(std::move(other));

    f.d.send(msg::Quit{});
    f.d.send(msg::Quit{});  // a second close request writes nothing twice
    std::ifstream in(unsent);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* part : {"--- Lounge #general ", "--- Lounge #random ", "--- Den #"})
      EXPECT_NE(saved.find(part), std::string::npos) << part << "\n" << saved;
    for (const char* part : {"\nheld\n", "\nin flight\n", "\nmine, mended\n", "\ndraft in random\n",
                             "\ndraft in the den\n"}) {
      EXPECT_NE(saved.find(part), std::string::npos) << part << "\n" << saved;
      EXPECT_EQ(saved.find(part), saved.rfind(part)) << "once: " << part << "\n" << saved;
    }
    EXPECT_EQ(f.entry().composer, "draft in random") << "nothing leaves the boxes";
  }
  const std::string said = "What you hadn't sent when you last quit is saved in \u2068" + unsent.string() + "\u2069";
  {
    AppDriver next(o);
    EXPECT_EQ(next.app().notice.text.value_or(""), said);
    EXPECT_TRUE(next.app().channels.empty()) << "nothing comes back by itself";
  }
  {
    UI_LANGUAGE = 1;
    AppDriver again(o);
    UI_LANGUAGE = 0;
    EXPECT_FALSE(again.app().notice.text) << "said once";
  }

  // Nothing written: no file, and nothing said at the next start.
  TempDir quiet_data;
  o.data_dir = quiet_data.path;
  {
    RoomFixture quiet({"typing"}, o);
    quiet.d.send(msg::ComposerChanged{" \n"});
    quiet.d.send(msg::Quit{});
  }
  EXPECT_FALSE(std::filesystem::exists(quiet_data.path / "unsent-messages.txt"));
  AppDriver next(o);
  EXPECT_FALSE(next.app().notice.text);
}

// The start notice in Spanish.
TEST(Sending, TheNextStartSaysInSpanishWhereTheTextsAre) {
  TempDir data;
  DriverOptions o;
  o.data_dir = data.path;
  o.env = {{"LANG", "es_ES.UTF-8"}};
  {
    RoomFixture f({"typing"}, o);
    f.d.send(msg::ComposerChanged{"a medias"});
    f.d.send(msg::Quit{});
  }
  AppDriver next(o);
  UI_LANGUAGE = 0;
  EXPECT_EQ(next.app().notice.text.value_or(""), "Lo que no habías enviado al salir la última vez está guardado en \u2068" +
                                                     (data.path / "unsent-messages.txt").string() + "\u2069");
}

// A new connection used to drop the grey copies of sends the old one never
// answered, and their text with them.
TEST(Sending, SendsUnansweredWhenTheConnectionDroppedComeBack) {
  RoomFixture f;
  f.d.send(msg::ComposerChanged{"in general"});
  f.d.send(msg::SendMessage{});
  f.d.send(msg::OpenRoom{kRandom});
  f.d.send(msg::ComposerChanged{"in random"});
  f.d.send(msg::SendMessage{});
  f.d.send(msg::ComposerChanged{"draft"});
  f.reconnect({{kGeneral, protocol::RoomKind::Text, "general", 0}});  // random is gone
  EXPECT_TRUE(f.conn().pending_sends.empty());
  EXPECT_EQ(f.entry().selected_room, kGeneral);
  EXPECT_EQ(f.entry().composer, "draft\n\nin general");
  std::ifstream in(f.d.data_dir() / "unsent-messages.txt");
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("in random"), std::string::npos) << saved;
  EXPECT_NE(f.app().notice.text.value_or("").find("saved in"), std::string::npos);

  // With every room still there the notice says to check before sending again.
  RoomFixture g;
  g.d.send(msg::ComposerChanged{"hello"});
  g.d.send(msg::SendMessage{});
  g.reconnect(g.conn().rooms);
  EXPECT_EQ(g.entry().composer, "hello");
  EXPECT_NE(g.app().notice.text.value_or("").find("Check before sending them again"), std::string::npos);
}

TEST(Sending, UploadsInFlightHoldTheSendAndFailedImagesAreLeftOut) {
  RoomFixture f;
  using PA = app::PendingAttachment;
  protocol::Attachment done;
  done.id = std::string(64, 'a');
  f.entry().attachments.push_back(PA{1, "a.png", nullptr, PA::Uploaded{done}});
  f.entry().attachments.push_back(PA{2, "b.png", nullptr, PA::Uploading{}});
  f.entry().attachments.push_back(PA{3, "c.png", nullptr, PA::UploadFailed{"too big"}});
  f.d.send(msg::SendMessage{});
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.entry().flags.send_when_uploaded);

  f.d.send(msg::RemoveAttachment{2});
  f.d.send(msg::SendMessage{});
  const std::vector<CM> expected{cm::SendMessage{kGeneral, "", 1, {done.id}}};
  EXPECT_EQ(f.sent(), expected);
  EXPECT_TRUE(f.entry().attachments.empty());
  EXPECT_FALSE(f.entry().flags.send_when_uploaded);
}

// The account service, a device key with its certificate, and a channel
// that takes signed messages.
struct Signed : RoomFixture {
  protocol::SigningKey auth = protocol::SigningKey::from_seed({7});
  protocol::SigningKey device = protocol::SigningKey::from_seed({9});

  Signed() : RoomFixture({"typing", "signed-messages"}) {
    app().auth_keys = account::AuthKeySet{{{"k1", protocol::base64_encode(auth.public_key())}}};
  }

  protocol::IdentityCert cert_for(const protocol::SigningKey& key, protocol::Uuid user, std::string name) const {
    protocol::IdentityClaims claims{user, name, name, key.public_key(), 0, 4102444800, std::nullopt};
    protocol::IdentityCert cert{"k1", protocol::encode_record(claims), {}};
    const auto sig = auth.sign(*protocol::identity_cert_signing_bytes(cert));
    cert.signature.assign(sig.begin(), sig.end());
    return cert;
  }

  protocol::MessageProof proof_of(const protocol::Message& m, std::optional<std::int64_t> edit_of) const {
    protocol::MessageSigningFields fields{server_fp, m.room_id, m.author_id, edit_of, m.body, {}};
    return protocol::sign_message(fields, device, 1700000000000);
  }

  app::ProofState state(std::int64_t id) { return conn().proof_states.at(id); }
};

TEST(Signatures, ProofsShowVerifiedEditsBreakOldProofsAndMissingPiecesAreInvalid) {
  Signed f;
  const auto first = text(1, kGeneral, kBob, "signed words");
  SM::Proofs proofs;
  proofs.proofs = {{1, f.proof_of(first, std::nullopt)}, {2, std::nullopt}};
  proofs.certs = {f.cert_for(f.device, kBob, "bob")};
  f.server(proofs);
  EXPECT_TRUE(f.conn().proof_states.empty());  // proofs alone start no check

  f.server(SM::History{kGeneral, {first, text(2, kGeneral, kBob, "plain"), text(3, kGeneral, kBob, "old")}, true});
  EXPECT_EQ(f.state(1), app::ProofState::Verified);
  EXPECT_EQ(f.state(2), app::ProofState::Unsigned);  // the server says it has none
  EXPECT_EQ(f.state(3), app::ProofState::Unsigned);  // nothing known about it

  // Edited after signing: the first proof no longer covers the body.
  auto edited = first;
  edited.body = "changed words";
  edited.edited_at = 1700000005000;
  f.server(SM::MessageEdited{edited});
  EXPECT_EQ(f.state(1), app::ProofState::Invalid);
  // A proof made for the new text as an edit checks out again.
  SM::Proofs again;
  again.proofs = {{1, f.proof_of(edited, 1)}};
  f.server(again);
  f.server(SM::MessageEdited{edited});
  EXPECT_EQ(f.state(1), app::ProofState::Verified);

  // A signer whose certificate never came.
  protocol::SigningKey stranger = protocol::SigningKey::from_seed({11});
  auto orphan = text(4, kGeneral, kBob, "who?");
  SM::Proofs lone;
  lone.proofs = {{4, protocol::sign_message({f.server_fp, kGeneral, kBob, std::nullopt, orphan.body, {}}, stranger, 1)}};
  f.server(lone);
  f.server(created(orphan));
  EXPECT_EQ(f.state(4), app::ProofState::Invalid);
}

// What this client signs when sending and editing checks out when the server
// hands it back with the device's certificate.
TEST(Signatures, OwnSignedSendsAndEditsVerify) {
  Signed f;
  const protocol::SigningKey mine = protocol::SigningKey::from_seed(f.app().device_key.seed);
  f.d.send(msg::ComposerChanged{"hello there"});
  f.sent();
  f.d.send(msg::SendMessage{});
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  const auto* sent = out[0].get_if<cm::SendMessageSigned>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->proof.device_key, mine.public_key());

  SM::Proofs proofs;
  proofs.proofs = {{50, sent->proof}};
  proofs.certs = {f.cert_for(mine, kMe, "ana")};
  f.server(proofs);
  f.server(created(text(50, kGeneral, kMe, "hello there"), sent->nonce));
  EXPECT_EQ(f.state(50), app::ProofState::Verified);

  f.d.send(msg::StartEdit{50});
  f.d.send(msg::EditTextChanged{"hello again "});
  f.d.send(msg::SaveEdit{});
  out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  const auto* edit = out[0].get_if<cm::EditMessageSigned>();
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->body, "hello again");
  SM::Proofs edit_proof;
  edit_proof.proofs = {{50, edit->proof}};
  f.server(edit_proof);
  auto edited = text(50, kGeneral, kMe, "hello again");
  edited.edited_at = 1700000009000;
  f.server(SM::MessageEdited{edited});
  EXPECT_EQ(f.state(50), app::ProofState::Verified);
}

// Messages that arrived before the account service's keys are checked once
// the keys come.
TEST(Signatures, KeysArrivingLaterCheckEveryHeldMessage) {
  Signed f;
  const auto keys = *f.app().auth_keys;
  f.app().auth_keys.reset();
  const auto m = text(1, kRandom, kBob, "early");
  SM::Proofs proofs;
  proofs.proofs = {{1, f.proof_of(m, std::nullopt)}};
  proofs.certs = {f.cert_for(f.device, kBob, "bob")};
  f.server(proofs);
  f.server(SM::History{kRandom, {m, text(2, kRandom, kBob, "plain")}, false});
  EXPECT_TRUE(f.conn().proof_states.empty());
  f.d.send(msg::AuthKeysLoaded{keys});
  EXPECT_EQ(f.state(1), app::ProofState::Verified);
  EXPECT_EQ(f.state(2), app::ProofState::Unsigned);
}

TEST(Signatures, WithoutTheFeatureOrAFingerprintMessagesGoUnsigned) {
  {
    RoomFixture f;  // no "signed-messages"
    f.d.send(msg::ComposerChanged{"x"});
    f.sent();
    f.d.send(msg::SendMessage{});
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].is<cm::SendMessage>());
  }
  Signed f;
  f.entry().server.fingerprint.reset();
  f.d.send(msg::ComposerChanged{"x"});
  f.sent();
  f.d.send(msg::SendMessage{});
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].is<cm::SendMessage>());
}

TEST(Editing, SavingSendsOnlyRealChangesAndAlwaysReturnsToTheComposer) {
  RoomFixture f;
  auto with_image = text(2, kGeneral, kMe, "pic");
  with_image.attachments.push_back({std::string(64, 'b'), protocol::ImageKind::Png, 1, 1, 1});
  f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "same"), with_image}, false});
  const std::vector<std::pair<std::int64_t, std::string>> edits{{1, "  same \n"}, {1, "  "}, {2, ""}, {1, "new"}};
  for (const auto& [id, body] : edits) {
    f.d.send(msg::StartEdit{id});
    f.d.send(msg::EditTextChanged{body});
    f.d.take_effects();
    f.d.send(msg::SaveEdit{});
    EXPECT_FALSE(f.entry().editing);
    const auto effects = f.d.take_effects();
    ASSERT_EQ(effects.size(), 1u) << body;
    EXPECT_EQ(effects[0].text, "composer");
  }
  const std::vector<CM> expected{cm::EditMessage{2, ""}, cm::EditMessage{1, "new"}};
  EXPECT_EQ(f.sent(), expected);

  f.d.send(msg::StartEdit{1});
  f.d.send(msg::DeleteMessagePrompt{1});
  EXPECT_FALSE(f.entry().editing);
  f.d.send(msg::DeleteMessage{1});
  EXPECT_FALSE(f.entry().delete_prompt);
  EXPECT_EQ(f.sent(), std::vector<CM>{cm::DeleteMessage{1}});
}

// An edit box or delete confirmation of a message the server removed draws
// nothing; an open box used to keep Tab and paste from the composer.
TEST(Editing, AMessageOrRoomDeletedMeanwhileTakesItsBoxAlong) {
  RoomFixture f;
  f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine"), text(2, kGeneral, kMe, "also")}, false});
  f.server(SM::History{kRandom, {text(3, kRandom, kMe, "there")}, false});
  f.d.send(msg::StartEdit{1});
  f.server(SM::MessageDeleted{kGeneral, 2});
  EXPECT_TRUE(f.entry().editing) << "another message's deletion leaves the box";
  f.server(SM::MessageDeleted{kGeneral, 1});
  EXPECT_FALSE(f.entry().editing);

  f.d.send(msg::OpenRoom{kRandom});
  f.d.send(msg::DeleteMessagePrompt{3});
  f.server(SM::RoomDeleted{kRandom});
  EXPECT_FALSE(f.entry().delete_prompt);

  f.d.send(msg::ComposerChanged{"@bo"});
  ui::KeyEvent tab;
  tab.key = ui::Key::Tab;
  f.d.send(msg::KeyPressed{tab});
  EXPECT_EQ(f.entry().composer, "@bob ");
}

// A changed edit whose message leaves the room on screen (deleted, its room
// deleted, or not among the newest after a reconnection) is kept in the
// unsent file; a box left as it opened has nothing to keep.
TEST(Editing, AChangedEditWhoseMessageGoesIsKept) {
  struct Case {
    const char* what;
    const char* typed;
    std::function<void(RoomFixture&)> gone;
    const char* said;  // how the notice starts; empty: no notice
  };
  const Case cases[] = {
      {"deleted", "mine, mended", [](RoomFixture& f) { f.server(SM::MessageDeleted{kGeneral, 1}); },
       "The message you were editing is no longer shown; your edit is saved in "},
      {"deleted, unchanged", " mine ", [](RoomFixture& f) { f.server(SM::MessageDeleted{kGeneral, 1}); }, ""},
      {"its room deleted", "mine, mended", [](RoomFixture& f) { f.server(SM::RoomDeleted{kGeneral}); },
       "\u2068#general\u2069 was deleted before what you wrote there was sent; it's saved in "},
      {"not among the newest after a reconnection", "mine, mended",
       [](RoomFixture& f) {
         f.reconnect(f.conn().rooms);
         f.server(SM::History{kGeneral, {text(2, kGeneral, kBob, "newer")}, true});
       },
       "The message you were editing is no longer shown; your edit is saved in "},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine")}, false});
    f.d.send(msg::StartEdit{1});
    f.d.send(msg::EditTextChanged{c.typed});
    c.gone(f);
    EXPECT_FALSE(f.entry().editing) << c.what;
    const std::string saved = unsent_file(f);
    if (*c.said) {
      EXPECT_NE(saved.find("--- Lounge #general "), std::string::npos) << c.what << "\n" << saved;
      EXPECT_NE(saved.find(std::string("\n") + c.typed + "\n"), std::string::npos) << c.what << "\n" << saved;
      EXPECT_TRUE(f.app().notice.text.value_or("").starts_with(c.said)) << c.what << ": " << f.app().notice.text.value_or("");
    } else {
      EXPECT_EQ(saved, "") << c.what;
      EXPECT_FALSE(f.app().notice.text) << c.what;
    }
  }
}

void press_tab(RoomFixture& f) {
  ui::KeyEvent tab;
  tab.key = ui::Key::Tab;
  f.d.send(msg::KeyPressed{tab});
}

// The edit box and the delete confirmation belong to a message of the open
// room: once another room or the rules page shows, they drew nothing, yet the
// edit box kept Tab and paste from the composer there (and Escape went to it).
TEST(Editing, TheBoxesOfARoomLeftClose) {
  struct Case {
    const char* how;
    std::function<void(RoomFixture&)> leave;
    bool stays;
  };
  const protocol::Room general{kGeneral, protocol::RoomKind::Text, "general", 0};
  const protocol::Room random{kRandom, protocol::RoomKind::Text, "random", 1};
  const Case cases[] = {
      {"another room", [](RoomFixture& f) { f.d.send(msg::OpenRoom{kRandom}); }, false},
      {"the same room again", [](RoomFixture& f) { f.d.send(msg::OpenRoom{kGeneral}); }, true},
      {"the rules page",
       [](RoomFixture& f) {
         f.conn().rules = "be kind";
         f.d.send(msg::ShowRules{});
         f.d.send(msg::OpenRoom{kGeneral});
       },
       false},
      {"a reconnection without the room", [&](RoomFixture& f) { f.reconnect({random}); }, false},
      {"a reconnection whose history lacks the message",
       [&](RoomFixture& f) {
         f.reconnect({general, random});
         f.server(SM::History{kGeneral, {text(2, kGeneral, kMe, "also")}, false});
       },
       false},
      {"a reconnection whose history has it",
       [&](RoomFixture& f) {
         f.reconnect({general, random});
         f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine"), text(2, kGeneral, kMe, "also")}, false});
       },
       true},
  };
  for (const Case& c : cases)
    for (const bool confirm : {false, true}) {
      RoomFixture f;
      f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine"), text(2, kGeneral, kMe, "also")}, false});
      f.server(SM::History{kRandom, {}, false});
      f.d.send(confirm ? app::Message(msg::DeleteMessagePrompt{1}) : app::Message(msg::StartEdit{1}));
      c.leave(f);
      EXPECT_EQ(f.entry().editing.has_value() || f.entry().delete_prompt.has_value(), c.stays) << c.how;
      if (c.stays) continue;
      f.d.send(msg::ComposerChanged{"@bo"});
      press_tab(f);
      EXPECT_EQ(f.entry().composer, "@bob ") << c.how << ": Tab completes the name";
    }
}

// Boxes belong to their channel's entry: another channel's composer takes the
// keys, and the box is still there on coming back.
TEST(Editing, AnotherChannelLeavesTheBoxWhereItIs) {
  RoomFixture f;
  f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine")}, false});
  f.d.send(msg::StartEdit{1});
  app::ChannelEntry other;
  other.server.id = 8;
  other.status.value = app::ChannelStatus::Connected{};
  other.connection = f.conn();
  other.connection->messages.clear();
  other.selected_room = kGeneral;
  f.app().channels.push_back(std::move(other));
  f.d.send(msg::SelectChannel{8});
  f.d.send(msg::ComposerChanged{"@bo"});
  press_tab(f);
  EXPECT_EQ(f.app().entry(8)->composer, "@bob ");
  f.d.send(msg::SelectChannel{kChannel});
  ASSERT_TRUE(f.entry().editing);
  EXPECT_EQ(f.entry().editing->message_id, 1);
}

// A send waiting for its uploads was meant for the room it was asked in: once
// another room shows, the last upload no longer sends the draft there.
TEST(Sending, AnotherRoomCallsOffTheSendWaitingForUploads) {
  RoomFixture f;
  using PA = app::PendingAttachment;
  f.entry().attachments.push_back(PA{1, "a.png", nullptr, PA::Uploading{}});
  f.entry().composer = "for general";
  f.d.send(msg::SendMessage{});
  ASSERT_TRUE(f.entry().flags.send_when_uploaded);
  f.d.send(msg::OpenRoom{kRandom});
  EXPECT_FALSE(f.entry().flags.send_when_uploaded);
  f.sent();  // the room's history request
  protocol::Attachment stored{std::string(64, 'b'), protocol::ImageKind::Png, 8, 8, 90};
  f.d.send(msg::UploadFinished{stored, kChannel, 1, f.entry().generation});
  EXPECT_TRUE(f.sent().empty()) << "nothing lands in the other room";
  EXPECT_EQ(f.entry().composer, "for general") << "the draft stays";
  EXPECT_TRUE(std::holds_alternative<PA::Uploaded>(f.entry().attachments.at(0).state));
}

// A refused edit used to be thrown away: no box, nothing in the unsent file.
TEST(Editing, ARefusedEditComesBack) {
  struct Case {
    const char* what;
    std::function<void(RoomFixture&)> meanwhile;
    std::function<void(RoomFixture&)> refuse;
    bool box;  // back in its box; else in the unsent file
    const char* said;
  };
  const auto plain = [](RoomFixture& f) {
    f.server(SM::Error{protocol::ErrorCode::InvalidInput, "messages must be plain text"});
  };
  const auto slow = [](RoomFixture& f) {
    f.server(SM::Error{protocol::ErrorCode::RateLimited, "slow down"});
    f.settle();
  };
  const auto nothing = [](RoomFixture&) {};
  const Case cases[] = {
      {"refused", nothing, plain, true, "Your edit wasn't saved; it's back in its box"},
      {"rate limited", nothing, slow, true, "You're going too fast, wait a moment. Your edit wasn't saved"},
      {"another room shown", [](RoomFixture& f) { f.d.send(msg::OpenRoom{kRandom}); }, slow, false,
       "You're going too fast, wait a moment. The message you were editing is no longer shown; your edit is saved in"},
      {"another changed edit open",
       [](RoomFixture& f) {
         f.d.send(msg::StartEdit{2});
         f.d.send(msg::EditTextChanged{"second, mended"});
       },
       plain, false, "messages must be plain text. The message you were editing is no longer shown"},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine"), text(2, kGeneral, kMe, "other")}, false});
    f.d.send(msg::StartEdit{1});
    f.d.send(msg::EditTextChanged{"mine, mended"});
    f.d.send(msg::SaveEdit{});
    ASSERT_FALSE(f.entry().editing) << c.what;
    c.meanwhile(f);
    c.refuse(f);
    EXPECT_TRUE(f.conn().unanswered.empty()) << c.what;
    const std::string notice = f.app().notice.text.value_or("");
    if (c.box) {
      ASSERT_TRUE(f.entry().editing) << c.what;
      EXPECT_EQ(f.entry().editing->message_id, 1) << c.what;
      EXPECT_EQ(f.entry().editing->text, "mine, mended") << c.what;
      EXPECT_EQ(unsent_file(f), "") << c.what;
      EXPECT_NE(notice.find(c.said), std::string::npos) << c.what << ": " << notice;
    } else {
      EXPECT_NE(unsent_file(f).find("\nmine, mended\n"), std::string::npos) << c.what << "\n" << unsent_file(f);
      EXPECT_TRUE(notice.starts_with(c.said)) << c.what << ": " << notice;
      if (f.entry().editing) {
        EXPECT_EQ(f.entry().editing->text, "second, mended") << c.what;
      }
    }
  }
}

// An edit the connection dropped under, never answered, used to be lost with
// its connection. Once its room's messages come again it comes back like a
// refused one, unless its message shows it was stored after all.
TEST(Editing, AnEditUnansweredWhenTheConnectionDroppedComesBack) {
  const protocol::Room general{kGeneral, protocol::RoomKind::Text, "general", 0};
  const protocol::Room random{kRandom, protocol::RoomKind::Text, "random", 1};
  const auto nothing = [](RoomFixture&) {};
  const auto again = [&](RoomFixture& f) { f.reconnect({general, random}); };
  const auto unchanged = [](RoomFixture& f) {
    f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine"), text(2, kGeneral, kMe, "other")}, false});
  };
  enum Back { None, Box, File };
  struct Case {
    const char* what;
    std::function<void(RoomFixture&)> meanwhile;  // before the new session's messages come
    std::vector<protocol::Room> rooms;
    std::function<void(RoomFixture&)> history;
    Back back;
    const char* said;  // how the notice starts
  };
  const Case cases[] = {
      {"not stored", nothing, {general, random}, unchanged, Box,
       "Your edit may not have been saved as the connection dropped; it's back in its box. Check before saving it "
       "again."},
      {"stored before the drop", nothing, {general, random},
       [](RoomFixture& f) { f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine, mended")}, false}); },
       None, ""},
      {"a second drop before the messages came", again, {general, random}, unchanged, Box,
       "Your edit may not have been saved as the connection dropped; it's back in its box."},
      {"retried by hand",
       [](RoomFixture& f) {
         f.app().credentials.emplace(*f.app().account, "tok", f.app().device_key);
         f.d.send(msg::Reconnect{kChannel});
       },
       {general, random}, unchanged, Box, "Your edit may not have been saved as the connection dropped"},
      {"another room shown", [](RoomFixture& f) { f.d.send(msg::OpenRoom{kRandom}); }, {general, random}, unchanged,
       File, "Your edit may not have been saved as the connection dropped; it's kept in "},
      {"another changed edit open",
       [](RoomFixture& f) {
         f.d.send(msg::StartEdit{2});
         f.d.send(msg::EditTextChanged{"other, mended"});
       },
       {general, random}, unchanged, File, "Your edit may not have been saved as the connection dropped; it's kept in "},
      {"its message no longer among the newest", nothing, {general, random},
       [](RoomFixture& f) { f.server(SM::History{kGeneral, {text(3, kGeneral, kBob, "newer")}, true}); }, File,
       "Your edit may not have been saved as the connection dropped; it's kept in "},
      {"its room deleted meanwhile", nothing, {random}, nothing, File,
       "The room was deleted before what you wrote there was sent; it's saved in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomFixture f;
    f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine"), text(2, kGeneral, kMe, "other")}, false});
    f.server(SM::History{kRandom, {}, false});
    f.d.send(msg::StartEdit{1});
    f.d.send(msg::EditTextChanged{"mine, mended"});
    f.d.send(msg::SaveEdit{});
    ASSERT_EQ(f.conn().unanswered.size(), 1u);
    c.meanwhile(f);
    f.reconnect(c.rooms);
    if (c.back != File || c.rooms.size() > 1) {
      const auto asked = f.sent();
      EXPECT_TRUE(std::ranges::any_of(asked, [](const CM& m) {
        const auto* h = m.get_if<cm::RequestHistory>();
        return h && h->room_id == kGeneral && !h->before;
      })) << "the edited message's room is asked for, shown or not";
      EXPECT_FALSE(f.entry().editing && f.entry().editing->message_id == 1) << "nothing back before the messages";
    }
    c.history(f);
    EXPECT_TRUE(f.entry().unsure_edits.empty());
    const std::string saved = unsent_file(f);
    const std::string notice = f.app().notice.text.value_or("");
    if (c.back == None) {
      EXPECT_FALSE(f.entry().editing);
      EXPECT_EQ(saved, "");
      EXPECT_FALSE(f.app().notice.text) << notice;
      continue;
    }
    EXPECT_TRUE(notice.starts_with(c.said)) << notice;
    if (c.back == Box) {
      ASSERT_TRUE(f.entry().editing);
      EXPECT_EQ(f.entry().editing->message_id, 1);
      EXPECT_EQ(f.entry().editing->text, "mine, mended");
      EXPECT_EQ(saved, "");
    } else {
      EXPECT_NE(saved.find("\nmine, mended\n"), std::string::npos) << saved;
      EXPECT_FALSE(f.entry().editing && f.entry().editing->message_id == 1);
    }
  }

  // In Spanish, and carried by the notice when the file cannot be written.
  RoomFixture es;
  std::filesystem::create_directory(es.d.data_dir() / "unsent-messages.txt");
  es.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine")}, false});
  es.d.send(msg::StartEdit{1});
  es.d.send(msg::EditTextChanged{"mine, mended"});
  es.d.send(msg::SaveEdit{});
  es.d.send(msg::OpenRoom{kRandom});
  UI_LANGUAGE = 1;
  es.reconnect(es.conn().rooms);
  es.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "mine")}, false});
  UI_LANGUAGE = 0;
  EXPECT_EQ(es.app().notice.text,
            "Tu edición quizá no se guardó al cortarse la conexión; revisa antes de guardarla otra vez: mine, mended");
}

// The server answers in order but its refusals name no request: a refusal
// another request may have had (a deletion of a message already gone, a voice
// join not allowed) used to end the oldest send, which the server then stored:
// the message showed in the room and its text came back to be posted twice.
TEST(Sending, ARefusalOfAnotherRequestLeavesTheSendAlone) {
  struct Case {
    const char* what;
    protocol::ErrorCode code;
    const char* text;
    const char* said;
  };
  const Case cases[] = {
      {"a deletion of a message already gone", protocol::ErrorCode::NotFound, "message not found",
       "That message no longer exists"},
      {"a voice join not allowed", protocol::ErrorCode::Forbidden, "not allowed", "You don't have permission to do that"},
      {"a history request for a room gone", protocol::ErrorCode::NotFound, "text room not found",
       "That room no longer exists"},
      {"an unknown refusal", protocol::ErrorCode::InvalidInput, "no", "no"},
      {"a rate limit", protocol::ErrorCode::RateLimited, "slow down", "You're going too fast, wait a moment"},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    f.d.send(msg::ComposerChanged{"hello"});
    f.d.send(msg::SendMessage{});
    f.server(SM::Error{c.code, c.text});
    EXPECT_EQ(f.entry().composer, "") << c.what;
    EXPECT_EQ(f.app().notice.text, c.said) << c.what;
    // The send's echo comes before the Pong of the Ping queued after the refusal.
    f.server(created(text(5, kGeneral, kMe, "hello"), 1));
    f.settle();
    EXPECT_EQ(f.entry().composer, "") << c.what;
    EXPECT_TRUE(f.conn().pending_sends.empty()) << c.what;
    EXPECT_TRUE(f.conn().unanswered.empty()) << c.what;
    EXPECT_EQ(f.app().notice.text, c.said) << c.what;
  }

  // When no echo came before the Pong, the refusal was the send's.
  RoomFixture f;
  f.d.send(msg::ComposerChanged{"hello"});
  f.d.send(msg::SendMessage{});
  f.server(SM::Error{protocol::ErrorCode::Forbidden, "not allowed"});
  f.settle();
  EXPECT_EQ(f.entry().composer, "hello");
  EXPECT_TRUE(f.conn().unanswered.empty());
  EXPECT_EQ(f.app().notice.text, "You don't have permission to do that");

  // A refusal only a send gets, after a doubtful one: which send it answers
  // is settled by the Pong too, not guessed.
  RoomFixture g;
  g.d.send(msg::ComposerChanged{"one"});
  g.d.send(msg::SendMessage{});
  g.d.send(msg::ComposerChanged{"two\x01"});
  g.d.send(msg::SendMessage{});
  g.server(SM::Error{protocol::ErrorCode::Forbidden, "not allowed"});  // another request's
  g.server(created(text(5, kGeneral, kMe, "one"), 1));
  g.server(SM::Error{protocol::ErrorCode::InvalidInput, "messages must be plain text"});
  g.settle();
  EXPECT_EQ(g.entry().composer, "two\x01");
  EXPECT_TRUE(g.conn().unanswered.empty());
}

// After a stalled connection a send the server had stored came back to the box
// too, and the user was invited to post it twice.
TEST(Sending, ASendStoredAfterAllIsTakenBackOut) {
  struct Case {
    const char* what;
    std::function<void(RoomFixture&)> after_send;  // before the new connection
    std::function<void(RoomFixture&)> meanwhile;   // after it, before the history
    std::vector<protocol::Message> history;
    std::string composer;
    bool notice;  // the notice that it came back still shows
  };
  const auto nothing = [](RoomFixture&) {};
  const Case cases[] = {
      {"in the empty box", nothing, nothing, {text(1, kGeneral, kMe, "older"), text(5, kGeneral, kMe, "hello")}, "",
       false},
      {"below a draft", [](RoomFixture& f) { f.d.send(msg::ComposerChanged{"draft"}); }, nothing,
       {text(5, kGeneral, kMe, "hello")}, "draft", false},
      {"changed since", nothing, [](RoomFixture& f) { f.d.send(msg::ComposerChanged{"hello, world"}); },
       {text(5, kGeneral, kMe, "hello")}, "hello, world", false},
      {"not stored", nothing, nothing, {text(1, kGeneral, kMe, "older")}, "hello", true},
      {"stored by someone else", nothing, nothing, {text(5, kGeneral, kBob, "hello")}, "hello", true},
      {"the same text sent before", nothing, nothing, {text(1, kGeneral, kMe, "hello")}, "hello", true},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    f.server(SM::History{kGeneral, {text(1, kGeneral, kMe, c.what == std::string("the same text sent before") ? "hello" : "older")}, false});
    f.d.send(msg::ComposerChanged{"hello"});
    f.d.send(msg::SendMessage{});
    c.after_send(f);
    f.reconnect(f.conn().rooms);
    ASSERT_TRUE(f.entry().composer.ends_with("hello")) << c.what;
    ASSERT_TRUE(f.app().notice.text) << c.what;
    c.meanwhile(f);
    f.server(SM::History{kGeneral, c.history, false});
    EXPECT_EQ(f.entry().composer, c.composer) << c.what;
    EXPECT_EQ(f.app().notice.text.has_value(), c.notice) << c.what << ": " << f.app().notice.text.value_or("");
    EXPECT_TRUE(f.entry().boxed.empty() || c.notice || c.composer == "hello, world") << c.what;
  }

  // Held for a room not shown: withdrawn from the held texts.
  RoomFixture h;
  h.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "older")}, false});
  h.d.send(msg::ComposerChanged{"hello"});
  h.d.send(msg::SendMessage{});
  h.d.send(msg::OpenRoom{kRandom});
  h.reconnect(h.conn().rooms);
  ASSERT_EQ(h.entry().returned_sends.size(), 1u);
  h.server(SM::History{kGeneral, {text(1, kGeneral, kMe, "older"), text(5, kGeneral, kMe, "hello")}, false});
  EXPECT_TRUE(h.entry().returned_sends.empty());
  EXPECT_FALSE(h.app().notice.text);
  h.d.send(msg::OpenRoom{kGeneral});
  EXPECT_EQ(h.entry().composer, "");

  // A send's own echo after its text came back: stored after all.
  RoomFixture e;
  e.d.send(msg::ComposerChanged{"one\x01"});
  e.d.send(msg::SendMessage{});
  e.d.send(msg::ComposerChanged{"draft"});
  e.server(SM::Error{protocol::ErrorCode::InvalidInput, "messages must be plain text"});
  ASSERT_EQ(e.entry().composer, "draft\n\none\x01");
  e.server(created(text(5, kGeneral, kMe, "one\x01"), 1));
  EXPECT_EQ(e.entry().composer, "draft");
  EXPECT_FALSE(e.app().notice.text);
}

// A text held for a room used to stay hidden when the room became the shown
// one by any way but the user opening it.
TEST(Sending, AHeldTextComesWhenItsRoomIsShownHoweverThatHappens) {
  struct Case {
    const char* what;
    std::function<void(RoomFixture&)> move;
  };
  const protocol::Room random{kRandom, protocol::RoomKind::Text, "random", 1};
  const Case cases[] = {
      {"the shown room deleted", [](RoomFixture& f) { f.server(SM::RoomDeleted{kGeneral}); }},
      {"a reconnection without the shown room", [&](RoomFixture& f) { f.reconnect({random}); }},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    f.d.send(msg::OpenRoom{kRandom});
    f.d.send(msg::ComposerChanged{"for random"});
    f.d.send(msg::SendMessage{});
    f.d.send(msg::OpenRoom{kGeneral});
    f.server(SM::Error{protocol::ErrorCode::InvalidInput, "messages must be plain text"});
    ASSERT_EQ(f.entry().returned_sends.size(), 1u) << c.what;
    c.move(f);
    EXPECT_EQ(f.entry().selected_room, kRandom) << c.what;
    EXPECT_EQ(f.entry().composer, "for random") << c.what;
    EXPECT_TRUE(f.entry().returned_sends.empty()) << c.what;
  }
}

// Returned images were added past the four a message takes (eight were seen),
// and the next send was refused.
TEST(Sending, ReturnedImagesNeverOverfillTheBox) {
  using PA = app::PendingAttachment;
  RoomFixture f;
  const auto image = [](char c) {
    protocol::Attachment a;
    a.id = std::string(64, c);
    return a;
  };
  for (char c : {'a', 'b', 'c'}) f.entry().attachments.push_back(PA{f.entry().next_attachment_id++, "x.png", nullptr, PA::Uploaded{image(c)}});
  f.d.send(msg::ComposerChanged{"look"});
  f.d.send(msg::SendMessage{});
  for (char c : {'d', 'e', 'f'}) f.entry().attachments.push_back(PA{f.entry().next_attachment_id++, "x.png", nullptr, PA::Uploaded{image(c)}});
  f.server(SM::Error{protocol::ErrorCode::InvalidInput, "messages must be plain text"});
  EXPECT_EQ(f.entry().attachments.size(), app::MAX_PENDING_IMAGES);
  EXPECT_EQ(f.entry().composer, "look");
  ASSERT_EQ(f.entry().returned_sends.size(), 1u);
  EXPECT_EQ(f.entry().returned_sends[0].attachments.size(), 2u);
  EXPECT_NE(f.app().notice.text.value_or("").find("the others wait"), std::string::npos) << f.app().notice.text.value_or("");

  // Room made: the rest come in.
  for (int i = 0; i < 3; ++i) f.d.send(msg::RemoveAttachment{f.entry().attachments.front().id});
  EXPECT_EQ(f.entry().attachments.size(), 3u);
  EXPECT_TRUE(f.entry().returned_sends.empty());
  std::vector<std::string> ids;
  for (const auto& a : f.entry().attachments) ids.push_back(std::get<PA::Uploaded>(a.state).attachment.id.substr(0, 1));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

// Images that came back were blank tiles all named "Image": the user could
// not tell which pictures they were. However the send ends, each comes back
// with its picture and name, those held for want of room too.
TEST(Sending, ReturnedImagesComeBackAsTheyWereAttached) {
  using PA = app::PendingAttachment;
  const auto refuse = [](RoomFixture& f) {
    f.server(SM::Error{protocol::ErrorCode::InvalidInput, "messages must be plain text"});
  };
  struct Case {
    const char* what;
    std::function<void(RoomFixture&)> end;
  };
  const Case cases[] = {
      {"refused", refuse},
      {"the connection dropped", [](RoomFixture& f) { f.reconnect(f.conn().rooms); }},
      {"refused while another room was shown",
       [&](RoomFixture& f) {
         f.d.send(msg::OpenRoom{kRandom});
         refuse(f);
         f.d.send(msg::OpenRoom{kGeneral});
       }},
  };
  for (const Case& c : cases) {
    RoomFixture f;
    std::vector<media::ImageHandle> pictures;
    for (std::uint8_t i = 0; i < 4; ++i) {
      const auto shade = static_cast<std::uint8_t>(40 * i);
      pictures.push_back(media::make_handle(media::DecodedImage{2, 2, std::vector<std::uint8_t>(16, shade)}));
      protocol::Attachment a;
      a.id = std::string(64, char('a' + i));
      f.entry().attachments.push_back(PA{.id = f.entry().next_attachment_id++,
                                         .name = std::string(1, char('a' + i)) + ".png",
                                         .state = PA::Uploaded{a},
                                         .preview = pictures.back()});
    }
    f.d.send(msg::ComposerChanged{"look"});
    f.d.send(msg::SendMessage{});
    ASSERT_TRUE(f.entry().attachments.empty()) << c.what;
    // One image attached meanwhile leaves room for three: the fourth waits.
    const protocol::Attachment other{std::string(64, 'n'), protocol::ImageKind::Png, 2, 2, 9};
    f.entry().attachments.push_back(
        PA{.id = f.entry().next_attachment_id++, .name = "new.png", .state = PA::Uploaded{other}});
    c.end(f);
    EXPECT_EQ(f.entry().composer, "look") << c.what;
    ASSERT_EQ(f.entry().attachments.size(), app::MAX_PENDING_IMAGES) << c.what;
    f.d.send(msg::RemoveAttachment{f.entry().attachments.front().id});
    ASSERT_EQ(f.entry().attachments.size(), 4u) << c.what;
    for (std::size_t i = 0; i < 4; ++i) {
      const PA& a = f.entry().attachments[i];
      EXPECT_EQ(a.name, std::string(1, char('a' + i)) + ".png") << c.what;
      EXPECT_EQ(a.preview, pictures[i]) << c.what << ": image " << i;
      EXPECT_EQ(std::get<PA::Uploaded>(a.state).attachment.id, std::string(64, char('a' + i))) << c.what;
    }
  }
}

// A notice saying where a text went used to be replaced at once by the next
// one (a rate limit arriving with it); one carrying the text itself lasted 10 s.
TEST(Sending, ANoticeOfWhereATextWentHasItsTime) {
  RoomFixture f;
  f.d.send(msg::ComposerChanged{"one\x01"});
  f.d.send(msg::SendMessage{});
  f.d.send(msg::ComposerChanged{"draft"});
  f.server(SM::Error{protocol::ErrorCode::InvalidInput, "messages must be plain text"});
  const std::string kept = f.app().notice.text.value_or("");
  ASSERT_NE(kept.find("kept below your draft"), std::string::npos) << kept;
  app::set_notice(f.app(), "You're going too fast, wait a moment");
  app::set_notice(f.app(), "Copied to clipboard");
  EXPECT_EQ(f.app().notice.text, kept);
  f.d.send(msg::NoticeTick{});
  f.d.advance(app::notice_duration(kept) - 1ms);
  f.d.send(msg::NoticeTick{});
  EXPECT_EQ(f.app().notice.text, kept);
  f.d.advance(1ms);
  f.d.send(msg::NoticeTick{});
  EXPECT_EQ(f.app().notice.text, "You're going too fast, wait a moment");
  f.d.send(msg::DismissNotice{});
  EXPECT_EQ(f.app().notice.text, "Copied to clipboard");
  f.d.send(msg::DismissNotice{});
  EXPECT_FALSE(f.app().notice.text);

  // Carrying the text itself, it stays until dismissed.
  RoomFixture blocked;
  std::filesystem::create_directory(blocked.d.data_dir() / "unsent-messages.txt");
  blocked.d.send(msg::ComposerChanged{"sent?"});
  blocked.d.send(msg::SendMessage{});
  blocked.server(SM::RoomDeleted{kGeneral});
  const std::string carried = blocked.app().notice.text.value_or("");
  ASSERT_NE(carried.find("sent?"), std::string::npos) << carried;
  app::set_notice(blocked.app(), "Copied to clipboard");
  for (int i = 0; i < 200; ++i) {
    blocked.d.send(msg::NoticeTick{});
    blocked.d.advance(500ms);
  }
  EXPECT_EQ(blocked.app().notice.text, carried);
  blocked.d.send(msg::DismissNotice{});
  EXPECT_EQ(blocked.app().notice.text, "Copied to clipboard");
}

// An unsent file made earlier with a wider mode kept it.
TEST(Sending, TheUnsentFileIsTheUsersAloneEvenWhenItExisted) {
  RoomFixture f;
  const auto path = f.d.data_dir() / "unsent-messages.txt";
  { std::ofstream(path) << "old\n"; }
  ::chmod(path.c_str(), 0644);
  f.d.send(msg::ComposerChanged{"kept"});
  f.d.send(msg::SendMessage{});
  f.server(SM::RoomDeleted{kGeneral});
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(unsent_file(f).find("old\n"), std::string::npos);
  EXPECT_NE(unsent_file(f).find("\nkept\n"), std::string::npos);
}

TEST(Texts, IsolateKeepsNamesFromReorderingTheSentence) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Ana", "\u2068Ana\u2069"},
      {"", "\u2068\u2069"},
      {"\u202Eevil", "\u2068\u202Eevil\u2069"},         // an override ends with our isolate
      {"a\u2069\u202Eb", "\u2068a\u202Eb\u2069"},         // a stray close would end ours early
      {"\u2067x", "\u2068\u2067x\u2069\u2069"},           // an open isolate is closed first
      {"\u2066x\u2069y", "\u2068\u2066x\u2069y\u2069"},   // balanced ones stay
      {"a\xff", "\u2068a\uFFFD\u2069"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(app::isolate(name), expected) << name;
}

TEST(Texts, TrimAndNewlines) {
  EXPECT_EQ(app::trim_white_space("\u00a0\u2003 hi there\n\u3000"), "hi there");
  EXPECT_EQ(app::trim_white_space(" \t "), "");
  EXPECT_EQ(app::normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
}

}  // namespace
}  // namespace pilsar::test
