// The local account service, as a program over https and in-process, driven
// through the client's own account requests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pilsar/protocol/helpers.hpp>
#include <pilsar/protocol/sign.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "account/identity.hpp"
#include "account/tasks.hpp"
#include "http/http.hpp"
#include "local/scoped_env.hpp"
#include "local/temp_dir.hpp"
#include "local_account/local_account.hpp"
#include "report/report.hpp"

namespace pilsar::account {
namespace {

using namespace std::chrono_literals;
using testing::LocalAccount;

// The program, started with its output in a file; stopped and reaped at the end.
class LocalAccountProcess {
 public:
  // Forks; the child sends stdout and stderr to out.log and execs the program with the state
  // directory, the CA path and a 60 s limit, exiting 127 if exec fails. The parent keeps the
  // child's pid.
  explicit LocalAccountProcess(const std::filesystem::path& dir) : out_(dir / "out.log") {
    // Paths are turned into strings before fork, so the child only passes along strings that are
    // already built.
    const std::string state = (dir / "state").string();
    const std::string ca = (dir / "trust" / "ca.pem").string();
    // Emptied before it starts: an earlier run's lines must not pass for its own.
    test::write_text(out_, "");
    // In the parent pid_ is the child's pid, or -1 if fork failed, which stop() and the destructor
    // treat as nothing to stop.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a crashed test
      // O_TRUNC empties the log again at open, and 0600 keeps it readable by its owner alone.
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(PILSAR_LOCAL_ACCOUNT, PILSAR_LOCAL_ACCOUNT, "--dir", state.c_str(), "--ca-file", ca.c_str(),
              "--max-seconds", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // stop() sets pid_ to -1 once it reaps the child, so the second check is true only after a
  // timeout; only then is SIGKILL sent and the child reaped.
  ~LocalAccountProcess() {
    // stop() reaps a program that ended badly too: only one still running is killed.
    if (pid_ > 0 && !stop() && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The facts printed before "ready=1", waiting at most 15 s for them.
  bool wait_ready() {
    // Polls every 20 ms, re-reading the whole log each time; the match needs ready=1 as a whole
    // line after at least one earlier line.
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      if (output().find("\nready=1\n") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string output() const { return test::read_text(out_); }

  // SIGTERM; true when it exited with status 0 within 10 s.
  bool stop() {
    // Nothing started or already reaped: reports failure without signalling.
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      int status = 0;
      // WNOHANG polls without blocking; clearing pid_ after the reap keeps the destructor from
      // signalling a pid that may since belong to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A child killed by a signal or exiting non-zero is reaped but still returns false.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    // On timeout pid_ is kept, so the destructor goes on to SIGKILL and reap.
    return false;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// values holds plain key=value lines; accounts holds one field map per account line, keyed by its
// username field.
struct Facts {
  std::map<std::string, std::string> values;
  std::map<std::string, std::map<std::string, std::string>> accounts;  // by user name
};

// "key=value" lines; an account line has "key=value" fields after its first.
Facts read_facts(const std::string& text) {
  Facts facts;
  std::istringstream in(text);
  // Reading stops at the ready=1 line, so anything printed after it is ignored.
  for (std::string line; std::getline(in, line) && line != "ready=1";) {
    auto eq = line.find('=');
    // Lines without '=' are skipped.
    if (eq == std::string::npos) continue;
    if (line.starts_with("account=")) {
      std::map<std::string, std::string> fields;
      std::istringstream words(line);
      for (std::string w; words >> w;) {
        auto e = w.find('=');
        if (e != std::string::npos) fields[w.substr(0, e)] = w.substr(e + 1);
      }
      facts.accounts[fields["username"]] = fields;
    } else {
      // Split at the first '=', so a value may itself contain '='; a repeated key keeps its last
      // value.
      facts.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return facts;
}

// The fixed 32 extent means public_key must hold exactly 32 bytes.
std::span<const std::uint8_t, 32> key_of(const store::DeviceKey& k) {
  return std::span<const std::uint8_t, 32>(k.public_key);
}

bool has_person(const std::vector<Person>& list, const std::string& username) {
  return std::any_of(list.begin(), list.end(), [&](const Person& p) { return p.username == username; });
}

TEST(LocalAccountProgram, ServesTheClientOverHttpsWithSslCertFile) {
  test::TempDir dir;
  LocalAccountProcess program(dir.path);
  ASSERT_TRUE(program.wait_ready()) << program.output();
  const Facts facts = read_facts(program.output());
  const auto& v = facts.values;
  // Every fact the client setup needs must have been printed before ready=1.
  ASSERT_TRUE(v.contains("auth_url") && v.contains("ca_file") && v.contains("key_id") && v.contains("public_key"))
      << program.output();
  EXPECT_TRUE(v.at("auth_url").starts_with("https://127.0.0.1:"));
  EXPECT_EQ(v.at("ca_file"), (dir.path / "trust" / "ca.pem").string());
  ASSERT_EQ(facts.accounts.size(), 3u);
  const auto& alice = facts.accounts.at("alice");
  const auto& bob = facts.accounts.at("bob");
  EXPECT_EQ(alice.at("account"), "alice@example.org");

  const store::DeviceKey alice_device = store::DeviceKey::generate();
  const store::DeviceKey bob_device = store::DeviceKey::generate();
  // Filled inside the first block and checked against the log only after the program stops.
  std::vector<std::string> secrets;  // what its log must never show
  {
    // SSL_CERT_FILE is set for this block only, and the client is made inside it, so it trusts the
    // printed test CA.
    test::ScopedEnv trust("SSL_CERT_FILE", v.at("ca_file").c_str());
    auto client = AccountClient::make(v.at("auth_url"), v.at("web_url"));
    ASSERT_TRUE(client.has_value());

    // The keys the service publishes must match the key id and public key it printed at start-up.
    auto keys = load_auth_keys_task(*client);
    ASSERT_TRUE(keys.has_value()) << keys.error().fmt();
    ASSERT_EQ(keys->keys.size(), 1u);
    EXPECT_EQ(keys->keys[0].kid, v.at("key_id"));
    EXPECT_EQ(keys->keys[0].public_key, v.at("public_key"));

    // Signs in by email with the printed password; the certificate names the
    // device and checks against the printed key.
    auto a = login_task(*client, alice.at("account"), alice.at("password"), key_of(alice_device));
    ASSERT_TRUE(a.has_value()) << a.error().fmt();
    EXPECT_EQ(a->user.username, "alice");
    EXPECT_EQ(a->user.id.to_string(), alice.at("user_id"));
    AccountIdentity identity(*client, a->session_token, alice_device);
    auto cert = identity.certificate();
    ASSERT_TRUE(cert.has_value()) << cert.error().fmt();
    // Verifies against the printed key rather than the fetched one, so the two cannot agree by
    // coincidence.
    const std::vector<protocol::AuthPublicKey> printed{{v.at("key_id"), v.at("public_key")}};
    auto claims = protocol::verify_identity_cert(*cert, printed);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->username, "alice");
    EXPECT_EQ(claims->device_key, alice_device.public_key);

    // A friend request by name, seen and accepted by the other side.
    auto asked = friend_action_task(*client, {FriendAction::RequestByName{"bob"}}, a->session_token);
    ASSERT_TRUE(asked.has_value()) << asked.error().fmt();
    // Bob signs in by user name while Alice used her email; both must be accepted.
    auto b = login_task(*client, "bob", bob.at("password"), key_of(bob_device));
    ASSERT_TRUE(b.has_value()) << b.error().fmt();
    auto incoming = load_friends_task(*client, b->session_token);
    ASSERT_TRUE(incoming.has_value());
    EXPECT_TRUE(has_person(incoming->incoming, "alice"));
    ASSERT_TRUE(friend_action_task(*client, {FriendAction::Accept{a->user.id}}, b->session_token).has_value());
    auto friends = load_friends_task(*client, a->session_token);
    ASSERT_TRUE(friends.has_value());
    EXPECT_TRUE(has_person(friends->friends, "bob"));
    EXPECT_TRUE(friends->outgoing.empty());

    // A report is recorded, answered once as new and then as a repeat.
    const protocol::Fingerprint server{protocol::sha256(std::vector<std::uint8_t>{1, 2, 3})};
    auto doc = report::media_report_document(report::ReportReason::Terms, "rude picture", b->user.id, server,
                                             report::MediaReportKind::Avatar, std::nullopt);
    // send_report yields true for a newly recorded report and false when the same document comes
    // again.
    auto first = report::send_report(*client, a->session_token, doc);
    ASSERT_TRUE(first.has_value()) << first.error().fmt();
    EXPECT_TRUE(*first);
    auto again = report::send_report(*client, a->session_token, doc);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    // The reports listing is read with the client's raw http, using the URL the program printed.
    auto listed = client->http.send({.url = v.at("reports")});
    ASSERT_TRUE(listed.has_value());
    auto reports = nlohmann::json::parse(listed->body)["reports"];
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["reporter"], "alice");
    EXPECT_EQ(reports[0]["document"]["note"], "rude picture");

    auto link = web_login_task(*client, a->session_token);
    ASSERT_TRUE(link.has_value());
    // The query part is kept as a secret of its own, so it must not show up in the log even when
    // apart from the link.
    secrets = {a->session_token, b->session_token, *link, link->substr(link->find('?'))};

    // After logout the same token must be refused as unauthorized.
    logout_task(*client, b->session_token);
    auto after = load_profile_task(*client, b->session_token);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().is_unauthorized());
  }
  {
    // Without the variable the test CA is not trusted.
    test::ScopedEnv untrusted("SSL_CERT_FILE", nullptr);
    auto client = AccountClient::make(v.at("auth_url"), v.at("web_url"));
    ASSERT_TRUE(client.has_value());
    auto refused = load_auth_keys_task(*client);
    ASSERT_FALSE(refused.has_value());
    // A refused TLS handshake surfaces only as a network error naming the keys URL.
    EXPECT_EQ(refused.error().network_text(),
              "error sending request for url (" + v.at("auth_url") + "/.well-known/pilsar-keys)");
  }

  // The program must exit with status 0 on SIGTERM, and its log is read only after that.
  ASSERT_TRUE(program.stop());
  const std::string out = program.output();
  EXPECT_NE(out.find("\nreport={"), std::string::npos) << out;
  EXPECT_NE(out.find("\nrequest=POST /v1/login 200\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nstopped="), std::string::npos) << out;
  for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << s;
  // The passwords appear in their account lines and nowhere else.
  for (const auto& [name, fields] : facts.accounts) {
    const std::string& pw = fields.at("password");
    // find equals rfind only when the password occurs at most once, that is, only in its own
    // account line.
    EXPECT_EQ(out.find(pw), out.rfind(pw)) << name;
  }
}

// A restart on the same directory carries on: sessions, friends and reports
// are kept, and the test CA and signing key stay the same, so clients
// trusting them stay signed in. A state file it cannot read is kept aside.
TEST(LocalAccountProgram, CarriesOnAfterARestart) {
  test::TempDir dir;
  const store::DeviceKey device = store::DeviceKey::generate();
  std::string alice_token, bob_token, ca_pem, public_key;
  {
    LocalAccountProcess program(dir.path);
    ASSERT_TRUE(program.wait_ready()) << program.output();
    const auto v = read_facts(program.output()).values;
    ca_pem = test::read_text(v.at("ca_file"));
    public_key = v.at("public_key");
    test::ScopedEnv trust("SSL_CERT_FILE", v.at("ca_file").c_str());
    auto client = *AccountClient::make(v.at("auth_url"), v.at("web_url"));
    // The program's passwords follow the name-secret pattern, so they can be used without reading
    // the facts.
    auto a = login_task(client, "alice", "alice-secret", key_of(device));
    auto b = login_task(client, "bob", "bob-secret", key_of(device));
    ASSERT_TRUE(a && b);
    alice_token = a->session_token;
    bob_token = b->session_token;
    ASSERT_TRUE(friend_action_task(client, {FriendAction::RequestByName{"bob"}}, alice_token).has_value());
    ASSERT_TRUE(friend_action_task(client, {FriendAction::Accept{a->user.id}}, bob_token).has_value());
    const protocol::Fingerprint server{protocol::sha256(std::vector<std::uint8_t>{4})};
    auto doc = report::media_report_document(report::ReportReason::Terms, "kept", b->user.id, server,
                                             report::MediaReportKind::Avatar, std::nullopt);
    // value_or(false) makes both a failed send and an answer of "repeat" fail here.
    ASSERT_TRUE(report::send_report(client, alice_token, doc).value_or(false));
    logout_task(client, bob_token);

    // It publishes no update: the client's check gets its answer on loopback.
    auto update = client.http.send({.url = v.at("update_url")});
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->status, 404);
    // Stopping cleanly lets the program write its state before the second start.
    ASSERT_TRUE(program.stop());
  }
  {
    LocalAccountProcess program(dir.path);
    ASSERT_TRUE(program.wait_ready()) << program.output();
    const auto v = read_facts(program.output()).values;
    // The same CA file contents and signing key after the restart let the earlier tokens and trust
    // carry over.
    EXPECT_EQ(test::read_text(v.at("ca_file")), ca_pem);
    EXPECT_EQ(v.at("public_key"), public_key);
    test::ScopedEnv trust("SSL_CERT_FILE", v.at("ca_file").c_str());
    auto client = *AccountClient::make(v.at("auth_url"), v.at("web_url"));
    auto me = load_profile_task(client, alice_token);
    ASSERT_TRUE(me.has_value()) << me.error().fmt();
    EXPECT_EQ(me->username, "alice");
    auto friends = load_friends_task(client, alice_token);
    ASSERT_TRUE(friends.has_value());
    EXPECT_TRUE(has_person(friends->friends, "bob"));
    // Bob's token, ended by logout before the restart, must stay invalid afterwards.
    auto gone = load_profile_task(client, bob_token);
    ASSERT_FALSE(gone.has_value()) << "signed out before the restart";
    EXPECT_TRUE(gone.error().is_unauthorized());
    auto listed = client.http.send({.url = v.at("reports")});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(nlohmann::json::parse(listed->body)["reports"].size(), 1u);
    ASSERT_TRUE(program.stop());
  }
  // Overwrites the accounts state with truncated JSON before the third start.
  test::write_text(dir.path / "state" / "accounts.json", "{\"accounts\": [");
  {
    LocalAccountProcess program(dir.path);
    ASSERT_TRUE(program.wait_ready()) << program.output();
    // The program must still come up, report the unreadable state, and move the file aside
    // unchanged as accounts.json.bad.
    EXPECT_NE(program.output().find("state=unreadable"), std::string::npos) << program.output();
    EXPECT_EQ(test::read_text(dir.path / "state" / "accounts.json.bad"), "{\"accounts\": [");
    const auto v = read_facts(program.output()).values;
    test::ScopedEnv trust("SSL_CERT_FILE", v.at("ca_file").c_str());
    auto client = *AccountClient::make(v.at("auth_url"), v.at("web_url"));
    // The test users exist again, so Alice can sign in, but sessions from the lost state are gone.
    EXPECT_TRUE(login_task(client, "alice", "alice-secret", key_of(device)).has_value());
    EXPECT_FALSE(load_profile_task(client, alice_token).has_value());
    ASSERT_TRUE(program.stop());
  }
}

// The service in-process over plain http, for the rules of its friends lists,
// sign-ins and reports.
class LocalService : public ::testing::Test {
 protected:
  // Each id is recorded before the user is moved into the service.
  LocalService() {
    for (auto& u : LocalAccount::test_users()) {
      ids[u.username] = u.id;
      service.add_user(std::move(u));
    }
  }

  // Returns an empty token when sign-in fails, so later requests made with it are refused.
  std::string sign_in(const std::string& name) {
    auto s = login_task(client, name, name + "-secret", key_of(device));
    EXPECT_TRUE(s.has_value()) << name;
    return s ? s->session_token : std::string();
  }
  // tokens.at throws for someone who never signed in.
  AccountResult<void> act(const std::string& who, FriendAction action) {
    return friend_action_task(client, action, tokens.at(who));
  }
  // A failed load reads as empty lists, so checks for absence also pass on failure.
  Friends lists(const std::string& who) { return load_friends_task(client, tokens.at(who)).value_or(Friends{}); }

  LocalAccount service;
  // The in-process service answers both the auth and web URLs.
  AccountClient client = *AccountClient::make(service.base_url(), service.base_url());
  store::DeviceKey device = store::DeviceKey::generate();
  std::map<std::string, Uuid> ids;
  std::map<std::string, std::string> tokens;
};

TEST_F(LocalService, FriendsRequestsAndBlocks) {
  for (const char* n : {"alice", "bob", "carol"}) tokens[n] = sign_in(n);

  struct Step {
    const char* who;
    FriendAction action;
    const char* error;  // the code of a Server error, "" for success
  };
  // Traced: an unknown name is not_found and one's own name is bad_request; "BOB" matches bob;
  // bob's request back makes the two friends. Carol's accept has no request to accept. Alice's
  // block drops carol's pending request and makes her own request blocked. Carol's next request
  // reports success but is not stored. Removing the nil id is not_found.
  const Step steps[] = {
      {"alice", {FriendAction::RequestByName{"nobody"}}, "not_found"},
      {"alice", {FriendAction::RequestByName{"alice"}}, "bad_request"},
      {"alice", {FriendAction::RequestByName{"BOB"}}, ""},        // names ignore case
      {"bob", {FriendAction::RequestById{ids.at("alice")}}, ""},  // a request back befriends
      {"carol", {FriendAction::Accept{ids.at("alice")}}, "no_request"},
      {"carol", {FriendAction::RequestById{ids.at("alice")}}, ""},
      {"alice", {FriendAction::Block{ids.at("carol")}}, ""},  // drops carol's request
      {"alice", {FriendAction::RequestById{ids.at("carol")}}, "blocked"},
      {"carol", {FriendAction::RequestById{ids.at("alice")}}, ""},  // looks sent, is not
      {"alice", {FriendAction::Remove{Uuid{}}}, "not_found"},
  };
  for (const auto& s : steps) {
    auto r = act(s.who, s.action);
    // An empty error string means the step must succeed.
    if (*s.error == '\0') {
      // The variant index names which action failed in the message.
      EXPECT_TRUE(r.has_value()) << s.who << " " << s.action.value.index() << ": " << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value()) << s.who << " " << s.action.value.index();
      EXPECT_EQ(r.error().code(), s.error) << s.who << " " << s.action.value.index();
    }
  }
  auto a = lists("alice");
  EXPECT_TRUE(has_person(a.friends, "bob"));
  EXPECT_TRUE(a.incoming.empty());
  EXPECT_TRUE(has_person(a.blocked, "carol"));
  // Carol's outgoing list stays empty even though she sent two requests.
  EXPECT_TRUE(lists("carol").outgoing.empty());

  // Unblocking and removing the friendship leave Alice with no friends and no blocks.
  ASSERT_TRUE(act("alice", {FriendAction::Unblock{ids.at("carol")}}).has_value());
  ASSERT_TRUE(act("bob", {FriendAction::Remove{ids.at("alice")}}).has_value());
  a = lists("alice");
  EXPECT_TRUE(a.friends.empty() && a.blocked.empty());
  EXPECT_TRUE(lists("bob").friends.empty());

  // Without a valid token every account request is unauthorized.
  auto stranger = load_friends_task(client, "not-a-token");
  ASSERT_FALSE(stranger.has_value());
  EXPECT_TRUE(stranger.error().is_unauthorized());
}

TEST_F(LocalService, SignInAttemptsAreLimited) {
  // Five wrong passwords in a row for carol trip the limit.
  for (int i = 0; i < 5; ++i) {
    auto wrong = login_task(client, "carol", "guess", key_of(device));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code(), "invalid_credentials");
  }
  // Even the right password waits now; another account does not.
  auto limited = login_task(client, "carol@example.org", "carol-secret", key_of(device));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().code(), "rate_limited");
  EXPECT_TRUE(login_task(client, "bob", "bob-secret", key_of(device)).has_value());
}

TEST_F(LocalService, MessageReportsCountTheCertificatesItSigned) {
  tokens["alice"] = sign_in("alice");
  AccountIdentity identity(client, tokens["alice"], device);
  auto cert = identity.certificate();
  ASSERT_TRUE(cert.has_value());

  // Three messages in room 7, all from alice, timestamped id * 1000.
  std::vector<protocol::Message> room;
  for (std::int64_t id = 1; id <= 3; ++id)
    room.push_back({id, 7, ids.at("alice"), "hello " + std::to_string(id), id * 1000, {}, {}});
  // A single proof for this device's key, with 64 zero bytes in place of a signature.
  protocol::MessageProof proof{device.public_key, 1000, protocol::Bytes(64, 0)};
  report::ChannelReportData channel;
  // The callbacks give the room's messages only for room 7, the same proof for every message, and
  // the certificate only for this device's key.
  channel.room_messages = [&](std::int64_t r) {
    return r == 7 ? std::span<const protocol::Message>(room) : std::span<const protocol::Message>();
  };
  channel.proof = [&](std::int64_t) { return &proof; };
  channel.certificate = [&](const std::array<std::uint8_t, 32>& k) {
    return k == device.public_key ? &*cert : nullptr;
  };
  const protocol::Fingerprint server{protocol::sha256(std::vector<std::uint8_t>{9})};

  // Reports the third message; the document carries all three messages of the room.
  auto doc = report::message_report_document(channel, room[2], report::ReportReason::Threats, "", server);
  auto sent = report::send_report(client, tokens["alice"], doc);
  ASSERT_TRUE(sent.has_value()) << sent.error().debug();
  EXPECT_TRUE(*sent);
  ASSERT_EQ(service.reports().size(), 1u);
  auto record = nlohmann::json::parse(service.reports()[0]);
  EXPECT_EQ(record["kind"], "message");
  // The one certificate in the document was signed by this service, so one is counted as valid.
  EXPECT_EQ(record["certificates_valid"], 1);
  EXPECT_EQ(record["document"]["messages"].size(), 3u);

  // A document the service cannot read is refused, and nothing is recorded.
  auto bad = report::send_report(client, tokens["alice"], R"({"reason":"boredom","note":""})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "bad_request");
  EXPECT_EQ(service.reports().size(), 1u);
}

// A picture given to an account is served under /avatars/ and named by its
// profile, by the people lists and, as its key alone, by its certificates.
TEST_F(LocalService, AvatarsAreServedAndNamed) {
  // The PNG signature bytes followed by a short payload.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  // Bytes without the PNG signature and an unknown account are refused; the email matches in any
  // case.
  EXPECT_FALSE(service.set_avatar("alice", {'n', 'o', 'p', 'e'}));
  EXPECT_FALSE(service.set_avatar("nobody", png));
  ASSERT_TRUE(service.set_avatar("ALICE@example.org", png));
  for (const char* n : {"alice", "bob"}) tokens[n] = sign_in(n);

  auto me = load_profile_task(client, tokens["alice"]);
  ASSERT_TRUE(me.has_value() && me->avatar_url);
  const std::string& url = *me->avatar_url;
  // The key is the last path segment of the avatar URL.
  const std::string key = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(url, service.base_url() + "/avatars/" + key);
  // The key is the first 32 hex characters of the image's SHA-256 plus ".png".
  EXPECT_EQ(key, protocol::sha256_hex(png).substr(0, 32) + ".png");

  ASSERT_TRUE(act("bob", {FriendAction::RequestByName{"alice"}}).has_value());
  auto outgoing = lists("bob").outgoing;
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_EQ(outgoing[0].avatar_url, url);
  EXPECT_FALSE(load_profile_task(client, tokens["bob"])->avatar_url) << "bob has none";

  AccountIdentity identity(client, tokens["alice"], device);
  auto cert = identity.certificate();
  ASSERT_TRUE(cert.has_value());
  // The certificate carries only the key, not the full URL.
  auto claims = protocol::decode_identity_claims(cert->claims);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->avatar, key);

  // A plain http client with no token: avatars are fetched without signing in.
  auto http = http::Client::make({});
  ASSERT_TRUE(http.has_value());
  auto got = http->send({.url = url});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, std::string(png.begin(), png.end()));
  // An unknown avatar key is answered with 404.
  auto missing = http->send({.url = service.base_url() + "/avatars/0123456789abcdef0123456789abcdef.png"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace pilsar::account
