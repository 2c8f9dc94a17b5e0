// The local channel with a data directory: a restarted server carries on
// where it stopped.
#include "local/temp_dir.hpp"
#include "local_channel/harness.hpp"
#include "media/fixtures.hpp"
#include "media/transfer.hpp"

namespace pilsar::net::test {
namespace {

using protocol::RoomKind;

// Returns a copy of `args` with `more` appended. `args` is taken by value, so the caller's `kept`
// stays as it was for each later run.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The invite link, the name, rooms, members with their roles, bans, history
// and stored files come back after a stop; a change made just before the
// server was killed outright comes back too.
TEST(LocalChannel, CarriesOnAfterARestart) {
  testing::FakeAccount fake;
  pilsar::test::TempDir dir;
  // The identity and the data directory both live under one temporary directory, so every Running
  // started with `kept` reads and writes the same state.
  const std::vector<std::string> kept{"--identity", (dir.path / "identity").string(), "--data",
                                      (dir.path / "data").string()};
  NetRuntime runtime{2, 1};  // its streams end with the users, before it does
  User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
  User bob(fake, "0b0b0b0b-1111-4222-8333-444455556666", "bob");
  User carl(fake, "0c0c0c0c-1111-4222-8333-444455556666", "carl");
  // The uploaded image, compared byte for byte with the download after the first restart.
  const auto png = fixtures::png(fixtures::noise(20, 10));
  std::string invite, port;
  std::int64_t text_room = 0;
  protocol::Attachment att;
  {
    Running first(fake, kept);
    invite = first.lines["invite"];
    // Saved so the later runs bind the same port; with the kept identity, that lets the second
    // run's invite line equal the first one's.
    port = std::to_string(first.link.port);
    ana.connect(fake, runtime, first.link);
    bob.connect(fake, runtime, first.link);
    carl.connect(fake, runtime, first.link);
    ASSERT_FALSE(HasFailure());
    text_room = room_of_kind(*ana.welcome, RoomKind::Text);
    // Waits up to about 2 s (200 × 10 ms) for ana's media slot to be filled before the upload uses
    // it.
    for (int i = 0; i < 200 && !ana.slots.media->get(); ++i) std::this_thread::sleep_for(10ms);
    auto stored = media::upload_channel_file(png, protocol::ImageKind::Png, ana.slots.media);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    att = stored->first;
    // The message carries the stored file's id, so history after the restart must return the same
    // attachment.
    ana.send(ClientMessage::SendMessage{text_room, "before the restart", 1, {att.id}});
    ana.send(ClientMessage::SetName{"Kept place"});
    ana.send(ClientMessage::SetRole{bob.user_id, protocol::Role::Admin});
    ana.send(ClientMessage::Ban{carl.user_id});
    ana.send(ClientMessage::CreateRoom{RoomKind::Text, "notes"});
    // Requests are handled in order: the last one's answer follows the others.
    ASSERT_TRUE(ana.wait_for([](const ServerMessage& m) {
      auto* r = m.get_if<ServerMessage::RoomUpserted>();
      return r && r->value.name == "notes";
    }));
    // Users leave while the server still runs, so their streams end normally before SIGTERM.
    ana.leave();
    bob.leave();
    carl.leave();
    // A status of 0 means the program stopped cleanly on SIGTERM.
    EXPECT_EQ(first.program.terminate(), 0);
  }
  {
    Running second(fake, with(kept, {"--port", port}));
    EXPECT_EQ(second.lines["invite"], invite);
    ana.connect(fake, runtime, second.link);
    ASSERT_FALSE(HasFailure());
    const auto& w = *ana.welcome;
    EXPECT_EQ(w.server_name, "Kept place");
    EXPECT_EQ(w.you.role, protocol::Role::Owner);
    EXPECT_TRUE(std::any_of(w.rooms.begin(), w.rooms.end(), [](auto& r) { return r.name == "notes"; }));
    // Only two members remain. Carl is left out as banned.
    ASSERT_EQ(w.members.size(), 2u) << "ana and bob; carl is banned";
    for (const auto& m : w.members)
      if (m.user_id == bob.user_id) {
        EXPECT_EQ(m.role, protocol::Role::Admin);
        // Bob has not connected to this run.
        EXPECT_FALSE(m.online);
      }
    EXPECT_EQ(carl.refused(fake, runtime, second.link), "Failed(Rejected(Banned))");

    ana.send(ClientMessage::RequestHistory{text_room, std::nullopt, 10});
    auto page = ana.wait_for<ServerMessage::History>();
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->messages.size(), 1u);
    EXPECT_EQ(page->messages[0].body, "before the restart");
    EXPECT_EQ(page->messages[0].attachments, std::vector{att});
    // The media slot is refilled on reconnecting, so the same wait is needed before opening a
    // transfer stream.
    for (int i = 0; i < 200 && !ana.slots.media->get(); ++i) std::this_thread::sleep_for(10ms);
    auto stream = media::open_transfer_stream(*ana.slots.media);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    auto got = media::download_over(**stream, att, 1 << 20);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, png);

    ana.send(ClientMessage::SendMessage{text_room, "after the restart", 2, {}});
    ASSERT_TRUE(ana.wait_for<ServerMessage::MessageCreated>());
    // The pause comes after the server answered. The Program destructor then kills it with
    // SIGKILL, so the third run shows that this message outlived an unclean stop.
    std::this_thread::sleep_for(1s);
    ana.leave();
    // Killed outright as it goes out of scope.
  }
  // Same identity, data and port again; `third.link` is parsed from this run's own invite line.
  Running third(fake, with(kept, {"--port", port}));
  ana.connect(fake, runtime, third.link);
  ASSERT_FALSE(HasFailure());
  ana.send(ClientMessage::RequestHistory{text_room, std::nullopt, 10});
  auto page = ana.wait_for<ServerMessage::History>();
  ASSERT_TRUE(page.has_value());
  // History is oldest first, so index 1 is the message sent just before the kill.
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_EQ(page->messages[1].body, "after the restart");
  ana.leave();
}

}  // namespace
}  // namespace pilsar::net::test
