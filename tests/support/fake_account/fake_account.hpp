#pragma once
// A fake account service for tests, in-process on 127.0.0.1. It serves the
// account API with one signed-in user, checks the bearer token, records every
// request, and can be told to answer any request differently (error bodies,
// bad JSON, 401, slow replies, hang-ups). It signs identity certificates with
// its own Ed25519 key, which "/.well-known/pilsar-keys" lists.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pilsar/protocol/records.hpp>
#include <pilsar/protocol/sign.hpp>

#include "fake_account/issuer.hpp"
#include "fake_account/test_http_server.hpp"

namespace pilsar::testing {

class FakeAccount {
 public:
  explicit FakeAccount(std::optional<TlsFiles> tls = std::nullopt);
  ~FakeAccount();

  std::string base_url() const { return server_.base_url(); }
  TestHttpServer& server() { return server_; }

  // What the normal replies serve. Defaults: token "token-1", password
  // "secret", the user below, four empty friend lists.
  static constexpr std::string_view kUserId = "6f1c0a52-3b7e-4d2a-9c1e-2f4b5a6d7e80";
  void set_token(std::string token);
  std::string token() const;
  void set_password(std::string password);
  void set_user_json(std::string json);     // "/v1/me" and the login reply's "user"
  void set_friends_json(std::string json);  // "/v1/friends"
  void set_keys_json(std::string json);     // "/.well-known/pilsar-keys"; default: auth_key()

  // Certificates. "/v1/certificate" certifies the device key of the last
  // login (or set_device_key) for the user, valid for the lifetime from now
  // unless a fixed expiry is set. set_certificate_json replaces the whole
  // reply body; empty returns to issuing.
  static constexpr std::string_view kKeyId = "fake-auth-1";
  protocol::AuthPublicKey auth_key() const;
  protocol::IdentityCert issue_certificate(const protocol::IdentityClaims& claims) const;
  void set_device_key(const protocol::PublicKey& key);
  void set_certificate_lifetime(std::int64_t seconds);  // default 86400
  void set_certificate_expires_at(std::optional<std::int64_t> unix_seconds);
  void set_certificate_json(std::string json);
  // The "expires_at" of the last certificate issued.
  std::int64_t last_expires_at() const;

  // The next request to (method, path) gets `reply` instead; queued replies
  // are used in order.
  void push_reply(std::string method, std::string path, Reply reply);
  // Every request to (method, path) gets `reply` until clear_replies().
  void set_reply(std::string method, std::string path, Reply reply);
  void clear_replies();

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests() { server_.clear_requests(); }

 private:
  Reply handle(const RecordedRequest& req);
  Reply normal(const RecordedRequest& req);

  mutable std::mutex mutex_;
  std::string token_ = "token-1";
  std::string password_ = "secret";
  std::string user_json_;
  std::string friends_json_;
  std::string keys_json_;
  std::string certificate_json_;
  CertificateIssuer issuer_{std::string(kKeyId)};
  protocol::PublicKey device_key_{};
  std::int64_t lifetime_ = 86400;
  std::optional<std::int64_t> fixed_expiry_;
  std::int64_t last_expires_at_ = 0;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> queued_;
  std::map<std::pair<std::string, std::string>, Reply> fixed_;
  TestHttpServer server_;  // last: stops before the state above goes
};

}  // namespace pilsar::testing
