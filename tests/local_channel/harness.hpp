#pragma once
// The local channel program run as a child process, and signed-in users that
// connect real channel sessions to it.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>
#include <pilsar/protocol/invite.hpp>

#include "net/harness.hpp"

namespace pilsar::net::test {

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
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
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
    if (pid_ <= 0) return -1;  // reaped already
    ::kill(pid_, SIGTERM);
    return wait_exit(limit);
  }

  // The exit status once the program ends by itself (or -1).
  int wait_exit(std::chrono::milliseconds limit = 5s) {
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
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  ~User() { leave(); }

  // Ends a live stream by letting go of its request queue and reading on to
  // the stream's end (dropping `stream` ends it too, without waiting).
  void leave() {
    if (!stream) return;
    commands.reset();
    for (int i = 0; i < 300 && !stream->events().ended(); ++i) (void)stream->events().recv_for(20ms);
    stream.reset();
  }

  // The fake certifies whoever it was last told about; this identity fetches
  // its certificate on connecting and keeps it cached afterwards.
  void connect(testing::FakeAccount& fake, NetRuntime& runtime, const protocol::InviteLink& link) {
    start(fake, runtime, link);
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

  // An attempt expected to fail: the debug text of the stream's last event.
  std::string refused(testing::FakeAccount& fake, NetRuntime& runtime, const protocol::InviteLink& link) {
    start(fake, runtime, link);
    return failure();
  }

  // Reads the stream's events up to its end; the debug text of the last one.
  std::string failure() {
    for (int i = 0; i < 300; ++i) {
      auto e = next_event(stream->events());
      if (e.is<NetEvent::Failed>()) return e.fmt_debug();
    }
    return "no failure";
  }

  void start(testing::FakeAccount& fake, NetRuntime& runtime, const protocol::InviteLink& link) {
    fake.set_user_json(nlohmann::json{{"id", user_id.to_string()},
                                      {"email", username + "@example.org"},
                                      {"username", username},
                                      {"display_name", username},
                                      {"avatar_url", nullptr}}
                           .dump());
    fake.set_device_key(device.public_key);
    stream.reset();
    welcome.reset();
    commands.reset();
    seen.clear();
    SessionConfig c{link.host, identity, invite.value_or(link.invite), password, {}, {}, {}, {},
                    link.port, link.fingerprint};
    c.use_slots(slots);
    stream.emplace(start_channel_stream(runtime, c, fast_settings()));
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
  // Instead of the link's code, when set; and the channel password.
  std::optional<std::optional<std::string>> invite;
  std::optional<std::string> password;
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

// The program with the fake account's key and `extra` options, and its invite link.
struct Running {
  explicit Running(testing::FakeAccount& fake, std::vector<std::string> extra = {})
      : program([&] {
          auto key = fake.auth_key();
          std::vector<std::string> args{"--key-id", key.kid, "--public-key", key.public_key};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {
    lines = program.read_until("invite");
    auto parsed = protocol::parse_invite_link(lines["invite"]);
    if (parsed) link = *parsed;
    else ADD_FAILURE() << "bad invite line: " << lines["invite"];
  }
  Program program;
  std::map<std::string, std::string> lines;
  protocol::InviteLink link;
};

inline std::int64_t room_of_kind(const protocol::Welcome& w, protocol::RoomKind kind) {
  for (auto& r : w.rooms)
    if (r.kind == kind) return r.id;
  ADD_FAILURE() << "no room of that kind";
  return 0;
}

}  // namespace pilsar::net::test
