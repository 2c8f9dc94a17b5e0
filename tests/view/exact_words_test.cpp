// What people wrote or named (messages and their links, names, rooms,
// channels, rules) is drawn character for character, where the font would
// turn the x of "976x5" into a multiplication sign; the interface's own words
// keep the font as it is.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "fixture.hpp"

namespace pilsar::test {
namespace {

// Each name holds an x between digits: a text that shows one is drawn exactly.
struct Words : ViewFixture {
  app::ChannelEntry* entry = nullptr;

  // Builds one channel screen, channel 7, in which every text a person wrote or named holds a
  // digit, an x and a digit, so that any of them can be checked for exact drawing.
  Words() {
    sign_in();
    app().session->user.display_name = "Ana 1x1";
    app().session->user.username = "ana1x1";
    entry = &add_channel(7);
    entry->server.name = "Lounge 2x2";
    auto& c = *entry->connection;
    c.server_name = "Lounge 2x2";
    c.features = {"typing"};
    // Bo's member record is copied, changed and upserted back, as change_member does; c.you is
    // then taken from the members.
    protocol::Member bo = c.members.at(kBo);
    bo.display_name = "Bo 3x4";
    bo.username = "bo3x4";
    bo.online = true;
    c.members.upsert(bo);
    c.you = c.members.at(kAna);
    c.rooms.push_back(protocol::Room{.id = 1, .kind = protocol::RoomKind::Text, .name = "plans 5x6"});
    c.rooms.push_back(protocol::Room{.id = 2, .kind = protocol::RoomKind::Voice, .name = "talk 7x8"});
    c.voice[5] = protocol::VoiceState{kBo, 2, 5, false, false};
    entry->selected_room = 1;
    // A typing mark from Bo in room 1 makes the "is typing" line that the first scene expects.
    entry->typing[1][kBo] = app::Instant{};
    c.messages[1].requested = true;
    int id = 0;
    // Three bodies: one with a link, one plain, and one with bold, italic, code, a mention and a
    // quote, so that text split by markup must also come out exact, for example "bold 4x4".
    for (const char* body : {"code 976x5 https://example.org/size3x4", "plain 9x9",
                             "**bold 4x4** *italic 4x4* `code 4x4` @bo3x4 > 6x6"}) {
      protocol::Message m;
      m.id = ++id;
      m.room_id = 1;
      m.author_id = kBo;
      // Each created_at is one more than the last, so the messages keep the order 1, 2, 3.
      m.created_at = 1'700'000'000'000 + id;
      m.body = body;
      c.messages[1].put(m);
    }
    // Keyed by the exact URL in the first message, so the preview's title, description and site
    // show beside it.
    app().link_previews["https://example.org/size3x4"] =
        preview::LinkPreview{"Sizes 3x4", std::string("All of 3x4 here"), std::string("example 8x8"), {}};
    app().view_channel = 7;
  }
  app::ChannelConnection& conn() { return *entry->connection; }
};

// One state of the screen: set changes the fixture before it is drawn, and the two lists hold
// texts expected exact and texts expected in the plain font.
struct Scene {
  const char* name;
  std::function<void(Words&)> set;
  std::vector<std::string> people;     // shown, each drawn exactly
  std::vector<std::string> interface;  // shown, in the font as it is
};

TEST(ExactWords, PeoplesWordsAreDrawnAsTypedTheInterfaceKeepsItsFont) {
  const std::regex digits_x_digits("[0-9]x[0-9]");
  const Scene scenes[] = {
      {"channel screen", [](Words&) {},
       {"Lounge 2x2", "Ana 1x1", "plans 5x6", "talk 7x8", "Bo 3x4", "code 976x5 https://example.org/size3x4",
        "plain 9x9", "bold 4x4", "Sizes 3x4", "All of 3x4 here", "example 8x8", "is typing"},
       {"TEXT", "VOICE"}},
      {"profile card",
       [](Words& w) { w.app().profile_card = app::ProfileCard{7, kBo, app::ProfileCard::Open{}}; },
       {"Bo 3x4", "@bo3x4"},
       {"Member"}},
      {"member menu", [](Words& w) { w.app().member_menu = app::MemberMenu{kBo, 7, 300, 200}; },
       {"Bo 3x4", "@bo3x4"},
       {"View profile", "Copy username"}},
      {"mention suggestions", [](Words& w) { w.entry->composer = "@bo"; }, {"Bo 3x4", "@bo3x4"}, {"Tab"}},
      {"rules",
       [](Words& w) {
         // The link's "a1x1" is not listed in the scene, but the last loop still requires it to be
         // drawn exactly.
         w.conn().rules = "# Rules 3x4\n\nKeep to 5x5 words, see https://example.org/a1x1";
         w.entry->flags.rules_shown = true;
       },
       {"Rules 3x4", "Keep to 5x5 words"},
       {}},
      {"Spanish", [](Words&) { UI_LANGUAGE = 1; }, {"está escribiendo", "Este es el comienzo de #"},
       {"TEXTO", "VOZ"}},
  };
  for (const Scene& s : scenes) {
    SCOPED_TRACE(s.name);
    // A fresh Words for each scene; its destructor resets UI_LANGUAGE to 0, so the Spanish scene
    // does not leak into the others.
    Words w;
    s.set(w);
    w.refresh();
    w.harness.frame();
    const auto shown = w.harness.texts_exactness();
    // Matches by substring, since a person's text may sit inside a longer drawn run.
    auto find = [&](const std::string& part) {
      return std::ranges::find_if(shown, [&](const auto& t) { return t.first.find(part) != std::string::npos; });
    };
    for (const std::string& part : s.people) {
      auto it = find(part);
      if (it == shown.end()) {
        ADD_FAILURE() << part << " is not shown";
        continue;
      }
      EXPECT_TRUE(it->second) << it->first;
    }
    for (const std::string& label : s.interface) {
      // Interface labels must match whole, so a label never matches a person's text that merely
      // contains it.
      auto it = std::ranges::find_if(shown, [&](const auto& t) { return t.first == label; });
      if (it == shown.end()) {
        ADD_FAILURE() << label << " is not shown";
        continue;
      }
      EXPECT_FALSE(it->second) << label;
    }
    // Whatever else shows a name is drawn as typed too.
    for (const auto& [text, exact] : shown) {
      if (std::regex_search(text, digits_x_digits)) {
        EXPECT_TRUE(exact) << text;
      }
    }
  }
}

}  // namespace
}  // namespace pilsar::test
