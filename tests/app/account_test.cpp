// Signing in and out against a fake account service on loopback.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "app_driver/app_driver.hpp"
#include "fake_account/fake_account.hpp"
#include "i18n/i18n.hpp"
#include "store/secrets.hpp"
#include "ui/emitter_state.hpp"

namespace pilsar::test {
namespace {

namespace msg = app::msg;
using account::AccountError;

// Bob's user record as the fake service returns it. Later tests swap it in so the second sign-in
// yields a different user, and they can tell whose answers land.
constexpr const char* kBobJson =
    R"({"id":"0a1b2c3d-0000-4000-8000-000000000001","email":"bob@example.org","username":"bob",)"
    R"("display_name":"Bob","avatar_url":null})";

// The parse result is dereferenced without a check, so the literal must stay a parseable uuid and
// match the id in kBobJson.
app::Uuid kBobId() { return *app::Uuid::parse("0a1b2c3d-0000-4000-8000-000000000001"); }

// A driver signed in to `service` with its current token and user.
void sign_in(AppDriver& d, testing::FakeAccount& service, const std::string& login) {
  // The fake accepts only this password, so the password field sent below must carry exactly the
  // same text.
  service.set_password("pw");
  // The bool tells the fields apart: false sets the login field and true sets the password field.
  d.send(msg::SignInFieldChanged{login, false});
  d.send(msg::SignInFieldChanged{"pw", true});
  d.send(msg::SignIn{});
  // ASSERT_TRUE inside a void helper only returns from the helper, so the calling test goes on
  // after a failed sign-in. The form's error text is printed to show why it failed.
  ASSERT_TRUE(d.app().session) << d.app().sign_in.error.value_or("");
}

TEST(SignIn, SessionIsStoredAndSignOutForgetsIt) {
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  // The login has spaces and a tab around it. The body search below expects only the trimmed
  // address inside quotes in the login request.
  d.send(msg::SignInFieldChanged{"  ana@example.org \t", false});
  d.send(msg::SignInFieldChanged{" secret", true});
  // The fake is given the password with its leading space, so the sign-in succeeds only if the
  // password is sent untrimmed.
  service.set_password(" secret");
  d.send(msg::SignIn{});
  const auto logins = service.requests("POST", "/v1/login");
  // Exactly one login request shows that one SignIn message makes one call to the service.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_NE(logins[0].body.find("\"ana@example.org\""), std::string::npos) << logins[0].body;
  ASSERT_TRUE(d.app().session) << d.app().sign_in.error.value_or("");
  EXPECT_FALSE(d.app().sign_in.running);
  // After a successful sign-in both form fields are expected to be emptied.
  EXPECT_TRUE(d.app().sign_in.email.empty() && d.app().sign_in.password.empty());
  EXPECT_TRUE(d.app().credentials);
  // Without secret_work in the options, the session is saved during the send itself, so the file
  // can be read straight away.
  EXPECT_TRUE(store::read_secrets_file(d.data_dir()).contains("session"));
  EXPECT_EQ(service.requests("GET", "/v1/friends").size(), 1u) << "friends are asked for after sign-in";

  // Drains the sign-in's effects so that the focus check after SignOut sees only what sign-out
  // produced.
  d.take_effects();
  d.send(msg::SignOut{});
  EXPECT_FALSE(d.app().session);
  EXPECT_TRUE(has_focus(d.take_effects(), "auth-first")) << "the sign-in screen takes the keys";
  EXPECT_FALSE(d.app().credentials);
  EXPECT_FALSE(store::read_secrets_file(d.data_dir()).contains("session"));
  // Sign-out also tells the service, and makes one logout request.
  EXPECT_EQ(service.requests("POST", "/v1/logout").size(), 1u);
}

// Secret-store work queued as the program's own thread would take it, run when the test
// says; the messages it sends back, as the runner would deliver them.
struct SecretQueue {
  // The deque is held through a shared pointer so the function handed out by post() pushes into
  // the same queue that run_all drains, even after SecretQueue is copied.
  std::shared_ptr<std::deque<std::function<void()>>> jobs = std::make_shared<std::deque<std::function<void()>>>();
  // The returned function is meant for DriverOptions::secret_work. It only stores each job, and
  // nothing runs until run_all.
  std::function<void(std::function<void()>)> post() {
    return [jobs = jobs](std::function<void()> job) { jobs->push_back(std::move(job)); };
  }
  // Jobs run first in, first out. A job that posts another job also gets run, because the loop
  // checks the queue again after each job.
  void run_all() {
    while (!jobs->empty()) {
      // The job is moved out and popped before it is called, so a job that pushes more work never
      // runs through a reference into the deque.
      auto job = std::move(jobs->front());
      jobs->pop_front();
      job();
    }
  }
  // Starts the recorded Run tasks and returns what they emit.
  static std::vector<app::Message> replies(AppDriver& d) {
    // Shared by the sink lambda and this function, so the messages the sink collects are visible
    // here after the tasks finish.
    auto got = std::make_shared<std::vector<app::Message>>();
    auto state = std::make_shared<ui::Emitter::State>();
    // any_cast to a pointer returns null for payloads of any other type, so only app::Message
    // values are kept.
    state->sink = [got](ui::Msg m) {
      if (auto* message = std::any_cast<app::Message>(&m)) got->push_back(std::move(*message));
    };
    // take_effects drains the driver's effects. Non-Run effects are thrown away here, and a second
    // call finds no Run tasks left.
    for (auto& a : d.take_effects())
      if (a.type == ui::Task::Type::Run) a.run(ui::Emitter(state));
    return *got;
  }
};

TEST(SignIn, SecretStoreWorkWaitsForNoneAndKeepsItsOrder) {
  testing::FakeAccount service;
  SecretQueue queue;
  DriverOptions o;
  o.auth_url = service.base_url();
  o.secret_work = queue.post();
  AppDriver d(o);
  // Checks only whether the session key exists, and reads the file fresh on each call.
  const auto stored = [&] { return store::read_secrets_file(d.data_dir()).contains("session"); };

  // Signed in and out while the store has not answered yet; the deletion comes last.
  sign_in(d, service, "ana@example.org");
  // The sign-in's save is queued, not done, which is why the file has no session yet.
  EXPECT_EQ(queue.jobs->size(), 1u);
  EXPECT_FALSE(stored());
  d.send(msg::SignOut{});
  // The sign-out's deletion is queued behind the save, so run_all saves first, then deletes, and
  // leaves no session.
  EXPECT_EQ(queue.jobs->size(), 2u);
  queue.run_all();
  EXPECT_FALSE(stored());
  for (auto& m : SecretQueue::replies(d)) d.send(std::move(m));
  // Both jobs succeeded, so feeding their replies back must raise no notice.
  EXPECT_FALSE(d.app().notice.text);

  // A deletion that fails says so once it is known, unless a sign-in came in between.
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again);
    // Each round starts with no secrets file so that it can later be replaced by a directory.
    std::filesystem::remove_all(d.data_dir() / "secrets.toml");
    sign_in(d, service, "ana@example.org");
    d.send(msg::SignOut{});
    // The directory appears after both jobs are queued but before they run, so the save and the
    // deletion both meet it.
    std::filesystem::create_directory(d.data_dir() / "secrets.toml");  // cannot be rewritten
    // Clears any notice so far, leaving only the replies able to set one.
    d.send(msg::DismissNotice{});
    queue.run_all();
    auto replies = SecretQueue::replies(d);
    ASSERT_EQ(replies.size(), 2u) << "the sign-in's save, then the sign-out's deletion";
    // The extra sign-in makes a new session, so the replies fed in next belong to a session that
    // is already gone.
    if (again) sign_in(d, service, "ana@example.org");
    for (auto& m : replies) d.send(std::move(m));
    if (again)
      EXPECT_FALSE(d.app().notice.text);
    else
      EXPECT_EQ(d.app().notice.text, "Signed out, but your keyring could not forget this session");
    // Signs out again so the next round and the cleanup start from a signed-out driver.
    if (again) d.send(msg::SignOut{});
    // Removes the blocking directory so the cleanup jobs can work; their replies are drained and
    // ignored.
    std::filesystem::remove_all(d.data_dir() / "secrets.toml");
    queue.run_all();
    (void)SecretQueue::replies(d);
  }
}

// A session that reached neither the keyring nor the file used to ask for the
// sign-in again at the next start with nothing said before.
TEST(SignIn, ASessionThatCannotBeSavedIsSaidOnce) {
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  // The fallback file (the device key's already) made a folder: it cannot be written.
  const auto blocked = d.data_dir() / "secrets.toml";
  // filesystem::remove returns false without throwing when nothing is at the path, so block also
  // works on a fresh data directory.
  const auto block = [&] {
    std::filesystem::remove(blocked);
    std::filesystem::create_directory(blocked);
  };
  block();
  sign_in(d, service, "ana@example.org");
  // A failed save does not end the running session; it only raises the notice checked next.
  EXPECT_TRUE(d.app().session) << "this run stays signed in";
  ASSERT_TRUE(d.app().notice.text);
  EXPECT_TRUE(d.app().notice.text->starts_with("Couldn't save your sign-in, you'll have to sign in again next time: "))
      << *d.app().notice.text;

  // A profile change saves the session again: still failing, nothing more is said.
  account::User user = d.app().session->user;
  // Each call sends ProfileLoaded with the current session_stamp, so the app accepts the renamed
  // user and saves the session again.
  const auto renamed = [&](std::string name) {
    user.display_name = std::move(name);
    d.send(msg::ProfileLoaded{user, d.app().session_stamp});
  };
  // The notice is cleared first, so a notice seen after the rename could only come from the second
  // failed save.
  d.send(msg::DismissNotice{});
  renamed("Ana B");
  EXPECT_FALSE(d.app().notice.text);

  // Once a save works the next failure is told anew, in the user's language.
  std::filesystem::remove(blocked);
  // With the directory gone this save works, which re-arms the failure notice for the next
  // failure.
  renamed("Ana C");
  EXPECT_TRUE(store::read_secrets_file(d.data_dir()).contains("session"));
  EXPECT_FALSE(d.app().notice.text);
  block();
  // UI_LANGUAGE is global. It is set to 1 only around the failing save, because the notice text is
  // formed then, and it is reset at once so the state does not leak.
  UI_LANGUAGE = 1;
  renamed("Ana D");
  UI_LANGUAGE = 0;
  ASSERT_TRUE(d.app().notice.text);
  EXPECT_TRUE(d.app().notice.text->starts_with("No se pudo guardar tu sesión, tendrás que volver a entrar la próxima vez: "))
      << *d.app().notice.text;

  // A save that fails for a session signed out since says nothing.
  d.send(msg::DismissNotice{});
  // The stamp is taken before sign-out. The stored-reply below carries it, and by then it no
  // longer names the live session.
  const std::uint64_t old_stamp = d.app().session_stamp;
  d.send(msg::SignOut{});
  d.send(msg::DismissNotice{});  // the blocked file could not forget it either
  // A hand-made failed-save reply for the signed-out session. Because its stamp is stale, no
  // notice is expected.
  d.send(msg::SessionStored{"No space left on device", old_stamp});
  EXPECT_FALSE(d.app().notice.text);
}

TEST(SignIn, WrongPasswordShowsTheServiceTextAndStaysSignedOut) {
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  d.send(msg::SignInFieldChanged{"ana@example.org", false});
  d.send(msg::SignInFieldChanged{"nope", true});
  d.send(msg::SignIn{});
  EXPECT_FALSE(d.app().session);
  ASSERT_TRUE(d.app().sign_in.error);
  EXPECT_FALSE(d.app().sign_in.error->empty());
  // Sign-in errors go to the form's error field, not to the shared notice.
  EXPECT_FALSE(d.app().notice.text) << "a failed sign-in is no notice";
}

TEST(Account, UnauthorizedReplySignsOutWithANotice) {
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  service.set_password("p");
  d.send(msg::SignInFieldChanged{"a@b.c", false});
  d.send(msg::SignInFieldChanged{"p", true});
  d.send(msg::SignIn{});
  ASSERT_TRUE(d.app().session);
  // Clears the request log so the counts below include only what the 401 caused.
  service.clear_requests();
  d.take_effects();
  // The 401 arrives as a finished friend action carrying the live stamp, so it counts against the
  // current session.
  d.send(msg::FriendActionDone{std::unexpected(account::AccountError::unauthorized()), d.app().session_stamp});
  EXPECT_FALSE(d.app().session);
  EXPECT_TRUE(has_focus(d.take_effects(), "auth-first")) << "the sign-in screen takes the keys";
  EXPECT_EQ(d.app().sign_in.error, "Your session expired, sign in again");
  // Being signed out by a 401 must not be followed by another friends fetch.
  EXPECT_TRUE(service.requests("GET", "/v1/friends").empty());
  EXPECT_EQ(service.requests("POST", "/v1/logout").size(), 1u);
}

TEST(SignIn, FailureTextsInBothLanguages) {
  struct Case {
    std::optional<testing::Reply> reply;  // none: nothing listens
    const char* en;
    const char* es;
  };
  // Known error codes get the app's own wording in each language. An unknown code shows the
  // service's message unchanged in both languages.
  const Case cases[] = {
      {testing::Reply::json(401, R"({"error":"invalid_credentials","message":"no"})"), "wrong username or password",
       "usuario o contraseña incorrectos"},
      {testing::Reply::json(429, R"({"error":"rate_limited","message":"slow down"})"),
       "too many attempts, wait a minute", "demasiados intentos, espera un minuto"},
      {testing::Reply::json(403, R"({"error":"account_blocked","message":"x"})"),
       "pilsar blocked this account for breaking its terms", "pilsar bloqueó esta cuenta por romper sus términos"},
      {testing::Reply::json(400, R"({"error":"odd","message":"The service's own words"})"),
       "The service's own words", "The service's own words"},
  };
  for (const Case& c : cases)
    for (std::uint8_t lang : {0, 1}) {
      testing::FakeAccount service;
      DriverOptions o;
      o.auth_url = service.base_url();
      // Here the language comes from the driver's settings, not from UI_LANGUAGE directly.
      o.settings.language = lang ? store::Language::Spanish : store::Language::English;
      AppDriver d(o);
      // The queued reply answers the next login, whatever the fields hold, so only the login field
      // is sent.
      service.push_reply("POST", "/v1/login", *c.reply);
      d.send(msg::SignInFieldChanged{"ana@example.org", false});
      d.send(msg::SignIn{});
      EXPECT_FALSE(d.app().session);
      EXPECT_FALSE(d.app().sign_in.running);
      EXPECT_EQ(d.app().sign_in.error, lang ? c.es : c.en);
    }
  // Reset so that the English prefix expected from the unreachable driver holds.
  UI_LANGUAGE = 0;
  // Built with default options, so its sign-in has no fake service to reach. Only the fixed start
  // of the error text is compared.
  AppDriver unreachable;  // nothing listens on the driver's default address
  unreachable.send(msg::SignIn{});
  ASSERT_TRUE(unreachable.app().sign_in.error);
  EXPECT_TRUE(unreachable.app().sign_in.error->starts_with("couldn't reach the identity server ("))
      << *unreachable.app().sign_in.error;
}

TEST(SignIn, StoredSessionIsRestoredAtTheNextStart) {
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  std::string stored;
  {
    // The scope ends the first driver before the second one starts from the saved text.
    AppDriver first(o);
    sign_in(first, service, "ana@example.org");
    // at() throws when the key is missing, so the test errors out if the sign-in was not saved.
    stored = store::read_secrets_file(first.data_dir()).at("session");
  }
  service.clear_requests();
  // The saved JSON is handed to the new driver as the session read at start-up.
  o.session_json = stored;
  AppDriver second(o);
  ASSERT_TRUE(second.app().session);
  EXPECT_EQ(second.app().session->session_token, "token-1");
  EXPECT_EQ(second.app().session->user.id, *app::Uuid::parse(testing::FakeAccount::kUserId));
  EXPECT_EQ(service.requests("GET", "/v1/friends").size(), 1u) << "the restored session loads its friends";
  // Restoring a session also fetches the service's keys, once.
  EXPECT_EQ(service.requests("GET", "/.well-known/pilsar-keys").size(), 1u);
}

TEST(Account, UnauthorizedFromAnyAccountRequestSignsOutOnce) {
  struct Case {
    const char* name;
    std::function<app::Message(std::uint64_t)> make;
    const char* en;
    const char* es;
  };
  // Every case answers with the same unauthorized error; only the message type differs.
  const auto no = [] { return std::unexpected(AccountError::unauthorized()); };
  // A 401 on the profile is worded as a sign-out from the account, while the other three are
  // worded as an expired session.
  const Case cases[] = {
      {"profile", [&](std::uint64_t s) { return app::Message(msg::ProfileLoaded{no(), s}); },
       "You were signed out from your account, sign in again", "Tu sesión se cerró desde tu cuenta, vuelve a entrar"},
      {"friends", [&](std::uint64_t s) { return app::Message(msg::FriendsLoaded{no(), s}); },
       "Your session expired, sign in again", "Tu sesión expiró, vuelve a entrar"},
      {"friend action", [&](std::uint64_t s) { return app::Message(msg::FriendActionDone{no(), s}); },
       "Your session expired, sign in again", "Tu sesión expiró, vuelve a entrar"},
      {"account link", [&](std::uint64_t s) { return app::Message(msg::AccountLinkReady{no(), s}); },
       "Your session expired, sign in again", "Tu sesión expiró, vuelve a entrar"},
  };
  for (const Case& c : cases)
    for (std::uint8_t lang : {0, 1}) {
      SCOPED_TRACE(c.name);
      testing::FakeAccount service;
      DriverOptions o;
      o.auth_url = service.base_url();
      o.settings.language = lang ? store::Language::Spanish : store::Language::English;
      AppDriver d(o);
      sign_in(d, service, "ana@example.org");
      service.clear_requests();
      // Carries the live stamp, so the 401 applies to the current session.
      d.send(c.make(d.app().session_stamp));
      EXPECT_FALSE(d.app().session);
      EXPECT_EQ(d.app().sign_in.error, lang ? c.es : c.en);
      EXPECT_FALSE(store::read_secrets_file(d.data_dir()).contains("session"));
      EXPECT_EQ(service.requests("POST", "/v1/logout").size(), 1u);
      EXPECT_TRUE(service.requests("GET", "/v1/friends").empty());
      // The same answer again, now for a session that is gone, changes nothing.
      d.send(c.make(d.app().session_stamp - 1));
      EXPECT_EQ(service.requests("POST", "/v1/logout").size(), 1u);
    }
  UI_LANGUAGE = 0;
}

TEST(Account, AnswersForAnEarlierSessionAreDropped) {
  testing::FakeAccount service;
  service.set_friends_json(
      R"({"friends":[],"incoming":[{"id":"0a1b2c3d-0000-4000-8000-0000000000ff","username":"zed",)"
      R"("display_name":"Zed","avatar_url":null}],"outgoing":[],"blocked":[]})");
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  sign_in(d, service, "ana@example.org");

  // Requests made under Ana's session, held while she signs out and Bob signs in.
  d.run_performs = false;
  d.send(msg::WindowFocused{});
  d.send(msg::OpenAccount{});
  d.send(msg::FriendAction{account::FriendAction{account::FriendAction::Accept{kBobId()}}});
  d.send(msg::RefreshFriends{});
  const auto held = d.take_effects();
  // answers runs the held work now, while Ana's token is still valid, so these four succeed for
  // her.
  std::vector<app::Message> late = answers(held);  // as they would succeed for Ana
  ASSERT_EQ(late.size(), 4u);
  d.run_performs = true;
  d.send(msg::SignOut{});
  ASSERT_EQ(service.requests("POST", "/v1/logout").size(), 1u);

  // The fake now issues a new token and user, so Bob's session differs from Ana's in every checked
  // field.
  service.set_token("token-2");
  service.set_user_json(kBobJson);
  service.set_friends_json(R"({"friends":[],"incoming":[],"outgoing":[],"blocked":[]})");
  sign_in(d, service, "bob@example.org");
  // The same held work runs again with Ana's old token, which the fake now refuses, adding four
  // unauthorized answers.
  for (app::Message& m : answers(held)) late.push_back(std::move(m));  // Ana's token now gets 401
  ASSERT_EQ(late.size(), 8u);
  (void)d.take_opened();
  d.app().notice.text.reset();

  // All eight answers carry Ana's session stamp, and each is expected to change nothing for Bob.
  for (const app::Message& m : late) d.send(m);
  ASSERT_TRUE(d.app().session) << "a 401 for Ana's old token must not sign Bob out";
  EXPECT_EQ(d.app().session->user.username, "bob");
  EXPECT_EQ(d.app().session->session_token, "token-2");
  const std::string stored = store::read_secrets_file(d.data_dir()).at("session");
  EXPECT_NE(stored.find("\"bob\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find("ana"), std::string::npos) << "Ana's late profile must not reach the keyring";
  ASSERT_TRUE(d.app().friends);
  EXPECT_TRUE(d.app().friends->incoming.empty()) << "Ana's friends list is not Bob's";
  EXPECT_TRUE(d.take_opened().empty()) << "Ana's web sign-in link is not opened for Bob";
  EXPECT_FALSE(d.app().notice.text);
  EXPECT_EQ(service.requests("POST", "/v1/logout").size(), 1u);
}

TEST(Friends, AnOlderListAnsweringLastIsDropped) {
  constexpr const char* kZed =
      R"({"id":"0a1b2c3d-0000-4000-8000-0000000000ff","username":"zed","display_name":"Zed","avatar_url":null})";
  // Builds a friends document from two array bodies; an empty string gives an empty array.
  const auto lists = [&](const char* friends, const char* incoming) {
    return std::string(R"({"friends":[)") + friends + R"(],"incoming":[)" + incoming +
           R"(],"outgoing":[],"blocked":[]})";
  };
  testing::FakeAccount service;
  service.set_friends_json(lists("", kZed));
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  sign_in(d, service, "ana@example.org");
  ASSERT_EQ(d.app().friends->incoming.size(), 1u);

  // The timer's refresh leaves while Zed still asks, and answers late.
  d.run_performs = false;
  // This refresh is answered now, while Zed is still incoming, but its answer is delivered only
  // after the accept.
  d.send(msg::RefreshFriends{});
  std::vector<app::Message> late = answers(d.take_effects());
  ASSERT_EQ(late.size(), 1u);
  d.run_performs = true;

  // Ana accepts; the refresh after the action answers first.
  service.set_friends_json(lists(kZed, ""));
  d.send(msg::FriendAction{account::FriendAction{account::FriendAction::Accept{
      *app::Uuid::parse("0a1b2c3d-0000-4000-8000-0000000000ff")}}});
  ASSERT_EQ(d.app().friends->friends.size(), 1u);
  ASSERT_TRUE(d.app().friends->incoming.empty());

  // The stale list is older than the one shown and must not bring Zed back as an incoming request.
  d.send(late[0]);
  EXPECT_EQ(d.app().friends->friends.size(), 1u);
  EXPECT_TRUE(d.app().friends->incoming.empty()) << "the accepted request does not come back";
  EXPECT_FALSE(d.app().notice.text) << "and no one asks to be a friend again";
}

// The field empties when a request by name leaves; when it fails the name
// comes back to be mended, unless another is being typed by then.
TEST(Friends, ARequestThatFailsGivesTheNameBack) {
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  sign_in(d, service, "ana@example.org");
  // From here every friend request by name gets a 404 from the fake.
  service.set_reply("POST", "/v1/friends/requests",
                    testing::Reply::json(404, R"({"error":"not_found","message":"no such user"})"));
  d.send(msg::FriendUsernameChanged{"bbo"});
  d.send(msg::FriendAction{account::FriendAction{account::FriendAction::RequestByName{"bbo"}}});
  // With performs running, the request fails during the send and the name is put back in the
  // field.
  EXPECT_EQ(d.app().friend_username, "bbo");
  EXPECT_TRUE(d.app().notice.text);

  d.run_performs = false;
  // With performs held, only the clearing of the field happens now; the failure comes later.
  d.send(msg::FriendAction{account::FriendAction{account::FriendAction::RequestByName{"bbo"}}});
  EXPECT_EQ(d.app().friend_username, "") << "cleared as the request leaves";
  std::vector<app::Message> late = answers(d.take_effects());
  ASSERT_EQ(late.size(), 1u);
  // The user types a new name before the failure arrives, so the failure must leave the new name
  // in place.
  d.send(msg::FriendUsernameChanged{"bob"});
  d.run_performs = true;
  d.send(late[0]);
  EXPECT_EQ(d.app().friend_username, "bob");
}

TEST(Account, WebPagesOpenOnlyAtPlainHttpsAddresses) {
  struct Case {
    const char* web_url;
    bool opened;
  };
  // Only https addresses with a valid host and port are opened. Other schemes, the addresses with
  // escaped characters and a port above 65535 are refused with a notice.
  const Case cases[] = {
      {"https://web.test", true},
      {"https://[::1]:8443/base", true},
      {"http://web.test", false},
      {"file:///etc", false},
      {"https://web.test/\u202Egpj.exe", false},
      {"https://web.test/\x07", false},
      {"https://web.test:99999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.web_url);
    DriverOptions o;
    o.web_url = c.web_url;
    AppDriver d(o);
    d.send(msg::OpenAccountWebPage{true});
    const auto opened = d.take_opened();
    if (c.opened) {
      ASSERT_EQ(opened.size(), 1u);
      // The opened address is expected to end with the English forgot path under the configured
      // base.
      EXPECT_TRUE(opened[0].ends_with("/lang/en/forgot")) << opened[0];
      EXPECT_FALSE(d.app().notice.text);
    } else {
      EXPECT_TRUE(opened.empty());
      EXPECT_TRUE(d.app().notice.text);
    }
  }
  // The one-time link from the service is held to the same rule.
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  sign_in(d, service, "ana@example.org");
  // The one-time link from the service goes through the same check; only the last, plain https
  // address passes.
  for (const char* link : {"javascript:alert(1)", "https://web.test/\u2066x", "https://web.test/in?t=1"}) {
    d.app().notice.text.reset();
    // Sent with the live stamp, so the link is acted on rather than dropped as belonging to an old
    // session.
    d.send(msg::AccountLinkReady{std::string(link), d.app().session_stamp});
    const bool good = std::string_view(link) == "https://web.test/in?t=1";
    EXPECT_EQ(d.take_opened().size(), good ? 1u : 0u) << link;
    EXPECT_EQ(d.app().notice.text.has_value(), !good) << link;
  }
}

}  // namespace
}  // namespace pilsar::test
