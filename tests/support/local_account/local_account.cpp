/*
 * Implements an in-process account service on top of TestHttpServer: each request goes to handle,
 * which calls route, logs method, path and status, and saves the state file after every successful
 * request that is not a GET. State holds accounts with their friend ties, blocks and report
 * history, session tokens bound to a device key, one-time web sign-in codes, failed sign-in times,
 * reports and avatars, all under one mutex. The constructor restores an earlier state file and
 * moves an unreadable one aside with a ".bad" suffix. Identity certificates come from a
 * CertificateIssuer whose signing key is taken from the options or freshly generated.
 */
#include "local_account/local_account.hpp"

#include <nlohmann/json.hpp>
#include <pilsar/protocol/helpers.hpp>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "fake_account/issuer.hpp"

namespace pilsar::testing {

namespace {

using nlohmann::json;
using protocol::Uuid;

// Seconds in a day; reports older than this stop counting toward the daily limit.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kLoginWindow = 60;  // seconds over which failed sign-ins count
constexpr std::size_t kLoginFailures = 5;  // failures in the window before "rate_limited"
// A web sign-in code lasts 300 seconds.
constexpr std::int64_t kWebCodeLifetime = 300;

// Lowercases byte by byte, ASCII only; used for every comparison of user names and emails.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Two hex digits per random byte, so random_hex(32) gives 64 characters; the static device is
// shared by all worker threads, hence the lock.
std::string random_hex(std::size_t bytes) {
  static std::mutex mutex;
  static std::random_device device;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(device()) & 0xffu;
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Splits on slashes and drops empty pieces: "/v1//friends/" gives "v1" and "friends". The views
// point into path, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto end = std::min(path.find('/'), path.size());
    out.push_back(path.substr(0, end));
    path.remove_prefix(end);
  }
  return out;
}

// Returns the raw text of the first pair with exactly this key, without percent-decoding:
// "?code=ab&x=1" with "code" gives "ab", while "codex=1" fails because the key must be followed by
// '='. No query or no match gives an empty string.
std::string query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = std::min(rest.find('&'), rest.size());
    auto pair = rest.substr(0, amp);
    if (pair.substr(0, key.size()) == key && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    rest.remove_prefix(std::min(amp + 1, rest.size()));
  }
  return {};
}

// Only the first two characters count: "es-MX,en" picks Spanish, "en,es" does not.
bool spanish(const RecordedRequest& req) {
  const std::string* lang = req.header("accept-language");
  return lang != nullptr && lang->substr(0, 2) == "es";
}

Reply html(int status, std::string_view title, std::string_view text) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = "<!doctype html><meta charset=\"utf-8\"><title>" + std::string(title) + "</title><h1>" + std::string(title) +
           "</h1><p>" + std::string(text) + "</p>\n";
  return r;
}

// Only the 32 key bytes in standard base64 with padding.
std::optional<protocol::PublicKey> read_public_key(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  auto bytes = protocol::base64_decode(text);
  // Re-encoding the decoded bytes and comparing the result with the input rejects any text that is
  // not exactly the canonical encoding of its 32 bytes.
  if (!bytes || bytes->size() != 32 || protocol::base64_encode(*bytes) != text) return std::nullopt;
  if (!protocol::is_valid_public_key(*bytes)) return std::nullopt;
  protocol::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The only accepted values of a report's "reason"; any other value gets a 400.
constexpr std::string_view kReasons[] = {"illegal", "child_abuse", "threats", "terms"};

}  // namespace

struct LocalAccount::State {
  struct Account {
    LocalUser user;
    std::set<Uuid> friends;
    std::set<Uuid> outgoing;  // requests this account sent
    std::set<Uuid> blocked;
    std::deque<std::int64_t> reports_sent;  // times, for the daily limit
    std::set<std::string> reported;         // what it reported, to spot repeats
  };
  // The device key comes from the login that created the token and is later put into certificates
  // issued on that session.
  struct SessionRec {
    Uuid user;
    protocol::PublicKey device{};
  };
  // expires_at is in Unix seconds.
  struct WebCode {
    Uuid user;
    std::int64_t expires_at = 0;
  };

  // options is declared before issuer, so it is already initialised when the issuer reads key_id
  // and signing_key from it.
  explicit State(LocalAccountOptions o)
      : options(std::move(o)),
        issuer(options.key_id, options.signing_key ? *options.signing_key : protocol::SigningKey::generate()) {}

  LocalAccountOptions options;
  CertificateIssuer issuer;
  mutable std::mutex mutex;
  std::map<Uuid, Account> accounts;
  std::map<std::string, SessionRec> sessions;  // by token
  std::map<std::string, WebCode> web_codes;
  std::map<std::string, std::deque<std::int64_t>> failed_logins;  // by account id, else login
  std::vector<std::string> reports;
  struct Picture {
    std::string type;  // Content-Type
    std::string bytes;
  };
  std::map<std::string, Picture> avatars;  // by key

  Account* find(const Uuid& id) {
    auto it = accounts.find(id);
    return it == accounts.end() ? nullptr : &it->second;
  }
  // Matches user name or email, ignoring case, by scanning every account; when several match, the
  // first in id order wins.
  Account* find_login(std::string_view login) {
    const std::string l = lower(login);
    for (auto& [id, a] : accounts) {
      if (lower(a.user.username) == l || lower(a.user.email) == l) return &a;
    }
    return nullptr;
  }

  // The view of a person shown to others, with avatar_url null when unset; user() adds the email
  // for the account's own view.
  static json person(const LocalUser& u) {
    return {
        {"id", u.id.to_string()},
        {"username", u.username},
        {"display_name", u.display_name},
        {"avatar_url", u.avatar_url ? json(*u.avatar_url) : json(nullptr)}};
  }
  static json user(const LocalUser& u) {
    auto j = person(u);
    j["email"] = u.email;
    return j;
  }

  json people(const std::set<Uuid>& ids) {
    json out = json::array();
    for (const auto& id : ids) {
      if (auto* a = find(id)) out.push_back(person(a->user));
    }
    return out;
  }

  // Incoming requests are not stored; they are found by scanning every account's outgoing set for
  // this account's id.
  json friends_of(const Account& me) {
    std::set<Uuid> incoming;
    for (const auto& [id, a] : accounts) {
      if (a.outgoing.contains(me.user.id)) incoming.insert(id);
    }
    return {{"friends", people(me.friends)},
            {"incoming", people(incoming)},
            {"outgoing", people(me.outgoing)},
            {"blocked", people(me.blocked)}};
  }

  // What the state file holds: the accounts with their ties, the sessions and the reports.
  json saved() const {
    auto ids = [](const std::set<Uuid>& set) {
      json out = json::array();
      for (const auto& id : set) out.push_back(id.to_string());
      return out;
    };
    json list = json::array();
    for (const auto& [id, a] : accounts) {
      list.push_back({{"id", id.to_string()},
                      {"username", a.user.username},
                      {"email", a.user.email},
                      {"display_name", a.user.display_name},
                      {"password", a.user.password},
                      {"friends", ids(a.friends)},
                      {"outgoing", ids(a.outgoing)},
                      {"blocked", ids(a.blocked)},
                      {"reports_sent", a.reports_sent},
                      {"reported", a.reported}});
    }
    json tokens = json::array();
    for (const auto& [token, rec] : sessions)
      tokens.push_back({{"token", token}, {"user", rec.user.to_string()}, {"device", protocol::base64_encode(rec.device)}});
    json kept_reports = json::array();
    for (const auto& r : reports) kept_reports.push_back(json::parse(r));
    return {{"accounts", list}, {"sessions", tokens}, {"reports", kept_reports}};
  }

  // Takes over a state file's contents; false, changing nothing, when it is not one.
  bool restore(const json& doc) {
    auto uuid = [](const json& v) {
      auto id = Uuid::parse(v.get<std::string>());
      if (!id) throw std::invalid_argument("not a user id");
      return *id;
    };
    auto ids = [&](const json& list) {
      std::set<Uuid> out;
      for (const auto& v : list) out.insert(uuid(v));
      return out;
    };
    try {
      std::map<Uuid, Account> read_accounts;
      for (const auto& a : doc.at("accounts")) {
        Account account;
        account.user = LocalUser{uuid(a.at("id")), a.at("username").get<std::string>(), a.at("email").get<std::string>(),
                                 a.at("display_name").get<std::string>(), a.at("password").get<std::string>()};
        account.friends = ids(a.at("friends"));
        account.outgoing = ids(a.at("outgoing"));
        account.blocked = ids(a.at("blocked"));
        account.reports_sent = a.at("reports_sent").get<std::deque<std::int64_t>>();
        account.reported = a.at("reported").get<std::set<std::string>>();
        // When an id appears twice in the file, the later entry replaces the earlier.
        read_accounts[account.user.id] = std::move(account);
      }
      std::map<std::string, SessionRec> read_sessions;
      for (const auto& t : doc.at("sessions")) {
        auto device = read_public_key(t.at("device"));
        if (!device) throw std::invalid_argument("not a device key");
        read_sessions[t.at("token").get<std::string>()] = {uuid(t.at("user")), *device};
      }
      std::vector<std::string> read_reports;
      for (const auto& r : doc.at("reports")) read_reports.push_back(r.dump());
      accounts = std::move(read_accounts);
      sessions = std::move(read_sessions);
      reports = std::move(read_reports);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Ends every tie between the two but blocks.
  void untie(Account& a, Account& b) {
    a.friends.erase(b.user.id);
    b.friends.erase(a.user.id);
    a.outgoing.erase(b.user.id);
    b.outgoing.erase(a.user.id);
  }
};

// The server already accepts connections when the body runs, and route takes the same mutex, so
// restoring holds the lock.
LocalAccount::LocalAccount(LocalAccountOptions options)
    : state_(std::make_unique<State>(std::move(options))),
      server_([this](const RecordedRequest& r) { return handle(r); }, state_->options.tls, state_->options.port) {
  // It may run for hours: the requests need not be kept.
  server_.set_recording(false);
  const auto& file = state_->options.state_file;
  if (!file || !std::filesystem::exists(*file)) return;
  std::lock_guard lock(state_->mutex);
  std::ifstream in(*file, std::ios::binary);
  // Parsing without exceptions; a malformed file gives a discarded value that restore rejects.
  const auto doc = json::parse(in, nullptr, false);
  if (!state_->restore(doc)) {
    // Kept aside rather than overwritten by the fresh state.
    std::error_code ec;
    // "state.json" goes to "state.json.bad", replacing an older one; a failed rename is ignored.
    const auto aside = std::filesystem::path(*file) += ".bad";
    std::filesystem::rename(*file, aside, ec);
    if (state_->options.log) state_->options.log("state=unreadable, kept as " + aside.string());
  }
}

LocalAccount::~LocalAccount() = default;

protocol::AuthPublicKey LocalAccount::auth_key() const { return state_->issuer.auth_key(); }

// Refuses a repeated id and any user name or email already in use as either a user name or an
// email, ignoring case: adding "BOB" fails while "bob" exists.
bool LocalAccount::add_user(LocalUser user) {
  std::lock_guard lock(state_->mutex);
  if (state_->accounts.contains(user.id) || state_->find_login(user.username) != nullptr ||
      state_->find_login(user.email) != nullptr) {
    return false;
  }
  const Uuid id = user.id;
  state_->accounts[id].user = std::move(user);
  return true;
}

std::vector<LocalUser> LocalAccount::users() const {
  std::lock_guard lock(state_->mutex);
  std::vector<LocalUser> out;
  for (const auto& [id, a] : state_->accounts) out.push_back(a.user);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.username < b.username; });
  return out;
}

// Accepts PNG, JPEG or GIF by their first bytes; the key is the first 32 hex digits of the SHA-256
// plus the extension, so the same picture always gets the same key. Another format or an unknown
// login returns false and changes nothing.
bool LocalAccount::set_avatar(std::string_view login, std::vector<std::uint8_t> picture) {
  // Known by its first bytes, as the client's avatar names allow.
  auto starts = [&](std::string_view magic) {
    return picture.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), picture.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
  };
  std::string ext, type;
  if (starts("\x89PNG\r\n\x1a\n")) ext = "png", type = "image/png";
  else if (starts("\xff\xd8\xff")) ext = "jpg", type = "image/jpeg";
  else if (starts("GIF8")) ext = "gif", type = "image/gif";
  else return false;
  const std::string key = protocol::sha256_hex(picture).substr(0, 32) + "." + ext;
  std::lock_guard lock(state_->mutex);
  auto* a = state_->find_login(login);
  if (a == nullptr) return false;
  a->user.avatar_url = server_.base_url() + "/avatars/" + key;
  state_->avatars[key] = {type, std::string(picture.begin(), picture.end())};
  return true;
}

std::vector<std::string> LocalAccount::reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->reports;
}

std::vector<LocalUser> LocalAccount::test_users() {
  auto make = [](std::string_view id, std::string name, std::string display) {
    // Dereferences the parse result directly; the three ids below are fixed and parse.
    return LocalUser{*Uuid::parse(id), name, name + "@example.org", std::move(display), name + "-secret"};
  };
  // Each password is the name plus "-secret", for example alice signs in with "alice-secret".
  return {make("0a11ce00-0000-4000-8000-000000000001", "alice", "Alice"),
          make("0b0b0000-0000-4000-8000-000000000002", "bob", "Bob"),
          make("0ca401e0-0000-4000-8000-000000000003", "carol", "Carol")};
}

Reply LocalAccount::handle(const RecordedRequest& req) {
  Reply reply = route(req);
  // The path only: a query may hold a one-time code, and bodies and headers
  // hold passwords and tokens.
  if (state_->options.log)
    state_->options.log("request=" + req.method + " " + req.path() + " " + std::to_string(reply.status));
  // Every change comes by a request that is not a GET and succeeds.
  if (state_->options.state_file && req.method != "GET" && reply.status < 400) save();
  return reply;
}

// Writes a ".tmp" sibling and renames it over the file, so the file is always a complete document;
// when the write fails, the old file stays and the failure is logged; a failed rename is ignored.
void LocalAccount::save() {
  std::lock_guard lock(state_->mutex);
  const auto& file = *state_->options.state_file;
  const auto tmp = std::filesystem::path(file) += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << state_->saved().dump(1) << '\n';
    if (!out.flush()) {
      if (state_->options.log) state_->options.log("state=cannot write " + tmp.string());
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
}

// The reply is built inside a lambda holding the lock; the report log line is written only after
// the lambda returns, so the log callback runs without the mutex.
Reply LocalAccount::route(const RecordedRequest& req) {
  auto& s = *state_;
  const std::string path = req.path();
  const auto parts = segments(path);
  const std::string& m = req.method;
  const bool es = spanish(req);
  auto say = [es](std::string_view en, std::string_view sp) { return std::string(es ? sp : en); };
  auto not_found = [&] { return error_reply(404, "not_found", say("No such endpoint", "No existe esa ruta")); };
  auto bad_request = [&](std::string_view why) { return error_reply(400, "bad_request", why); };
  const std::int64_t now = unix_now();

  std::string report_line;  // logged after the lock is let go
  Reply reply = [&]() -> Reply {
    std::lock_guard lock(s.mutex);

    if (m == "GET" && path == "/.well-known/pilsar-keys") return Reply::json(200, s.issuer.keys_json());

    // Pages of the web site.
    if (m == "GET" && parts.size() == 3 && parts[0] == "lang" && (parts[1] == "en" || parts[1] == "es") &&
        (parts[2] == "signup" || parts[2] == "forgot")) {
      const bool page_es = parts[1] == "es";
      return html(200, page_es ? "Servicio de cuentas local" : "Local account service",
                  page_es ? "Este servicio solo tiene las cuentas de prueba que mostr&oacute; al arrancar."
                          : "This service only has the test accounts it printed when it started.");
    }
    // A code works once: it is erased on success and when found expired; issued at T it expires at
    // T+300, and at exactly T+300 it already counts as expired.
    if (m == "GET" && path == "/web/enter") {
      auto it = s.web_codes.find(query_value(req.target, "code"));
      if (it == s.web_codes.end() || it->second.expires_at <= now) {
        if (it != s.web_codes.end()) s.web_codes.erase(it);
        return html(404, "Link expired", "This sign-in link was used already or has expired.");
      }
      const auto* a = s.find(it->second.user);
      s.web_codes.erase(it);
      return html(200, "Signed in",
                  "Signed in to the account site as " + (a ? a->user.username : std::string("?")) + ".");
    }
    if (m == "GET" && path == "/debug/reports") {
      json list = json::array();
      for (const auto& r : s.reports) list.push_back(json::parse(r));
      return Reply::json(200, json{{"reports", list}}.dump());
    }

    // Served from memory with the content type recorded by set_avatar.
    if (m == "GET" && parts.size() == 2 && parts[0] == "avatars") {
      auto it = s.avatars.find(std::string(parts[1]));
      if (it == s.avatars.end()) return not_found();
      Reply r{.status = 200, .body = it->second.bytes};
      r.headers.emplace_back("Content-Type", it->second.type);
      return r;
    }

    if (m == "POST" && path == "/v1/login") {
      auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("login") || !body["login"].is_string() || !body.contains("password") ||
          !body["password"].is_string() || !body.contains("device") || !body["device"].is_object() ||
          !body["device"].contains("name") || !body["device"]["name"].is_string()) {
        return bad_request("login, password and device are required");
      }
      auto device = read_public_key(body["device"].value("public_key", json()));
      if (!device) return bad_request("device.public_key must be 32 key bytes in standard base64");
      const auto& login = body["login"].get_ref<const std::string&>();
      auto* a = s.find_login(login);
      // Counted per account, whether it is named by user name or by email.
      auto& failures = s.failed_logins[a != nullptr ? a->user.id.to_string() : lower(login)];
      while (!failures.empty() && failures.front() <= now - kLoginWindow) failures.pop_front();
      // Five failures within the last 60 seconds give 429 even for the right password; a failure
      // at T stops counting once now reaches T+60.
      if (failures.size() >= kLoginFailures) {
        return error_reply(429, "rate_limited", say("too many attempts", "demasiados intentos"));
      }
      if (a == nullptr || body["password"] != a->user.password) {
        failures.push_back(now);
        return error_reply(401, "invalid_credentials",
                           say("wrong username or password", "usuario o contraseña incorrectos"));
      }
      // Success clears the failures; the token is 64 hex characters and binds the session to the
      // device key sent with this login.
      failures.clear();
      std::string token = random_hex(32);
      s.sessions[token] = {a->user.id, *device};
      return Reply::json(200, json{{"session_token", token}, {"user", State::user(a->user)}}.dump());
    }

    // Everything below needs a session.
    const std::string* auth = req.header("authorization");
    // The header must start with "Bearer " exactly, case included, and the rest must be a stored
    // token.
    auto session =
        auth != nullptr && auth->starts_with("Bearer ") ? s.sessions.find(auth->substr(7)) : s.sessions.end();
    // Paths outside /v1 get 404 before the session check; /v1 paths without a valid session get
    // 401.
    if (parts.empty() || parts[0] != "v1") return not_found();
    if (session == s.sessions.end()) {
      return error_reply(401, "unauthorized", say("your session expired", "tu sesión expiró"));
    }
    auto* me = s.find(session->second.user);
    // Covers a session whose account is no longer in the state.
    if (me == nullptr) return error_reply(401, "unauthorized", "no such account");

    if (m == "POST" && path == "/v1/logout") {
      s.sessions.erase(session);
      return Reply::empty(204);
    }
    if (m == "GET" && path == "/v1/me") return Reply::json(200, State::user(me->user).dump());
    // The code is 32 hex characters, valid for kWebCodeLifetime seconds, and is used at
    // /web/enter.
    if (m == "POST" && path == "/v1/web-login") {
      std::string code = random_hex(16);
      s.web_codes[code] = {me->user.id, now + kWebCodeLifetime};
      return Reply::json(200, json{{"url", server_.base_url() + "/web/enter?code=" + code}}.dump());
    }
    if (m == "POST" && path == "/v1/certificate") {
      protocol::IdentityClaims claims;
      claims.user_id = me->user.id;
      claims.username = me->user.username;
      claims.display_name = me->user.display_name;
      claims.device_key = session->second.device;
      // The avatar claim is the key after the last slash of avatar_url, without the server
      // address.
      if (me->user.avatar_url) claims.avatar = me->user.avatar_url->substr(me->user.avatar_url->rfind('/') + 1);
      // Backdated one minute, clamped at 0; the certificate then lasts until now plus
      // certificate_lifetime.
      claims.not_before = static_cast<std::uint64_t>(std::max<std::int64_t>(now - 60, 0));
      return Reply::json(200, s.issuer.certificate_json(claims, now + s.options.certificate_lifetime));
    }
    if (m == "GET" && path == "/v1/friends") return Reply::json(200, s.friends_of(*me).dump());

    if (m == "POST" && path == "/v1/friends/requests") {
      auto body = json::parse(req.body, nullptr, false);
      const bool by_id = body.is_object() && body.contains("user_id");
      const bool by_name = body.is_object() && body.contains("username");
      // Exactly one field must be present: both or neither gives 400.
      if (by_id == by_name) return bad_request("give exactly one of user_id and username");
      State::Account* them = nullptr;
      if (by_id) {
        auto id = body["user_id"].is_string() ? Uuid::parse(body["user_id"].get<std::string>()) : std::nullopt;
        if (!id) return bad_request("user_id is not a user id");
        them = s.find(*id);
      } else {
        if (!body["username"].is_string()) return bad_request("username is not a text");
        const std::string name = lower(body["username"].get<std::string>());
        // Looks up user names only, not emails, ignoring case.
        for (auto& [id, a] : s.accounts) {
          if (lower(a.user.username) == name) them = &a;
        }
      }
      if (them == nullptr)
        return error_reply(404, "not_found", say("No account with that username", "No hay una cuenta con ese usuario"));
      if (them == me) return bad_request(say("You can't add yourself", "No puedes agregarte a ti mismo"));
      if (me->blocked.contains(them->user.id))
        return error_reply(403, "blocked", say("You blocked this person", "Bloqueaste a esta persona"));
      auto status = [](std::string_view st) { return Reply::json(200, json{{"status", st}}.dump()); };
      // Someone who blocked you sees nothing; to you it looks sent.
      if (them->blocked.contains(me->user.id)) return status("sent");
      if (me->friends.contains(them->user.id)) return status("already_friends");
      if (me->outgoing.contains(them->user.id)) return status("pending");
      // When they already asked this account, asking back makes the two friends at once.
      if (them->outgoing.contains(me->user.id)) {
        s.untie(*me, *them);
        me->friends.insert(them->user.id);
        them->friends.insert(me->user.id);
        return status("accepted");
      }
      // Only requests still waiting count toward pending_requests, since accepted or withdrawn
      // ones leave outgoing.
      if (me->outgoing.size() >= s.options.pending_requests) {
        return error_reply(
            429, "too_many_requests",
            say("Too many friend requests waiting for an answer", "Demasiadas solicitudes de amistad sin responder"));
      }
      me->outgoing.insert(them->user.id);
      return status("sent");
    }

    // /v1/friends/{id}/accept, /v1/friends/{id}, /v1/blocks/{id}
    if (parts.size() >= 3 && (parts[1] == "friends" || parts[1] == "blocks")) {
      // Method and path shape must both match; GET /v1/friends/{id}, for example, falls through to
      // 404.
      const bool accept = parts.size() == 4 && parts[1] == "friends" && parts[3] == "accept" && m == "POST";
      const bool remove = parts.size() == 3 && parts[1] == "friends" && m == "DELETE";
      const bool block = parts.size() == 3 && parts[1] == "blocks" && m == "PUT";
      const bool unblock = parts.size() == 3 && parts[1] == "blocks" && m == "DELETE";
      if (!accept && !remove && !block && !unblock) return not_found();
      auto id = Uuid::parse(parts[2]);
      if (!id) return bad_request("not a user id");
      auto* them = s.find(*id);
      if (them == nullptr) return error_reply(404, "not_found", say("No such account", "No existe esa cuenta"));
      if (them == me) return bad_request(say("That is you", "Eres tú"));
      if (accept) {
        if (!them->outgoing.contains(me->user.id)) {
          return error_reply(
              404, "no_request",
              say("This person has not asked to be your friend", "Esta persona no te pidió ser tu amigo"));
        }
        s.untie(*me, *them);
        me->friends.insert(them->user.id);
        them->friends.insert(me->user.id);
      } else if (remove) {
        // Unfriends, withdraws a request or declines one.
        s.untie(*me, *them);
      } else if (block) {
        // Blocking also ends the friendship and pending requests in both directions; the other
        // account's block list is left as it is.
        s.untie(*me, *them);
        me->blocked.insert(them->user.id);
      } else {
        // Unblocking restores no earlier tie.
        me->blocked.erase(them->user.id);
      }
      return Reply::empty(204);
    }

    if (m == "POST" && path == "/v1/reports") {
      auto doc = json::parse(req.body, nullptr, false);
      if (!doc.is_object()) return bad_request("the report is not a JSON object");
      const std::string reason = doc.value("reason", json()).is_string() ? doc["reason"].get<std::string>() : "";
      if (std::find(std::begin(kReasons), std::end(kReasons), reason) == std::end(kReasons)) {
        return bad_request("unknown reason");
      }
      if (!doc.contains("note") || !doc["note"].is_string()) return bad_request("note is required");
      auto fingerprint = doc.value("server_fingerprint", json()).is_string()
                             ? protocol::base64url_decode(doc["server_fingerprint"].get<std::string>())
                             : std::nullopt;
      // The fingerprint must decode from base64url to exactly 32 bytes.
      if (!fingerprint || fingerprint->size() != 32) return bad_request("server_fingerprint is not a fingerprint");

      std::string kind = "message";
      std::string what;  // identifies the reported thing, to spot repeats
      std::size_t valid_certificates = 0;
      // A report with a kind names a user; an avatar report is also keyed by avatar_key, which may
      // be null. Without a kind it is a message report, keyed by the first message's room and id.
      if (doc.contains("kind")) {
        kind = doc["kind"].is_string() ? doc["kind"].get<std::string>() : "";
        if (kind != "avatar" && kind != "screen") return bad_request("kind is avatar or screen");
        auto user =
            doc.value("user_id", json()).is_string() ? Uuid::parse(doc["user_id"].get<std::string>()) : std::nullopt;
        if (!user) return bad_request("user_id is not a user id");
        what = kind + " " + user->to_string();
        if (kind == "avatar") {
          if (!doc.contains("avatar_key") || !(doc["avatar_key"].is_string() || doc["avatar_key"].is_null())) {
            return bad_request("avatar_key is required");
          }
          what += " " + doc["avatar_key"].dump();
        }
      } else {
        const auto& messages = doc.value("messages", json());
        const auto& certificates = doc.value("certificates", json());
        if (!messages.is_array() || messages.empty() || !certificates.is_array()) {
          return bad_request("messages and certificates are required");
        }
        for (const auto& msg : messages) {
          if (!msg.is_object() || !msg.value("id", json()).is_number_integer() ||
              !msg.value("room_id", json()).is_number_integer() || !msg.value("author_id", json()).is_string() ||
              !msg.value("body", json()).is_string()) {
            return bad_request("a message lacks id, room_id, author_id or body");
          }
        }
        what = "message " + messages[0]["room_id"].dump() + " " + messages[0]["id"].dump();
        // Counts only certificates signed by this service's own key; entries that fail to decode
        // are skipped, and the count is only stored in the record.
        const std::vector<protocol::AuthPublicKey> keys{s.issuer.auth_key()};
        for (const auto& c : certificates) {
          auto bytes = c.is_string() ? protocol::base64_decode(c.get<std::string>()) : std::nullopt;
          if (!bytes) continue;
          auto cert = protocol::decode_record<protocol::IdentityCert>(*bytes);
          if (cert && protocol::verify_identity_cert(*cert, keys)) ++valid_certificates;
        }
      }
      // The key starts with the fingerprint as sent, so the same message reported against another
      // server is not a repeat.
      what = doc["server_fingerprint"].get<std::string>() + " " + what;
      auto status = [](std::string_view st) { return Reply::json(200, json{{"status", st}}.dump()); };
      // Checked before the daily limit, so a repeat neither uses up the quota nor is refused as
      // rate limited.
      if (me->reported.contains(what)) return status("already_reported");
      while (!me->reports_sent.empty() && me->reports_sent.front() <= now - kDay) me->reports_sent.pop_front();
      // Counts reports sent in the last 86400 seconds against reports_per_day.
      if (me->reports_sent.size() >= s.options.reports_per_day) {
        return error_reply(429, "rate_limited", say("too many reports today", "demasiados reportes hoy"));
      }
      me->reported.insert(what);
      me->reports_sent.push_back(now);
      // The id is the report's position counting from one: the third stored report gets id 3.
      json record{{"id", s.reports.size() + 1},
                  {"received_at", now},
                  {"reporter", me->user.username},
                  {"reporter_id", me->user.id.to_string()},
                  {"kind", kind},
                  {"certificates_valid", valid_certificates},
                  {"document", doc}};
      s.reports.push_back(record.dump());
      report_line = "report=" + s.reports.back();
      // With this option the report is still stored, but the reply body is HTML text while the
      // Content-Type header says JSON.
      if (s.options.garbled_report_replies) return Reply::json(200, "<html><body>OK</body></html>");
      return status("sent");
    }
    return not_found();
  }();
  // Logged after the lock was let go, and only for a report that was stored.
  if (!report_line.empty() && s.options.log) s.options.log(report_line);
  return reply;
}

}  // namespace pilsar::testing
