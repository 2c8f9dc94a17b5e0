#pragma once
// The account service client: how every request is built and every reply read.
//
// Calls block: run them on a worker or blocking pool, never on the interface
// thread. Nothing is retried and nothing here is logged (the token and the
// password in particular never are).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <pilsar/protocol/records.hpp>

#include "account/records.hpp"
#include "http/http.hpp"

namespace pilsar::account {

class AccountError {
 public:
  enum class Kind : std::uint8_t { Unauthorized, Server, Network, Rejected = Server };

  static AccountError unauthorized() { return AccountError(Kind::Unauthorized, {}, {}); }
  static AccountError server(ErrBody body) { return AccountError(Kind::Server, std::move(body), {}); }
  static AccountError network(std::string text) { return AccountError(Kind::Network, {}, std::move(text)); }
  // A 2xx reply that came but could not be read: a Network error whose reply
  // still arrived, so whatever was asked may have been done.
  static AccountError unreadable(std::string text) {
    AccountError e(Kind::Network, {}, std::move(text));
    e.answered_ = true;
    return e;
  }

  Kind kind() const { return kind_; }
  bool is_unauthorized() const { return kind_ == Kind::Unauthorized; }
  // The service's error body (Server only; empty otherwise).
  const ErrBody& body() const { return body_; }
  const std::string& code() const { return body_.error; }
  const std::string& message() const { return body_.message; }
  // The English description of a Network error (empty otherwise).
  const std::string& network_text() const { return text_; }
  // The service answered with a success its client could not read.
  bool unreadable_reply() const { return answered_; }

  // The text shown to the user, in the current interface language.
  std::string fmt() const;
  // Variant and fields, for logs.
  std::string debug() const;

  bool operator==(const AccountError&) const = default;

 private:
  AccountError(Kind k, ErrBody b, std::string t) : kind_(k), body_(std::move(b)), text_(std::move(t)) {}
  Kind kind_;
  ErrBody body_;
  std::string text_;
  bool answered_ = false;
};

// Same as AccountError::fmt.
std::string account_error_text(const AccountError& error);

template <class T>
using AccountResult = std::expected<T, AccountError>;

class AccountIdentity;

// A request under construction.
class AccountRequest {
 public:
  // Authorization: "Bearer " and the token.
  AccountRequest& bearer(std::string_view token);
  // A JSON text already written by write_json; sets Content-Type.
  AccountRequest& json(std::string body);

  const http::Request& http_request() const { return request_; }

 private:
  friend class AccountClient;
  http::Request request_;
};

class AccountClient {
 public:
  static constexpr std::string_view kUserAgent = "pilsar-client/0.3.10";
  // Reply bodies are read whole before decoding, so each is capped: the
  // largest record, the friends list, holds thousands of people well within
  // 4 MiB; an error body is one short ErrBody.
  static constexpr std::uint64_t kMaxReplyBytes = 4 << 20;
  static constexpr std::uint64_t kMaxErrorBytes = 64 << 10;

  // Trailing "/" are removed from both bases. `extra` adjusts the HTTP client
  // (tests use it to trust their own CA); its user agent and time limit are
  // always the account client's.
  static std::expected<AccountClient, std::string> make(std::string_view api_base, std::string_view web_base,
                                                        http::ClientOptions extra = {});

  std::string api_base;
  std::string web_base;
  http::Client http;

  // Method and a path beginning with "/"; adds Accept-Language.
  AccountRequest request(http::Method method, std::string_view path) const;

  // Sends once; a 2xx body is read as T, anything else by the error rule.
  template <class T>
  AccountResult<T> send(const AccountRequest& request) const;
  // As send, but a 2xx body is not read.
  AccountResult<void> send_for_status(const AccountRequest& request) const;
  // POST with a JSON body and an optional bearer token, expecting Asked.
  AccountResult<Asked> post_for_status(std::string_view path, std::string json_body,
                                       std::optional<std::string_view> token) const;

  // web_base + "/lang/" + "en"|"es" + path.
  std::string web_page_url(std::string_view path) const;

  // Shorthands for AccountIdentity::certificate and ::forget_certificate.
  static AccountResult<protocol::IdentityCert> certificate(const AccountIdentity& identity);
  static void forget_certificate(const AccountIdentity& identity);

 private:
  AccountClient(std::string api, std::string web, http::Client client)
      : api_base(std::move(api)), web_base(std::move(web)), http(std::move(client)) {}
  std::expected<http::Response, AccountError> exchange(const AccountRequest& request) const;
};

// The error of a reply outside 200..299 (exposed for the report requests).
AccountError error_from_reply(int status, std::string_view body);

}  // namespace pilsar::account
