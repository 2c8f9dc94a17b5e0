/*
 * Implements the fake account service around the embedded test server. Each incoming request goes
 * through handle(), which serves a queued reply for its (method, path) pair first, then a fixed
 * one, and otherwise the built-in behavior of normal(). The setters, handle() and normal() all
 * share state under one mutex. Login stores the device key that later issued certificates carry.
 */
#include "fake_account/fake_account.hpp"

#include <nlohmann/json.hpp>
#include <pilsar/protocol/helpers.hpp>

namespace pilsar::testing {

namespace {

// substr clamps to the string's length, so a prefix longer than `s` compares unequal instead of
// throwing: "/v1" against "/v1/friends/" gives false.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// The default user JSON carries kUserId and a null avatar_url. The server is given a callback into
// handle(), so every request it receives is answered by this object.
FakeAccount::FakeAccount(std::optional<TlsFiles> tls)
    : user_json_(nlohmann::json{{"id", kUserId},
                                {"email", "ana@example.org"},
                                {"username", "ana"},
                                {"display_name", "Ana"},
                                {"avatar_url", nullptr}}
                     .dump()),
      friends_json_(R"({"friends":[],"incoming":[],"outgoing":[],"blocked":[]})"),
      server_([this](const RecordedRequest& r) { return handle(r); }, std::move(tls)) {
  // The keys body defaults to the issuer's own key, so issued certificates verify against what
  // "/.well-known/pilsar-keys" lists until set_keys_json replaces it.
  keys_json_ = issuer_.keys_json();
}

protocol::AuthPublicKey FakeAccount::auth_key() const { return issuer_.auth_key(); }

protocol::IdentityCert FakeAccount::issue_certificate(const protocol::IdentityClaims& claims) const {
  return issuer_.issue(claims);
}

void FakeAccount::set_device_key(const protocol::PublicKey& key) {
  std::lock_guard lock(mutex_);
  device_key_ = key;
}

void FakeAccount::set_certificate_lifetime(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  lifetime_ = seconds;
}

void FakeAccount::set_certificate_expires_at(std::optional<std::int64_t> unix_seconds) {
  std::lock_guard lock(mutex_);
  fixed_expiry_ = unix_seconds;
}

std::int64_t FakeAccount::last_expires_at() const {
  std::lock_guard lock(mutex_);
  return last_expires_at_;
}

FakeAccount::~FakeAccount() = default;

void FakeAccount::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::string FakeAccount::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void FakeAccount::set_password(std::string password) {
  std::lock_guard lock(mutex_);
  password_ = std::move(password);
}

void FakeAccount::set_user_json(std::string json) {
  std::lock_guard lock(mutex_);
  user_json_ = std::move(json);
}

void FakeAccount::set_friends_json(std::string json) {
  std::lock_guard lock(mutex_);
  friends_json_ = std::move(json);
}

void FakeAccount::set_keys_json(std::string json) {
  std::lock_guard lock(mutex_);
  keys_json_ = std::move(json);
}

void FakeAccount::set_certificate_json(std::string json) {
  std::lock_guard lock(mutex_);
  certificate_json_ = std::move(json);
}

void FakeAccount::push_reply(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Replies for the same pair pile up in order: pushing twice gives the next two requests the
  // first and then the second.
  queued_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeAccount::set_reply(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  fixed_[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeAccount::clear_replies() {
  std::lock_guard lock(mutex_);
  queued_.clear();
  fixed_.clear();
}

std::vector<RecordedRequest> FakeAccount::requests(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    // Both method and path must match exactly, and the server's recorded order is kept.
    if (r.method == method && r.path() == path) out.push_back(std::move(r));
  }
  return out;
}

Reply FakeAccount::handle(const RecordedRequest& req) {
  {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(req.method, req.path());
    // A queued reply wins over a fixed one and is consumed. A drained queue stays in the map but
    // empty, so the `!empty()` check lets later requests fall through to the fixed reply or to
    // normal().
    if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.erase(it->second.begin());
      return r;
    }
    if (auto it = fixed_.find(key); it != fixed_.end()) return it->second;
  }
  // The lock is released before normal(), which takes the same non-recursive mutex itself; holding
  // it here would deadlock.
  return normal(req);
}

Reply FakeAccount::normal(const RecordedRequest& req) {
  std::lock_guard lock(mutex_);
  const std::string path = req.path();
  const std::string& m = req.method;

  // The keys and login endpoints come before the bearer check, so they answer without a session
  // token.
  if (m == "GET" && path == "/.well-known/pilsar-keys") return Reply::json(200, keys_json_);
  if (m == "POST" && path == "/v1/login") {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("password") || !body["password"].is_string()) {
      return error_reply(400, "bad_request", "login body");
    }
    // Only the password is compared: any body whose "password" string equals password_ (default
    // "secret") signs in.
    if (body["password"] != password_) return error_reply(401, "invalid_credentials", "wrong username or password");
    if (body.contains("device") && body["device"].is_object() && body["device"].contains("public_key") &&
        body["device"]["public_key"].is_string()) {
      auto key = protocol::base64_decode(body["device"]["public_key"].get<std::string>());
      // The device key changes only when the base64 decodes to exactly the key's size. A missing,
      // malformed or wrong-length key leaves the previous one for the next certificate.
      if (key && key->size() == device_key_.size()) std::copy(key->begin(), key->end(), device_key_.begin());
    }
    return Reply::json(200, R"({"session_token":)" + nlohmann::json(token_).dump() + R"(,"user":)" + user_json_ + "}");
  }

  const std::string* auth = req.header("authorization");
  // Every endpoint below needs the header to equal "Bearer " plus the current token exactly, with
  // the default "Bearer token-1"; anything else gets 401.
  if (auth == nullptr || *auth != "Bearer " + token_) return error_reply(401, "unauthorized", "session expired");

  if (m == "POST" && path == "/v1/web-login") {
    return Reply::json(200, nlohmann::json{{"url", server_.base_url() + "/web/enter?code=one-time"}}.dump());
  }
  if (m == "GET" && path == "/v1/me") return Reply::json(200, user_json_);
  if (m == "GET" && path == "/v1/friends") return Reply::json(200, friends_json_);
  if (m == "POST" && path == "/v1/friends/requests") return Reply::json(200, R"({"status":"pending"})");
  // Any id between the prefix and "/accept" is accepted, so POST "/v1/friends/abc/accept" gives
  // 204.
  if (m == "POST" && starts_with(path, "/v1/friends/") && path.ends_with("/accept")) return Reply::empty(204);
  if (m == "DELETE" && starts_with(path, "/v1/friends/")) return Reply::empty(204);
  if ((m == "PUT" || m == "DELETE") && starts_with(path, "/v1/blocks/")) return Reply::empty(204);
  if (m == "POST" && path == "/v1/logout") return Reply::empty(204);
  if (m == "POST" && path == "/v1/certificate") {
    // A body set by set_certificate_json is returned as it is, skipping issuing and leaving
    // last_expires_at() unchanged.
    if (!certificate_json_.empty()) return Reply::json(200, certificate_json_);
    const std::int64_t now = unix_now();
    auto user = nlohmann::json::parse(user_json_, nullptr, false);
    protocol::IdentityClaims claims;
    if (user.is_object()) {
      // Claims come from the current user JSON. If it doesn't parse or lacks a field, the id falls
      // back to a default Uuid and the names to empty strings.
      claims.user_id = protocol::Uuid::parse(user.value("id", "")).value_or(protocol::Uuid{});
      claims.username = user.value("username", "");
      claims.display_name = user.value("display_name", "");
    }
    claims.device_key = device_key_;
    // The certificate is valid from a minute ago. With now = 1000 and lifetime 86400, not_before
    // is 940 and expires_at 87400, unless a fixed expiry replaces the latter.
    claims.not_before = static_cast<std::uint64_t>(now - 60);
    last_expires_at_ = fixed_expiry_.value_or(now + lifetime_);
    return Reply::json(200, issuer_.certificate_json(claims, last_expires_at_));
  }
  // Unknown paths reach this only after the bearer check, so without a valid token they get 401
  // rather than 404.
  return error_reply(404, "not_found", "no such endpoint");
}

}  // namespace pilsar::testing
