// The local channel program with real client sessions over loopback QUIC.
#include <pilsar/protocol/voice.hpp>

#include "audio/mod.hpp"
#include "local_channel/harness.hpp"
#include "net/voice_sink.hpp"

namespace pilsar::net::test {
namespace {

// Fixed account ids for the other users; each differs from FakeAccount::kUserId, which ana uses.
constexpr const char* kBobId = "0b0b0b0b-1111-4222-8333-444455556666";
constexpr const char* kCarlId = "0c0c0c0c-1111-4222-8333-444455556666";

// Starts Program directly instead of Running, so every printed line (address, fingerprint, invite)
// can be checked against the parsed link.
TEST(LocalChannel, TwoClientsTalkSignedAndShareVoice) {
  testing::FakeAccount fake;
  auto key = fake.auth_key();
  Program program({"--key-id", key.kid, "--public-key", key.public_key, "--name", "Test place"});
  // Blocks for up to the default 10 s until the "invite" line; the key=value lines printed before
  // it are collected in the same map.
  auto lines = program.read_until("invite");
  ASSERT_TRUE(lines.contains("address") && lines.contains("fingerprint")) << lines.size();
  auto link = protocol::parse_invite_link(lines["invite"]);
  ASSERT_TRUE(link.has_value()) << lines["invite"];
  // The address line must be the link's host and port written as one authority.
  EXPECT_EQ(protocol::format_authority(link->host, link->port), lines["address"]);
  ASSERT_TRUE(link->fingerprint && link->invite);
  EXPECT_EQ(link->fingerprint->fmt_display(), lines["fingerprint"]);

  NetRuntime runtime{2, 1};  // its streams end with the users, before it does
  User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
  User bob(fake, kBobId, "bob");

  // connect first tells the fake about ana and her device key, so the certificate fetched on
  // connecting is hers.
  ana.connect(fake, runtime, *link);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ana.welcome->server_name, "Test place");
  EXPECT_EQ(ana.welcome->you.role, protocol::Role::Owner);  // the first to join
  EXPECT_TRUE(ana.welcome->your_permissions.contains(protocol::Permissions::MANAGE_SERVER));
  // The fingerprint reported on connecting must be the one pinned in the invite link.
  EXPECT_EQ(ana.fingerprint, *link->fingerprint);
  EXPECT_TRUE(protocol::has_feature(ana.features, "signed-messages"));

  bob.connect(fake, runtime, *link);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(bob.welcome->you.role, protocol::Role::Member);
  EXPECT_FALSE(bob.welcome->your_permissions.contains(protocol::Permissions::MANAGE_ROOMS));
  // Each session gets its own ssrc; the voice check below tells ana's packets apart by it.
  EXPECT_NE(bob.welcome->your_ssrc, ana.welcome->your_ssrc);
  ASSERT_EQ(bob.welcome->members.size(), 2u);
  // Ana learns of bob as a MemberUpserted that marks him online. wait_for skips other server
  // messages while it waits.
  auto bob_joined = ana.wait_for([&](const ServerMessage& m) {
    auto* u = m.get_if<ServerMessage::MemberUpserted>();
    return u && u->value.user_id == bob.user_id && u->value.online;
  });
  EXPECT_TRUE(bob_joined.has_value());

  // A signed message from ana reaches bob with its proof and ana's certificate.
  const auto text_room = room_of_kind(*ana.welcome, protocol::RoomKind::Text);
  const std::string body = "hello bob";
  // The fourth field is the id of an edited message; a new message has none. The attachment list
  // is empty, as in the request below.
  protocol::MessageSigningFields fields{ana.fingerprint, text_room, ana.user_id, std::nullopt, body, {}};
  // Wall-clock milliseconds since the epoch. The server refuses proofs whose time is far from its
  // own; the edit test shows one an hour old being refused.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Signed with the seed of the device key that connect handed to the fake, so it matches this
  // connection's certificate.
  auto proof = protocol::sign_message(fields, protocol::SigningKey::from_seed(ana.device.seed), now_ms);
  ana.send(ClientMessage::SendMessageSigned{text_room, body, 7, {}, proof});
  // The order matters. wait_for drops what it passes over, so this only succeeds if Proofs arrives
  // before MessageCreated.
  auto proofs = bob.wait_for<ServerMessage::Proofs>();
  auto created = bob.wait_for<ServerMessage::MessageCreated>();
  ASSERT_TRUE(proofs && created);
  EXPECT_EQ(created->message.body, body);
  EXPECT_EQ(created->message.author_id, ana.user_id);
  EXPECT_FALSE(created->nonce.has_value());  // the nonce is the sender's business
  ASSERT_EQ(proofs->proofs.size(), 1u);
  EXPECT_EQ(proofs->proofs[0].first, created->message.id);
  ASSERT_TRUE(proofs->proofs[0].second.has_value());
  ASSERT_EQ(proofs->certs.size(), 1u);
  // Bob rebuilds the signed fields from what he received, using his own fingerprint; it equals
  // ana's because both are connected to the same server.
  protocol::MessageSigningFields received{bob.fingerprint, created->message.room_id, created->message.author_id,
                                          std::nullopt, created->message.body, {}};
  // Checks the proof against ana's certificate, which is itself checked against the fake account's
  // auth key `key`.
  EXPECT_TRUE(protocol::verify_message_proof(*proofs->proofs[0].second, proofs->certs[0], std::vector{key}, received));
  // Ana's own copy comes back carrying her nonce 7, unlike bob's copy.
  auto own = ana.wait_for<ServerMessage::MessageCreated>();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->nonce, std::optional<std::uint64_t>(7));

  // A proof that does not cover the text sent is refused and stored nowhere.
  ana.send(ClientMessage::SendMessageSigned{text_room, "something else", 8, {}, proof});
  auto refused = ana.wait_for<ServerMessage::Error>();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "the signature doesn't match the message");

  // Rights follow the role.
  bob.send(ClientMessage::CreateRoom{protocol::RoomKind::Text, "mine"});
  // Bob joined as a Member, and Members lack MANAGE_ROOMS.
  auto forbidden = bob.wait_for<ServerMessage::Error>();
  ASSERT_TRUE(forbidden.has_value());
  EXPECT_EQ(forbidden->code, protocol::ErrorCode::Forbidden);

  // History in pages, oldest first, with the proofs before each page.
  for (int i = 0; i < 3; ++i) bob.send(ClientMessage::SendMessage{text_room, "n" + std::to_string(i), 1, {}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bob.wait_for<ServerMessage::MessageCreated>());
  // With no anchor and a limit of 2, the newest two come back oldest first. The room holds `body`,
  // n0, n1 and n2 (the refused text was never stored), so the page is n1, n2 with more behind it.
  bob.send(ClientMessage::RequestHistory{text_room, std::nullopt, 2});
  auto page = bob.wait_for<ServerMessage::History>();
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->messages[0].body, "n1");
  EXPECT_EQ(page->messages[1].body, "n2");
  // Anchored at n1's id, the next page is the two before it, `body` and n0, and nothing older
  // remains.
  bob.send(ClientMessage::RequestHistory{text_room, page->messages[0].id, 2});
  auto older = bob.wait_for<ServerMessage::History>();
  ASSERT_TRUE(older.has_value());
  ASSERT_EQ(older->messages.size(), 2u);
  EXPECT_FALSE(older->has_more);
  EXPECT_EQ(older->messages[0].body, body);
  EXPECT_EQ(older->messages[1].body, "n0");

  // Both join the voice room; ana's voice reaches bob's engine under ana's ssrc.
  const auto voice_room = room_of_kind(*ana.welcome, protocol::RoomKind::Voice);
  // Both join. in_room waits for the VoiceStateChanged that places `who` in this voice room.
  ana.send(ClientMessage::JoinVoice{voice_room});
  bob.send(ClientMessage::JoinVoice{voice_room});
  auto in_room = [&](User& u, const protocol::Uuid& who) {
    return u.wait_for([&](const ServerMessage& m) {
      auto* v = m.get_if<ServerMessage::VoiceStateChanged>();
      return v && v->value.user_id == who && v->value.room_id == voice_room;
    });
  };
  // Both must see bob in the room before voice is sent, so the server routes ana's packets to him.
  ASSERT_TRUE(in_room(bob, bob.user_id));
  ASSERT_TRUE(in_room(ana, bob.user_id));
  audio::AudioEngine engine;
  // The engine needs shared state; its `peers` map, keyed by ssrc and guarded by `peers_mutex`,
  // gains an entry once a peer's packets arrive.
  engine.shared = std::make_shared<audio::AudioShared>();
  // Routes voice arriving on bob's connection into `engine`.
  set_voice_sink(*bob.slots.voice_sink, engine);
  auto heard = [&] {
    std::lock_guard lock(engine.shared->peers_mutex);
    return engine.shared->peers.contains(ana.welcome->your_ssrc);
  };
  const std::vector<std::uint8_t> opus(40, 0x5a);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::uint16_t sequence = 0;
  // Sends a packet every 20 ms until bob's engine lists ana's ssrc or 5 s pass. The timestamp
  // rises by 960 per packet, so packet 3 carries 2880.
  while (!heard() && std::chrono::steady_clock::now() < deadline) {
    ana.slots.voice.send(protocol::encode_voice_packet(opus, sequence, 960u * sequence));
    ++sequence;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(heard());
  // Clears bob's sink, so nothing is routed into `engine` after this.
  set_voice_sink(*bob.slots.voice_sink, std::nullopt);

  // Ending the streams and the program.
  bob.stream.reset();
  auto bob_left = ana.wait_for([&](const ServerMessage& m) {
    auto* u = m.get_if<ServerMessage::MemberUpserted>();
    return u && u->value.user_id == bob.user_id && !u->value.online;
  });
  EXPECT_TRUE(bob_left.has_value());
  ana.leave();
  // terminate sends SIGTERM; 0 is a clean exit.
  EXPECT_EQ(program.terminate(), 0);
}

// One admission case: the program's options, and the invite and password bob presents.
struct AdmissionCase {
  const char* name;
  std::vector<std::string> options;
  std::optional<std::optional<std::string>> invite;  // instead of the link's code
  std::optional<std::string> password;
  // Either "welcome" or the fmt_debug text of the Failed event that ends bob's stream.
  std::string outcome;  // "welcome" or the stream's last event
};

TEST(LocalChannel, AdmissionFollowsTheJoinPolicy) {
  // Assigned to `invite`, an empty `none` becomes a set outer optional holding nothing, so no code
  // is sent at all. std::nullopt leaves the outer empty, and the link's own code is used. For
  // `password`, `none` means no password.
  const std::optional<std::string> none;
  const std::vector<std::string> invite_only{"--join-policy", "invite"};
  const std::vector<std::string> password{"--join-policy", "password", "--password", "secret1"};
  const std::vector<std::string> both{"--join-policy", "invite-and-password", "--password", "secret1"};
  // Under invite-and-password, a valid link code without a password fails with PasswordRequired,
  // and a right password without a code fails with InviteRequired.
  const std::vector<AdmissionCase> cases = {
      {"open without anything", {}, none, none, "welcome"},
      {"invite missing", invite_only, none, none, "Failed(Rejected(InviteRequired))"},
      {"invite unknown", invite_only, std::optional<std::string>("nope"), none, "Failed(Rejected(InvalidInvite))"},
      {"invite from the link", invite_only, std::nullopt, none, "welcome"},
      {"password missing", password, none, none, "Failed(Rejected(PasswordRequired))"},
      {"password wrong", password, none, "secret2", "Failed(Rejected(WrongPassword))"},
      {"password right", password, none, "secret1", "welcome"},
      {"both, password missing", both, std::nullopt, none, "Failed(Rejected(PasswordRequired))"},
      {"both, invite missing", both, none, "secret1", "Failed(Rejected(InviteRequired))"},
      {"both given", both, std::nullopt, "secret1", "welcome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake and program for each case, so the first joiner and the invite state never carry
    // over between cases.
    testing::FakeAccount fake;
    Running server(fake, c.options);
    NetRuntime runtime{2, 1};  // its streams end with the users, before it does
    User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
    User bob(fake, kBobId, "bob");
    // The first user owns the channel and needs neither invite nor password.
    ana.invite = none;
    ana.connect(fake, runtime, server.link);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(ana.welcome->you.role, protocol::Role::Owner);
    bob.invite = c.invite;
    bob.password = c.password;
    // Accepted cases must also make bob a plain Member; refused ones compare the debug text of his
    // last event.
    if (c.outcome == "welcome") {
      bob.connect(fake, runtime, server.link);
      ASSERT_FALSE(HasFailure());
      EXPECT_EQ(bob.welcome->you.role, protocol::Role::Member);
    } else {
      EXPECT_EQ(bob.refused(fake, runtime, server.link), c.outcome);
    }
  }
}

TEST(LocalChannel, OwnerOptionNamesTheOwner) {
  testing::FakeAccount fake;
  // Ownership goes to the account named "bob" even though ana joins first.
  Running server(fake, {"--owner", "bob"});
  NetRuntime runtime{2, 1};  // its streams end with the users, before it does
  User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
  User bob(fake, kBobId, "bob");
  ana.connect(fake, runtime, server.link);
  bob.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ana.welcome->you.role, protocol::Role::Member);
  EXPECT_EQ(bob.welcome->you.role, protocol::Role::Owner);
  EXPECT_EQ(bob.welcome->your_permissions.bits, 0xfffu);
}

TEST(LocalChannel, RolesKicksBansAndOneSessionPerAccount) {
  testing::FakeAccount fake;
  Running server(fake);
  NetRuntime runtime{2, 1};  // its streams end with the users, before it does
  User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
  User bob(fake, kBobId, "bob");
  // The same account id with a separately generated device key.
  User bob_elsewhere(fake, kBobId, "bob");  // the same account on another device
  ana.connect(fake, runtime, server.link);
  bob.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());
  // True only for a Forbidden error; no error within 5 s counts as false.
  auto forbidden = [](std::optional<ServerMessage::Error> e) {
    return e && e->code == protocol::ErrorCode::Forbidden;
  };

  // A member may not moderate; an admin may, but not above their own rank.
  bob.send(ClientMessage::Kick{ana.user_id});
  // Bob is still a Member here.
  EXPECT_TRUE(forbidden(bob.wait_for<ServerMessage::Error>()));
  ana.send(ClientMessage::SetRole{bob.user_id, protocol::Role::Admin});
  // The promotion reaches bob as a YourPermissions update.
  auto perms = bob.wait_for<ServerMessage::YourPermissions>();
  ASSERT_TRUE(perms.has_value());
  EXPECT_TRUE(perms->value.contains(protocol::Permissions::KICK | protocol::Permissions::BAN));
  EXPECT_FALSE(perms->value.contains(protocol::Permissions::MANAGE_SERVER));
  bob.send(ClientMessage::Kick{ana.user_id});
  // Even as Admin, bob may not kick ana, the Owner, who ranks above him.
  EXPECT_TRUE(forbidden(bob.wait_for<ServerMessage::Error>()));
  ana.send(ClientMessage::SetRole{bob.user_id, protocol::Role::Member});
  // Waiting for the update makes sure the demotion is in effect before the kick.
  ASSERT_TRUE(bob.wait_for<ServerMessage::YourPermissions>());

  // Kicked: removed, and free to come back to an open channel.
  ana.send(ClientMessage::Kick{bob.user_id});
  // The kick ends bob's stream; failure reads events until the Failed one.
  EXPECT_EQ(bob.failure(), "Failed(Removed { banned: false })");
  EXPECT_TRUE(ana.wait_for([&](const ServerMessage& m) {
    auto* r = m.get_if<ServerMessage::MemberRemoved>();
    return r && r->user_id == bob.user_id;
  }));
  // connect calls start, which drops the ended stream and opens a new one.
  bob.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());

  // Banned: removed and refused until unbanned.
  ana.send(ClientMessage::Ban{bob.user_id});
  EXPECT_EQ(bob.failure(), "Failed(Removed { banned: true })");
  // A new attempt while banned is refused.
  EXPECT_EQ(bob.refused(fake, runtime, server.link), "Failed(Rejected(Banned))");
  ana.send(ClientMessage::ListBans{});
  auto bans = ana.wait_for<ServerMessage::Bans>();
  ASSERT_TRUE(bans.has_value());
  ASSERT_EQ(bans->value.size(), 1u);
  EXPECT_EQ(bans->value[0].user_id, bob.user_id);
  EXPECT_EQ(bans->value[0].username, "bob");
  // The answer to Unban is the updated ban list, now empty.
  ana.send(ClientMessage::Unban{bob.user_id});
  auto after = ana.wait_for<ServerMessage::Bans>();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->value.empty());
  bob.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());

  // The same account from another device replaces the older session.
  bob_elsewhere.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(bob.failure(), "Failed(SignedInElsewhere)");
  // Ana's session is unaffected by the swap and still answers a Ping.
  ana.send(ClientMessage::Ping{5});
  EXPECT_TRUE(ana.wait_for<ServerMessage::Pong>());
}

TEST(LocalChannel, InvitesReportsAndRules) {
  testing::FakeAccount fake;
  // Invite-only: ana connects with the link's code, which is the default when `invite` is unset.
  Running server(fake, {"--join-policy", "invite"});
  NetRuntime runtime{2, 1};  // its streams end with the users, before it does
  User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
  User bob(fake, kBobId, "bob");
  User carl(fake, kCarlId, "carl");
  ana.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());

  // A single-use invite lets one new member in, then is gone.
  ana.send(ClientMessage::CreateInvite{1, 3600});
  auto made = ana.wait_for<ServerMessage::InviteCreated>();
  ASSERT_TRUE(made.has_value());
  // The first field of CreateInvite shows up as uses_left.
  EXPECT_EQ(made->value.uses_left, std::optional<std::uint32_t>(1));
  EXPECT_EQ(made->value.created_by, ana.user_id);
  ASSERT_TRUE(made->value.expires_at.has_value());
  bob.invite = std::optional<std::string>(made->value.code);
  bob.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());
  // Carl reuses bob's code after its single use.
  carl.invite = bob.invite;
  EXPECT_EQ(carl.refused(fake, runtime, server.link), "Failed(Rejected(InvalidInvite))");
  // Bob's spent code is no longer listed.
  ana.send(ClientMessage::ListInvites{});
  auto listed = ana.wait_for<ServerMessage::Invites>();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->value.size(), 1u);  // the program's own invite
  EXPECT_EQ(listed->value[0].code, *server.link.invite);

  // Reports reach the moderators; nobody reports their own message.
  const auto room = room_of_kind(*ana.welcome, protocol::RoomKind::Text);
  ana.send(ClientMessage::SendMessage{room, "buy now", 1, {}});
  // Bob receives ana's message and reports it.
  auto message = bob.wait_for<ServerMessage::MessageCreated>();
  ASSERT_TRUE(message.has_value());
  bob.send(ClientMessage::ReportMessage{message->message.id, protocol::ChannelReportReason::Spam, "ads"});
  EXPECT_TRUE(bob.wait_for<ServerMessage::ReportSent>());
  // As Owner, ana is told the number of open reports.
  auto open = ana.wait_for<ServerMessage::ReportsOpen>();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->count, 1u);
  ana.send(ClientMessage::ListReports{});
  auto reports = ana.wait_for<ServerMessage::Reports>();
  ASSERT_TRUE(reports.has_value());
  ASSERT_EQ(reports->value.size(), 1u);
  EXPECT_EQ(reports->value[0].message.body, "buy now");
  EXPECT_TRUE(reports->value[0].still_there);
  ASSERT_EQ(reports->value[0].entries.size(), 1u);
  EXPECT_EQ(reports->value[0].entries[0].note, "ads");
  ana.send(ClientMessage::ReportMessage{message->message.id, protocol::ChannelReportReason::Other, ""});
  auto own = ana.wait_for<ServerMessage::Error>();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->message, "that's your own message");
  // Resolving the report brings the open count back to 0.
  ana.send(ClientMessage::ResolveReport{message->message.id});
  auto resolved = ana.wait_for<ServerMessage::ReportsOpen>();
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->count, 0u);

  // Rules go to everyone; only who manages the channel sets them.
  ana.send(ClientMessage::SetRules{"Be kind"});
  auto rules = bob.wait_for<ServerMessage::Rules>();
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->text, "Be kind");
  // Bob is a Member and may not set rules.
  bob.send(ClientMessage::SetRules{"anything goes"});
  auto refused = bob.wait_for<ServerMessage::Error>();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, protocol::ErrorCode::Forbidden);
}

// Every bad command line must end with exit status 2 within 5 s; wait_exit gives -1 if the program
// is still running or was ended by a signal.
TEST(LocalChannel, CommandLineMistakesEndWithUsage) {
  testing::FakeAccount fake;
  auto key = fake.auth_key();
  // No arguments, a key id alone, a public key that is not base64, a port above 65535, a password
  // policy without --password, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--key-id", key.kid},
      {"--key-id", key.kid, "--public-key", "not base64"},
      {"--key-id", key.kid, "--public-key", key.public_key, "--port", "70000"},
      {"--key-id", key.kid, "--public-key", key.public_key, "--join-policy", "password"},
      {"--key-id", key.kid, "--public-key", key.public_key, "--bogus", "1"},
  };
  for (const auto& args : cases) {
    // wait_exit reaps the child and sets pid_ to -1, so the destructor then only closes the pipe.
    Program program(args);
    EXPECT_EQ(program.wait_exit(), 2) << ::testing::PrintToString(args);
  }
}

TEST(LocalChannel, EditsDeletesTypingAndRooms) {
  testing::FakeAccount fake;
  Running server(fake);
  NetRuntime runtime{2, 1};  // its streams end with the users, before it does
  User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
  User bob(fake, kBobId, "bob");
  ana.connect(fake, runtime, server.link);
  bob.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());
  const auto room = room_of_kind(*ana.welcome, protocol::RoomKind::Text);
  // Gives "no error" when no Error arrives within 5 s, so a miss shows up as a mismatched EXPECT.
  auto error_text = [](User& u) {
    auto e = u.wait_for<ServerMessage::Error>();
    return e ? e->message : std::string("no error");
  };

  // Bob's typing notice is relayed to ana with his user id.
  bob.send(ClientMessage::Typing{room});
  auto typing = ana.wait_for<ServerMessage::Typing>();
  ASSERT_TRUE(typing.has_value());
  EXPECT_EQ(typing->user_id, bob.user_id);

  ana.send(ClientMessage::SendMessage{room, "first", 1, {}});
  auto created = bob.wait_for<ServerMessage::MessageCreated>();
  ASSERT_TRUE(created.has_value());
  const auto id = created->message.id;

  // A signed edit covers the edited message's id; the proofs come first.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Unlike a new message's fields, an edit's fields carry the edited message's id.
  protocol::MessageSigningFields fields{ana.fingerprint, room, ana.user_id, id, "second", {}};
  auto proof = protocol::sign_message(fields, protocol::SigningKey::from_seed(ana.device.seed), now_ms);
  ana.send(ClientMessage::EditMessageSigned{id, "second", proof});
  auto proofs = bob.wait_for<ServerMessage::Proofs>();
  auto edited = bob.wait_for<ServerMessage::MessageEdited>();
  ASSERT_TRUE(proofs && edited);
  EXPECT_EQ(edited->value.body, "second");
  EXPECT_TRUE(edited->value.edited_at.has_value());
  ASSERT_EQ(proofs->proofs.size(), 1u);
  // The stored proof is passed on to bob unchanged.
  EXPECT_EQ(proofs->proofs[0].second, std::optional(proof));
  // The same proof presented as a new message does not verify.
  ana.send(ClientMessage::SendMessageSigned{room, "second", 2, {}, proof});
  EXPECT_EQ(error_text(ana), "the signature doesn't match the message");
  // Made on another device, or long ago.
  auto other = protocol::sign_message(fields, protocol::SigningKey::generate(), now_ms);
  ana.send(ClientMessage::EditMessageSigned{id, "second", other});
  EXPECT_EQ(error_text(ana), "sign with this connection's device");
  // 3600000 ms is one hour in the past.
  auto stale = protocol::sign_message(fields, protocol::SigningKey::from_seed(ana.device.seed), now_ms - 3600000);
  ana.send(ClientMessage::EditMessageSigned{id, "second", stale});
  EXPECT_EQ(error_text(ana), "the signature's time is off; check the clock");

  // Only the author edits; the author or a moderator deletes.
  bob.send(ClientMessage::EditMessage{id, "mine now"});
  EXPECT_EQ(error_text(bob), "only the author edits a message");
  bob.send(ClientMessage::DeleteMessage{id});
  EXPECT_EQ(error_text(bob), "not allowed");
  // 4001 bytes is one over the 4000 limit.
  ana.send(ClientMessage::SendMessage{room, std::string(4001, 'x'), 3, {}});
  EXPECT_EQ(error_text(ana), "messages must be 1-4000 bytes");
  ana.send(ClientMessage::DeleteMessage{id});
  auto deleted = bob.wait_for<ServerMessage::MessageDeleted>();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->message_id, id);
  ana.send(ClientMessage::EditMessage{id, "gone"});
  // Editing after deletion finds no message.
  EXPECT_EQ(error_text(ana), "message not found");

  // Rooms: made, renamed and deleted for everyone; names are checked.
  ana.send(ClientMessage::CreateRoom{protocol::RoomKind::Text, std::string(65, 'n')});
  EXPECT_EQ(error_text(ana), "names must be 1-64 characters");
  ana.send(ClientMessage::CreateRoom{protocol::RoomKind::Text, "news"});
  auto made = bob.wait_for<ServerMessage::RoomUpserted>();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->value.name, "news");
  ana.send(ClientMessage::RenameRoom{made->value.id, "old news"});
  // A rename also arrives as RoomUpserted, with the same id as the creation.
  auto renamed = bob.wait_for<ServerMessage::RoomUpserted>();
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->value.name, "old news");
  EXPECT_EQ(renamed->value.id, made->value.id);
  ana.send(ClientMessage::DeleteRoom{made->value.id});
  auto gone = bob.wait_for<ServerMessage::RoomDeleted>();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->room_id, made->value.id);
  bob.send(ClientMessage::RequestHistory{made->value.id, std::nullopt, 50});
  // The deleted room's history cannot be requested.
  EXPECT_EQ(error_text(bob), "text room not found");
}

TEST(LocalChannel, VoiceStatesAndScreenShareSignalling) {
  testing::FakeAccount fake;
  Running server(fake);
  NetRuntime runtime{2, 1};  // its streams end with the users, before it does
  User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
  User bob(fake, kBobId, "bob");
  ana.connect(fake, runtime, server.link);
  bob.connect(fake, runtime, server.link);
  ASSERT_FALSE(HasFailure());
  const auto text_room = room_of_kind(*ana.welcome, protocol::RoomKind::Text);
  const auto voice_room = room_of_kind(*ana.welcome, protocol::RoomKind::Voice);
  // The value of the first VoiceStateChanged about `who` that `u` receives within 5 s, or nothing.
  auto state_of = [](User& u, const protocol::Uuid& who) {
    auto m = u.wait_for([&](const ServerMessage& s) {
      auto* v = s.get_if<ServerMessage::VoiceStateChanged>();
      return v && v->value.user_id == who;
    });
    return m ? std::optional(m->get_if<ServerMessage::VoiceStateChanged>()->value) : std::nullopt;
  };

  // A text room's id is not accepted as a voice room.
  ana.send(ClientMessage::JoinVoice{text_room});
  auto refused = ana.wait_for<ServerMessage::Error>();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "voice room not found");
  ana.send(ClientMessage::SetVoiceState{true, false});  // kept for the join
  ana.send(ClientMessage::JoinVoice{voice_room});
  // The mute set before joining shows in the join's state, together with ana's ssrc.
  auto joined = state_of(bob, ana.user_id);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->room_id, std::optional(voice_room));
  EXPECT_EQ(joined->ssrc, ana.welcome->your_ssrc);
  EXPECT_TRUE(joined->muted);

  // A share belongs to the sharer's voice room; watchers must be in it.
  ana.send(ClientMessage::StartShare{protocol::ShareSpec{protocol::ShareMode::Game, protocol::VideoCodec::H264, 1280,
                                                         720, 30, false}});
  auto started = bob.wait_for<ServerMessage::ShareStarted>();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->value.user_id, ana.user_id);
  EXPECT_EQ(started->value.room_id, voice_room);
  const auto share = started->value.share_id;
  // Bob is not in the voice room yet.
  bob.send(ClientMessage::WatchShare{share});
  auto outside = bob.wait_for<ServerMessage::Error>();
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->message, "join the share's voice room first");
  bob.send(ClientMessage::JoinVoice{voice_room});
  // Requests are handled in order, so the join takes effect before the watch.
  bob.send(ClientMessage::WatchShare{share});
  auto viewers = ana.wait_for<ServerMessage::ShareViewers>();
  ASSERT_TRUE(viewers.has_value());
  // Ana, the sharer, is told how many viewers she has.
  EXPECT_EQ(viewers->viewers, 1u);
  bob.send(ClientMessage::RequestKeyframe{share});
  // Bob's keyframe request is forwarded to the sharer.
  EXPECT_TRUE(ana.wait_for<ServerMessage::KeyframeRequested>());

  // Leaving voice ends the sharer's share and shows the user in no room.
  ana.send(ClientMessage::LeaveVoice{});
  // Leaving voice ends ana's share first.
  auto ended = bob.wait_for<ServerMessage::ShareEnded>();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->share_id, share);
  auto left = state_of(bob, ana.user_id);
  ASSERT_TRUE(left.has_value());
  // Ana's new state shows her in no room.
  EXPECT_FALSE(left->room_id.has_value());
}

}  // namespace
}  // namespace pilsar::net::test
