#pragma once
// A local account service for development and tests: the whole account API on
// 127.0.0.1 with accounts kept in memory (sessions, friends, requests, blocks
// and reports), and in a file when given one, identity certificates signed by
// its own Ed25519 key, and the few pages of the web site the client links to. The program
// `pilsar-local-account` runs it; tests may also run it in-process.
//
// Its log lines never hold a password, a session token or a sign-in link.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pilsar/protocol/encoding.hpp>
#include <pilsar/protocol/sign.hpp>

#include "fake_account/test_http_server.hpp"

namespace pilsar::testing {

struct LocalUser {
  protocol::Uuid id;
  std::string username;
  std::string email;
  std::string display_name;
  std::string password;
  // The address of its picture under /avatars/ ("<32 hex digits>.png"); none: the initial letter.
  std::optional<std::string> avatar_url;
};

struct LocalAccountOptions {
  std::optional<TlsFiles> tls;                      // plain http without
  std::uint16_t port = 0;                           // 0: an ephemeral port
  std::optional<protocol::SigningKey> signing_key;  // a new one when absent
  std::string key_id = "local-auth-1";
  std::int64_t certificate_lifetime = 86400;  // seconds
  std::size_t reports_per_day = 20;           // per account, then "rate_limited"
  // A report is recorded but answered with a success whose body is not JSON,
  // as a broken proxy in front of the service would.
  bool garbled_report_replies = false;
  std::size_t pending_requests = 50;          // outgoing friend requests per account
  // The accounts with their sessions, friends, requests, blocks and reports
  // are read from this file at start and written to it after every change,
  // so a restarted service keeps everyone signed in. None: memory only.
  std::optional<std::filesystem::path> state_file;
  // One line per request ("request=POST /v1/login 200") and per report
  // ("report={...}"); called from the server's threads.
  std::function<void(const std::string& line)> log;
};

class LocalAccount {
 public:
  explicit LocalAccount(LocalAccountOptions options = {});
  ~LocalAccount();
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  std::string base_url() const { return server_.base_url(); }
  std::uint16_t port() const { return server_.port(); }
  protocol::AuthPublicKey auth_key() const;

  // False when the id, the user name or the email is taken (names and
  // emails compare without letter case).
  bool add_user(LocalUser user);
  std::vector<LocalUser> users() const;
  // Gives the account (user name or email) a picture, served at
  // /avatars/<key> and named in its records and certificates. False for an
  // unknown account or bytes that are not PNG, JPEG or GIF.
  bool set_avatar(std::string_view login, std::vector<std::uint8_t> picture);
  // The reports received so far, one compact JSON object each, oldest first.
  // "GET /debug/reports" serves the same as {"reports": [...]}.
  std::vector<std::string> reports() const;

  // alice, bob and carol at example.org, with fixed ids and passwords.
  static std::vector<LocalUser> test_users();

 private:
  struct State;
  Reply handle(const RecordedRequest& req);
  Reply route(const RecordedRequest& req);
  void save();  // to the state file

  std::unique_ptr<State> state_;
  TestHttpServer server_;  // last: stops before the state goes
};

}  // namespace pilsar::testing
