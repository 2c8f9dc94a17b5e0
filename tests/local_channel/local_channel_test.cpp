// The local channel program with real client sessions over loopback QUIC.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>
#include <pilsar/protocol/invite.hpp>
#include <pilsar/protocol/voice.hpp>

#include "audio/mod.hpp"
#include "local_channel/local_channel.hpp"
#include "net/harness.hpp"
#include "net/voice_sink.hpp"

namespace pilsar::net::test {
namespace {

using protocol::ClientMessage;
using protocol::ServerMessage;

// The program, started with the fake account's key; its "key=value" lines.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      std::string bin = PILSAR_LOCAL_CHANNEL_BIN;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Lines up to and including the one that starts with `last`, as key -> value.
  std::map<std::string, std::string> read_until(const std::string& last, std::chrono::milliseconds limit = 10s) {
    std::map<std::string, std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char ch;
      if (::read(out_, &ch, 1) != 1) break;
      if (ch != '\n') {
        line += ch;
        continue;
      }
      auto eq = line.find('=');
      if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
      if (line.starts_with(last + "=")) return seen;
      line.clear();
    }
    ADD_FAILURE() << "no " << last << " line";
    return seen;
  }

  // SIGTERM, then the exit status (or -1 when it does not end in time).
  int terminate(std::chrono::milliseconds limit = 5s) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// One signed-in user with a connection stream to the program.
struct User {
  User(testing::FakeAccount& fake, const std::string& id, const std::string& name)
      : username(name),
        identity{*account::AccountClient::make(fake.base_url(), ""), fake.token(), device},
        user_id(*protocol::Uuid::parse(id)) {}

  // The fake certifies whoever it was last told about; this identity fetches
  // its certificate on connecting and keeps it cached afterwards.
  void connect(testing::FakeAccount& fake, NetRuntime& runtime, const protocol::InviteLink& link) {
    fake.set_user_json(nlohmann::json{{"id", user_id.to_string()},
                                      {"email", username + "@example.org"},
                                      {"username", username},
                                      {"display_name", username},
                                      {"avatar_url", nullptr}}
                           .dump());
    fake.set_device_key(device.public_key);
    SessionConfig c{link.host, identity, link.invite, std::nullopt, {}, {}, {}, {}, link.port, link.fingerprint};
    c.use_slots(slots);
    stream.emplace(start_channel_stream(runtime, c, fast_settings()));
    for (int i = 0; i < 4 && !welcome; ++i) {
      auto e = next_event(stream->events());
      if (auto* connected = e.get_if<NetEvent::Connected>()) {
        welcome = connected->welcome;
        features = connected->features;
        fingerprint = connected->fingerprint;
        commands = connected->commands;
      }
    }
    ASSERT_TRUE(welcome.has_value());
  }

  void send(ClientMessage m) { ASSERT_TRUE(commands->send(std::move(m))); }

  // Server messages up to the first that `pred` accepts; that one, or nothing.
  template <class Pred>
  std::optional<ServerMessage> wait_for(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = stream->events().recv_for(100ms);
      if (!e) continue;
      auto* s = e->get_if<NetEvent::Server>();
      if (!s) continue;
      seen.push_back(s->message);
      if (pred(s->message)) return s->message;
    }
    return std::nullopt;
  }
  template <class T>
  std::optional<T> wait_for() {
    auto m = wait_for([](const ServerMessage& s) { return s.is<T>(); });
    if (!m) return std::nullopt;
    return *m->template get_if<T>();
  }

  std::string username;
  store::DeviceKey device = store::DeviceKey::generate();
  account::AccountIdentity identity;
  protocol::Uuid user_id;
  ChannelSlots slots = ChannelSlots::make();
  std::optional<ChannelStream> stream;
  std::optional<protocol::Welcome> welcome;
  std::vector<std::string> features;
  protocol::Fingerprint fingerprint;
  std::optional<CommandSender> commands;
  std::vector<ServerMessage> seen;
};

std::int64_t room_of_kind(const protocol::Welcome& w, protocol::RoomKind kind) {
  for (auto& r : w.rooms)
    if (r.kind == kind) return r.id;
  ADD_FAILURE() << "no room of that kind";
  return 0;
}

TEST(LocalChannel, TwoClientsTalkSignedAndShareVoice) {
  testing::FakeAccount fake;
  auto key = fake.auth_key();
  Program program({"--key-id", key.kid, "--public-key", key.public_key, "--name", "Test place"});
  auto lines = program.read_until("invite");
  ASSERT_TRUE(lines.contains("address") && lines.contains("fingerprint")) << lines.size();
  auto link = protocol::parse_invite_link(lines["invite"]);
  ASSERT_TRUE(link.has_value()) << lines["invite"];
  EXPECT_EQ(protocol::format_authority(link->host, link->port), lines["address"]);
  ASSERT_TRUE(link->fingerprint && link->invite);
  EXPECT_EQ(link->fingerprint->fmt_display(), lines["fingerprint"]);

  // Declared before the runtime, so their slots outlive every stream.
  User ana(fake, std::string(testing::FakeAccount::kUserId), "ana");
  User bob(fake, "0b0b0b0b-1111-4222-8333-444455556666", "bob");
  NetRuntime runtime{2, 1};

  ana.connect(fake, runtime, *link);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ana.welcome->server_name, "Test place");
  EXPECT_EQ(ana.welcome->you.role, protocol::Role::Owner);  // the first to join
  EXPECT_TRUE(ana.welcome->your_permissions.contains(protocol::Permissions::MANAGE_SERVER));
  EXPECT_EQ(ana.fingerprint, *link->fingerprint);
  EXPECT_TRUE(protocol::has_feature(ana.features, "signed-messages"));

  bob.connect(fake, runtime, *link);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(bob.welcome->you.role, protocol::Role::Member);
  EXPECT_FALSE(bob.welcome->your_permissions.contains(protocol::Permissions::MANAGE_ROOMS));
  EXPECT_NE(bob.welcome->your_ssrc, ana.welcome->your_ssrc);
  ASSERT_EQ(bob.welcome->members.size(), 2u);
  auto bob_joined = ana.wait_for([&](const ServerMessage& m) {
    auto* u = m.get_if<ServerMessage::MemberUpserted>();
    return u && u->value.user_id == bob.user_id && u->value.online;
  });
  EXPECT_TRUE(bob_joined.has_value());

  // A signed message from ana reaches bob with its proof and ana's certificate.
  const auto text_room = room_of_kind(*ana.welcome, protocol::RoomKind::Text);
  const std::string body = "hello bob";
  protocol::MessageSigningFields fields{ana.fingerprint, text_room, ana.user_id, std::nullopt, body, {}};
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto proof = protocol::sign_message(fields, protocol::SigningKey::from_seed(ana.device.seed), now_ms);
  ana.send(ClientMessage::SendMessageSigned{text_room, body, 7, {}, proof});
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
  protocol::MessageSigningFields received{bob.fingerprint, created->message.room_id, created->message.author_id,
                                          std::nullopt, created->message.body, {}};
  EXPECT_TRUE(protocol::verify_message_proof(*proofs->proofs[0].second, proofs->certs[0], std::vector{key}, received));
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
  auto forbidden = bob.wait_for<ServerMessage::Error>();
  ASSERT_TRUE(forbidden.has_value());
  EXPECT_EQ(forbidden->code, protocol::ErrorCode::Forbidden);

  // History in pages, oldest first, with the proofs before each page.
  for (int i = 0; i < 3; ++i) bob.send(ClientMessage::SendMessage{text_room, "n" + std::to_string(i), 1, {}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bob.wait_for<ServerMessage::MessageCreated>());
  bob.send(ClientMessage::RequestHistory{text_room, std::nullopt, 2});
  auto page = bob.wait_for<ServerMessage::History>();
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->messages[0].body, "n1");
  EXPECT_EQ(page->messages[1].body, "n2");
  bob.send(ClientMessage::RequestHistory{text_room, page->messages[0].id, 2});
  auto older = bob.wait_for<ServerMessage::History>();
  ASSERT_TRUE(older.has_value());
  ASSERT_EQ(older->messages.size(), 2u);
  EXPECT_FALSE(older->has_more);
  EXPECT_EQ(older->messages[0].body, body);
  EXPECT_EQ(older->messages[1].body, "n0");

  // Both join the voice room; ana's voice reaches bob's engine under ana's ssrc.
  const auto voice_room = room_of_kind(*ana.welcome, protocol::RoomKind::Voice);
  ana.send(ClientMessage::JoinVoice{voice_room});
  bob.send(ClientMessage::JoinVoice{voice_room});
  auto in_room = [&](User& u, const protocol::Uuid& who) {
    return u.wait_for([&](const ServerMessage& m) {
      auto* v = m.get_if<ServerMessage::VoiceStateChanged>();
      return v && v->value.user_id == who && v->value.room_id == voice_room;
    });
  };
  ASSERT_TRUE(in_room(bob, bob.user_id));
  ASSERT_TRUE(in_room(ana, bob.user_id));
  audio::AudioEngine engine;
  engine.shared = std::make_shared<audio::AudioShared>();
  set_voice_sink(*bob.slots.voice_sink, engine);
  auto heard = [&] {
    std::lock_guard lock(engine.shared->peers_mutex);
    return engine.shared->peers.contains(ana.welcome->your_ssrc);
  };
  const std::vector<std::uint8_t> opus(40, 0x5a);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::uint16_t sequence = 0;
  while (!heard() && std::chrono::steady_clock::now() < deadline) {
    ana.slots.voice.send(protocol::encode_voice_packet(opus, sequence, 960u * sequence));
    ++sequence;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(heard());
  set_voice_sink(*bob.slots.voice_sink, std::nullopt);

  // Ending the streams and the program.
  bob.stream.reset();
  auto bob_left = ana.wait_for([&](const ServerMessage& m) {
    auto* u = m.get_if<ServerMessage::MemberUpserted>();
    return u && u->value.user_id == bob.user_id && !u->value.online;
  });
  EXPECT_TRUE(bob_left.has_value());
  ana.stream.reset();
  EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pilsar::net::test
