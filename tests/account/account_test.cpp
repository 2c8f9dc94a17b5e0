/*
 * Tests the account client against a fake account server: the request each task sends, how replies
 * are read into records, how error replies, transport failures and oversized replies become errors
 * in English and Spanish, that the bearer token does not follow a redirect to another host, and
 * the device-name, JSON-reading and TLS rules. The fixture gives each test its own fake and a
 * client pointed at it. Tests queue replies with push_reply, run a task, then check the requests
 * the fake recorded. Language switches UI_LANGUAGE for one scope, and the client reads it each
 * time it builds a request.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "account/tasks.hpp"
#include "fake_account/fake_account.hpp"
#include "i18n/i18n.hpp"
#include "local/scoped_env.hpp"

namespace pilsar::account {
namespace {

using testing::FakeAccount;
using testing::RecordedRequest;
using testing::Reply;

// A fixed friend id used in paths and bodies. id() parses it for the typed actions.
constexpr std::string_view kFriend = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

struct Language {
  // Sets UI_LANGUAGE for one scope and puts it back to 0 on exit. The tests use 1 for Spanish and
  // expect English at 0.
  explicit Language(std::uint8_t l) { UI_LANGUAGE = l; }
  ~Language() { UI_LANGUAGE = 0; }
};

using Env = test::ScopedEnv;

class Account : public ::testing::Test {
 protected:
  FakeAccount fake;
  // The API base is given with trailing slashes. LanguageIsReadWhenEachRequestIsBuilt checks that
  // api_base equals the fake's plain base url, and the targets below have single slashes.
  AccountClient client = *AccountClient::make(fake.base_url() + "///", "https://web.example/");

  // Dereferences the parse result, so it must only be given a well-formed id such as kFriend.
  static Uuid id(std::string_view text) { return *Uuid::parse(text); }
  std::string token() const { return fake.token(); }
};

TEST_F(Account, EveryRequestHasItsMethodPathHeadersAndBody) {
  // With COMPUTERNAME set to desk, the login body's device name must read "desk (linux)".
  Env name("COMPUTERNAME", "desk");
  // The password's leading, inner and trailing spaces must reach the server untouched.
  fake.set_password(" pass word ");
  std::array<std::uint8_t, 32> device{};
  // The login body must carry key64 as the device's public_key.
  for (std::size_t i = 0; i < device.size(); ++i) device[i] = static_cast<std::uint8_t>(i);
  const std::string key64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string t = token();
  const std::string fid(kFriend);

  struct Case {
    std::string name;
    std::function<bool()> run;  // true when the call succeeded
    std::string method;
    std::string path;
    // Whether the Authorization header must be present, as Bearer followed by the token.
    bool bearer;
    std::optional<std::string> body;  // exact bytes; nullopt: no body and no Content-Type
  };
  using F = FriendAction;
  // Each case is one task call and the single request it must send. Logout returns nothing, so its
  // case reports success and is judged only by its request.
  const std::vector<Case> cases = {
      {"login", [&] { return login_task(client, "ana", " pass word ", device).has_value(); }, "POST", "/v1/login", false,
       R"j({"device":{"name":"desk (linux)","public_key":")j" + key64 + R"j("},"login":"ana","password":" pass word "})j"},
      {"web login", [&] { return web_login_task(client, t).has_value(); }, "POST", "/v1/web-login", true, "{}"},
      {"profile", [&] { return load_profile_task(client, t).has_value(); }, "GET", "/v1/me", true, std::nullopt},
      {"friends", [&] { return load_friends_task(client, t).has_value(); }, "GET", "/v1/friends", true, std::nullopt},
      {"request by id", [&] { return friend_action_task(client, {F::RequestById{id(kFriend)}}, t).has_value(); },
       "POST", "/v1/friends/requests", true, R"({"user_id":")" + fid + "\"}"},
      {"request by name", [&] { return friend_action_task(client, {F::RequestByName{"bob ñ"}}, t).has_value(); },
       "POST", "/v1/friends/requests", true, R"({"username":"bob ñ"})"},
      {"accept", [&] { return friend_action_task(client, {F::Accept{id(kFriend)}}, t).has_value(); }, "POST",
       "/v1/friends/" + fid + "/accept", true, std::nullopt},
      {"remove", [&] { return friend_action_task(client, {F::Remove{id(kFriend)}}, t).has_value(); }, "DELETE",
       "/v1/friends/" + fid, true, std::nullopt},
      {"block", [&] { return friend_action_task(client, {F::Block{id(kFriend)}}, t).has_value(); }, "PUT",
       "/v1/blocks/" + fid, true, std::nullopt},
      {"unblock", [&] { return friend_action_task(client, {F::Unblock{id(kFriend)}}, t).has_value(); }, "DELETE",
       "/v1/blocks/" + fid, true, std::nullopt},
      {"keys", [&] { return load_auth_keys_task(client).has_value(); }, "GET", "/.well-known/pilsar-keys", false,
       std::nullopt},
      {"logout", [&] { logout_task(client, t); return true; }, "POST", "/v1/logout", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Requests are cleared before each case so that exactly one recorded request belongs to it.
    fake.clear_requests();
    EXPECT_TRUE(c.run()) << c.name;
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    const RecordedRequest& r = seen[0];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.path) << c.name;
    // No Language is set in this test, so every request must carry English.
    EXPECT_EQ(*r.header("accept-language"), "en") << c.name;
    EXPECT_EQ(*r.header("user-agent"), "pilsar-client/0.3.10") << c.name;
    const std::string* auth = r.header("authorization");
    if (c.bearer) {
      ASSERT_NE(auth, nullptr) << c.name;
      EXPECT_EQ(*auth, "Bearer " + t) << c.name;
    } else {
      EXPECT_EQ(auth, nullptr) << c.name;
    }
    // A body must always come with a JSON content type, and a request without a body must have
    // neither.
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << c.name;
      ASSERT_NE(r.header("content-type"), nullptr) << c.name;
      EXPECT_EQ(*r.header("content-type"), "application/json") << c.name;
    } else {
      EXPECT_EQ(r.body, "") << c.name;
      EXPECT_EQ(r.header("content-type"), nullptr) << c.name;
    }
  }
}

TEST_F(Account, RepliesAreReadIntoTheirRecords) {
  auto session = login_task(client, "ana", "secret", std::array<std::uint8_t, 32>{});
  ASSERT_TRUE(session.has_value());
  // The fake's login answers with token-1 and its fixed user, whose avatar is absent.
  EXPECT_EQ(session->session_token, "token-1");
  EXPECT_EQ(session->user.id.to_string(), FakeAccount::kUserId);
  EXPECT_EQ(session->user.display_name, "Ana");
  EXPECT_EQ(session->user.avatar_url, std::nullopt);

  // Unknown fields at any level, here "extra" in a friend and "more" at the top, must be skipped.
  fake.set_friends_json(R"({"friends":[{"id":")" + std::string(kFriend) +
                        R"(","username":"bo","display_name":"Bo","avatar_url":"https://a/x.png","extra":1}],)"
                        R"("incoming":[],"outgoing":[],"blocked":[],"more":{"x":[1,2]}})");
  auto friends = load_friends_task(client, token());
  ASSERT_TRUE(friends.has_value());
  ASSERT_EQ(friends->friends.size(), 1u);
  EXPECT_EQ(friends->friends[0].id.to_string(), kFriend);
  EXPECT_EQ(friends->friends[0].avatar_url, "https://a/x.png");
  EXPECT_TRUE(friends->incoming.empty() && friends->outgoing.empty() && friends->blocked.empty());

  fake.set_keys_json(R"({"keys":[{"kid":"k1","public_key":"AAAA"}]})");
  auto keys = load_auth_keys_task(client);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->keys, (std::vector<AuthPublicKey>{{"k1", "AAAA"}}));

  auto url = web_login_task(client, token());
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, fake.base_url() + "/web/enter?code=one-time");
}

TEST_F(Account, EveryErrorReplyGivesItsErrorAndTexts) {
  using K = AccountError::Kind;
  // Builds an error reply body from a code and a message.
  auto body = [](std::string code, std::string message) {
    return R"({"error":")" + code + R"(","message":")" + message + "\"}";
  };
  struct Case {
    int status;
    std::string reply;
    K kind;
    std::string en;
    std::string es;
  };
  // A 401 with code unauthorized is the only Unauthorized kind; the same code under 403 passes the
  // server's message through. Known codes get fixed texts in both languages whatever the message
  // says, matching is case-sensitive, and unknown codes keep the server's message. A body that is
  // not a complete error object becomes a Network error naming the HTTP status, and a 200 that
  // fails to decode names the decoding error.
  const Case cases[] = {
      {401, body("unauthorized", "gone"), K::Unauthorized, "your session expired, sign in again",
       "tu sesión expiró, vuelve a entrar"},
      {403, body("unauthorized", "not yours"), K::Server, "not yours", "not yours"},
      {401, body("invalid_credentials", "x"), K::Server, "wrong username or password",
       "usuario o contraseña incorrectos"},
      {401, body("other", "Service text"), K::Server, "Service text", "Service text"},
      {409, body("blocked", "x"), K::Server, "You blocked this person; unblock them first",
       "Bloqueaste a esta persona; desbloquéala primero"},
      {409, body("Blocked", "case differs"), K::Server, "case differs", "case differs"},
      {404, body("not_found", "x"), K::Server, "No account with that username", "No hay una cuenta con ese usuario"},
      {429, body("rate_limited", "x"), K::Server, "too many attempts, wait a minute",
       "demasiados intentos, espera un minuto"},
      {403, body("account_blocked", "x"), K::Server, "pilsar blocked this account for breaking its terms",
       "pilsar bloqueó esta cuenta por romper sus términos"},
      {403, body("email_unverified", "x"), K::Server, "confirm your email before joining channels",
       "confirma tu email antes de entrar a canales"},
      {429, body("too_many_requests", "x"), K::Server, "Too many friend requests waiting for an answer",
       "Demasiadas solicitudes de amistad sin responder"},
      {502, "<html>bad gateway</html>", K::Network, "couldn't reach the identity server (HTTP 502 Bad Gateway)",
       "no se pudo contactar al servidor de identidad (HTTP 502 Bad Gateway)"},
      {404, R"({"error":"not_found"})", K::Network, "couldn't reach the identity server (HTTP 404 Not Found)",
       "no se pudo contactar al servidor de identidad (HTTP 404 Not Found)"},
      {401, "", K::Network, "couldn't reach the identity server (HTTP 401 Unauthorized)",
       "no se pudo contactar al servidor de identidad (HTTP 401 Unauthorized)"},
      {599, "{}", K::Network, "couldn't reach the identity server (HTTP 599 <unknown status code>)",
       "no se pudo contactar al servidor de identidad (HTTP 599 <unknown status code>)"},
      {200, R"({"friends":[],"incoming":[],"outgoing":[]})", K::Network,
       "couldn't reach the identity server (error decoding response body)",
       "no se pudo contactar al servidor de identidad (error decoding response body)"},
      {200, "not json", K::Network, "couldn't reach the identity server (error decoding response body)",
       "no se pudo contactar al servidor de identidad (error decoding response body)"},
  };
  for (const auto& c : cases) {
    // Queues this case's reply for GET /v1/friends.
    fake.push_reply("GET", "/v1/friends", Reply::json(c.status, c.reply));
    auto r = load_friends_task(client, token());
    ASSERT_FALSE(r.has_value()) << c.status << " " << c.reply;
    EXPECT_EQ(r.error().kind(), c.kind) << c.reply;
    // fmt() is checked before the Language is switched, so it gives English. The Spanish text
    // comes from account_error_text.
    EXPECT_EQ(r.error().fmt(), c.en) << c.reply;
    // Scoped to this iteration, so the next case starts in English again.
    Language es(1);
    EXPECT_EQ(account_error_text(r.error()), c.es) << c.reply;
  }

  // An error built directly from an error body reports kind Rejected and keeps its code, and
  // debug() gives the structured form checked below.
  auto server_error = AccountError::server({"rate_limited", "slow down"});
  EXPECT_EQ(server_error.kind(), AccountError::Kind::Rejected);
  EXPECT_EQ(server_error.code(), "rate_limited");
  EXPECT_EQ(server_error.debug(), R"(Server(ErrBody { error: "rate_limited", message: "slow down" }))");
}

TEST_F(Account, FriendRequestsNeedAnAskedReply) {
  // A request by name must be answered with a body the client can read. This reply is refused as
  // undecodable.
  fake.push_reply("POST", "/v1/friends/requests", Reply::json(200, R"({"state":"pending"})"));
  auto bad = friend_action_task(client, {FriendAction::RequestByName{"bo"}}, token());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), AccountError::unreadable("error decoding response body"));

  // The other actions never read a 2xx body.
  fake.push_reply("POST", "/v1/friends/" + std::string(kFriend) + "/accept", Reply::json(200, "not json"));
  EXPECT_TRUE(friend_action_task(client, {FriendAction::Accept{id(kFriend)}}, token()).has_value());
}

TEST_F(Account, LanguageIsReadWhenEachRequestIsBuilt) {
  {
    // Within this block, requests carry es and web page links get the /lang/es/ segment. After the
    // block both go back to English.
    Language es(1);
    ASSERT_TRUE(load_profile_task(client, token()).has_value());
    EXPECT_EQ(client.web_page_url("/signup"), "https://web.example/lang/es/signup");
  }
  ASSERT_TRUE(load_profile_task(client, token()).has_value());
  EXPECT_EQ(client.web_page_url("/forgot"), "https://web.example/lang/en/forgot");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*seen[0].header("accept-language"), "es");
  EXPECT_EQ(*seen[1].header("accept-language"), "en");
  // The trailing slashes passed to make are gone from api_base.
  EXPECT_EQ(client.api_base, fake.base_url());
}

TEST_F(Account, TransportFailuresAreNetworkErrors) {
  std::string gone_base;
  {
    // This fake is destroyed at the end of the block, leaving a base url that nothing answers.
    FakeAccount gone;
    gone_base = gone.base_url();
  }
  auto unreachable = *AccountClient::make(gone_base, "");
  auto r = load_profile_task(unreachable, "t");
  ASSERT_FALSE(r.has_value());
  // The transport error names the full url that failed, the base plus /v1/me.
  EXPECT_EQ(r.error().fmt(), "couldn't reach the identity server (error sending request for url (" + gone_base +
                                 "/v1/me))");
  logout_task(unreachable, "t");  // nothing to report, and it returns

  // An empty base url and a token holding a newline both fail while the request is built, before
  // anything is sent.
  auto empty_base = *AccountClient::make("", "");
  EXPECT_EQ(load_profile_task(empty_base, "t").error(), AccountError::network("builder error"));
  EXPECT_EQ(load_profile_task(client, "bad\ntoken").error(), AccountError::network("builder error"));

  // hang_up makes the fake drop the connection instead of answering, and the client must report a
  // Network error.
  fake.push_reply("GET", "/v1/me", Reply{.status = 200, .body = {}, .headers = {}, .delay = {}, .hang_up = true});
  auto hung = load_profile_task(client, token());
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind(), AccountError::Kind::Network);
}

TEST_F(Account, OversizedAndDeeplyNestedRepliesFailCleanly) {
  // Whatever the kernel buffers between the two ends, well short of an unbounded read.
  constexpr std::uint64_t kSlack = 16 << 20;
  const std::string friends_url = fake.base_url() + "/v1/friends";
  // Each endless reply starts with 64 << 10 = 65,536 open brackets and has endless set on the
  // fake.
  auto endless = [](int status) {
    Reply r = Reply::json(status, std::string(64 << 10, '['));
    r.endless = true;
    return r;
  };
  // 60,000 open and 60,000 closing brackets, 120,000 bytes, far below the 8000-friend list the cap
  // later admits. This case therefore exercises nesting depth, not size.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  struct Case {
    std::string name;
    Reply reply;
    std::uint64_t cap;
    std::string text;
    bool answered;  // a success that could not be read
  };
  // A success status makes the failure unreadable, while an error status gives a network error
  // naming the status. Successes are held to the reply cap and error statuses to the error cap.
  const Case cases[] = {
      {"endless friends list", endless(200), AccountClient::kMaxReplyBytes,
       "error reading response body from url (" + friends_url + ")", true},
      {"endless error page", endless(502), AccountClient::kMaxErrorBytes, "HTTP 502 Bad Gateway", false},
      {"oversized error body", Reply::json(401, std::string(AccountClient::kMaxErrorBytes + 1, ' ')),
       AccountClient::kMaxErrorBytes, "HTTP 401 Unauthorized", false},
      {"60,000 nested brackets", Reply::json(200, R"({"friends":)" + deep + R"(,"incoming":[],"outgoing":[],"blocked":[]})"),
       AccountClient::kMaxReplyBytes, "error decoding response body", true},
  };
  for (const auto& c : cases) {
    const std::uint64_t sent_before = fake.server().body_bytes_sent();
    fake.push_reply("GET", "/v1/friends", c.reply);
    auto r = load_friends_task(client, token());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.answered ? AccountError::unreadable(c.text) : AccountError::network(c.text)) << c.name;
    // The bytes the fake sent for this case must stay within the cap plus 16 << 20 = 16,777,216
    // bytes of slack. The client therefore has to stop reading near the cap instead of draining an
    // endless body.
    EXPECT_LE(fake.server().body_bytes_sent() - sent_before, c.cap + kSlack) << c.name;
  }

  // A long list of real size is well within the cap.
  std::string people;
  for (int i = 0; i < 8000; ++i) {
    if (i > 0) people += ',';
    // Each entry gets a distinct well-formed id, with i written as 12 hex digits, and takes
    // roughly 220 bytes. The 8000 entries come to about 1.8 MB.
    people += R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-)" + fmt::format("{:012x}", i) +
              R"(","username":"friend)" + std::to_string(i) + R"(","display_name":"A Friend With A Long Name )" +
              std::to_string(i) + R"(","avatar_url":"https://avatars.example/u/)" + std::string(64, 'a') + "\"}";
  }
  fake.push_reply("GET", "/v1/friends",
                  Reply::json(200, R"({"friends":[)" + people + R"(],"incoming":[],"outgoing":[],"blocked":[]})"));
  auto many = load_friends_task(client, token());
  // On failure, debug() shows which error the client gave.
  ASSERT_TRUE(many.has_value()) << many.error().debug();
  EXPECT_EQ(many->friends.size(), 8000u);
}

TEST_F(Account, TokenNeverFollowsARedirectToAnotherHost) {
  // A second fake plays another host. It only ever sees the redirected request.
  FakeAccount other;
  // 307 keeps the method, so the redirected request is again a GET to /v1/me.
  Reply moved = Reply::empty(307);
  moved.headers.emplace_back("Location", other.base_url() + "/v1/me");
  fake.push_reply("GET", "/v1/me", moved);
  auto r = load_profile_task(client, token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_unauthorized());  // the other host saw no token
  auto seen = other.requests("GET", "/v1/me");
  ASSERT_EQ(seen.size(), 1u);
  // Authorization is left off on the way to the other host, while accept-language is still sent.
  EXPECT_EQ(seen[0].header("authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("accept-language"), "en");
}

TEST(AccountDevice, NameFollowsTheEnvironment) {
  struct Case {
    const char* computer;
    const char* host;
    std::string expected;
  };
  // A usable COMPUTERNAME wins. One the code refuses falls back to HOSTNAME. An empty COMPUTERNAME
  // gives just the platform, and so does having no usable name at all.
  const Case cases[] = {
      {nullptr, "box", "box (linux)"},
      {"", "box", "linux"},
      {"\xff\xfe", "box", "box (linux)"},
      {"desk", "box", "desk (linux)"},
      {nullptr, nullptr, "linux"},
      {nullptr, "\xc3", "linux"},
  };
  for (const auto& c : cases) {
    // Both variables change only for this iteration.
    Env a("COMPUTERNAME", c.computer);
    Env b("HOSTNAME", c.host);
    EXPECT_EQ(device_name(), c.expected);
  }
}

TEST(AccountRecords, ReadingRules) {
  const std::string id(FakeAccount::kUserId);
  struct Case {
    std::string json;
    bool ok;
    std::optional<std::string> avatar;
  };
  // A user reads from an object, where avatar_url may be null or missing and unknown fields are
  // skipped even with repeated keys inside them, or from a list of four or five values in field
  // order. A repeated known field, a missing email, a malformed id, a wrong type or a short list
  // is refused.
  const Case cases[] = {
      {R"({"id":")" + id + R"(","email":"e","username":"u","display_name":"d","avatar_url":null})", true, {}},
      {R"({"id":")" + id + R"(","email":"e","username":"u","display_name":"d"})", true, {}},
      {R"({"id":")" + id + R"(","email":"e","username":"u","display_name":"d","avatar_url":"a.png","x":{"y":1,"y":2}})",
       true, "a.png"},
      {R"([")" + id + R"(","e","u","d"])", true, {}},
      {R"([")" + id + R"(","e","u","d","a.png"])", true, "a.png"},
      {R"({"id":")" + id + R"(","email":"e","email":"f","username":"u","display_name":"d"})", false, {}},
      {R"({"id":")" + id + R"(","username":"u","display_name":"d"})", false, {}},
      {R"({"id":"not-a-uuid","email":"e","username":"u","display_name":"d"})", false, {}},
      {R"({"id":")" + id + R"(","email":1,"username":"u","display_name":"d"})", false, {}},
      {R"([")" + id + R"(","e","u"])", false, {}},
  };
  for (const auto& c : cases) {
    auto u = read_user_json(c.json);
    ASSERT_EQ(u.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(u->id.to_string(), id);
      EXPECT_EQ(u->avatar_url, c.avatar) << c.json;
    }
  }

  // A repeated field inside a list element is refused too.
  EXPECT_FALSE(read_json<AuthKeySet>(R"({"keys":[{"kid":"a","kid":"b","public_key":"k"}]})").has_value());
  // expires_at must be an integer: 1.5 is refused, while -5 is read and the extra z ignored.
  EXPECT_FALSE(read_json<CertificateResp>(R"({"certificate":"x","expires_at":1.5})").has_value());
  EXPECT_EQ(read_json<CertificateResp>(R"({"certificate":"x","expires_at":-5,"z":0})")->expires_at, -5);

  // cases[2] is the object with an avatar, so the round trip includes avatar_url.
  Session s{"tok", *read_user_json(cases[2].json)};
  auto back = read_session_json(write_session_json(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // Written alone, a user's keys come out in alphabetical order. Inside a session they follow
  // field order. Both forms are pinned exactly.
  EXPECT_EQ(write_user_json(s.user),
            R"({"avatar_url":"a.png","display_name":"d","email":"e","id":")" + id + R"(","username":"u"})");
  EXPECT_EQ(write_session_json(s), R"({"session_token":"tok","user":{"id":")" + id +
                                       R"(","email":"e","username":"u","display_name":"d","avatar_url":"a.png"}})");

  // A stored session: an object (members in any order, extras skipped) or a pair.
  const std::string user = R"({"id":")" + id + R"(","email":"e","username":"u","display_name":"d"})";
  const std::pair<std::string, bool> sessions[] = {
      {R"({"user":)" + user + R"(,"session_token":"t","x":1})", true},
      {R"( [ "t" , )" + user + " ] ", true},
      {R"(["t",[")" + id + R"(","e","u","d",null]])", true},
      {R"(["t"])", false},
      {R"(["t",)" + user + R"(,1])", false},
      {R"({"session_token":"t","session_token":"t","user":)" + user + "}", false},
      {R"({"session_token":"t"})", false},
  };
  for (const auto& [text, ok] : sessions) {
    auto read = read_session_json(text);
    ASSERT_EQ(read.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(read->session_token, "t") << text;
    }
  }
}

TEST(AccountTls, RequestsWorkOverHttpsWithATrustedCa) {
  // The directory name carries the process id, so separate test processes do not share it.
  auto dir = std::filesystem::temp_directory_path() / ("pilsar-account-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = testing::make_test_ca(dir);
  {
    FakeAccount fake(ca.server);
    auto client = AccountClient::make(fake.base_url(), "", {.ca_file = ca.ca_file});
    ASSERT_TRUE(client.has_value());
    auto user = load_profile_task(*client, fake.token());
    ASSERT_TRUE(user.has_value()) << user.error().fmt();
    EXPECT_EQ(user->username, "ana");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pilsar::account
