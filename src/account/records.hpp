#pragma once
// The JSON records of the account API and how they are read.
//
// Reading rules shared by every record: keys a record does not name are
// ignored, a key of the record given twice is an error, every field is
// required unless optional, and an optional field may be absent or null.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pilsar/protocol/sign.hpp>

#include "account/uuid.hpp"

namespace pilsar::account {

struct ErrBody {
  std::string error;    // machine code, e.g. "unauthorized"
  std::string message;  // the service's own explanation
  bool operator==(const ErrBody&) const = default;
};

struct User {
  Uuid id;
  std::string email;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  bool operator==(const User&) const = default;
};

struct Person {
  Uuid id;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  bool operator==(const Person&) const = default;
};

// The image store's key of a profile picture: the last "/"-separated part of
// its address when that is a valid stored media name; none otherwise.
std::optional<std::string_view> avatar_key(const std::optional<std::string>& avatar_url);

struct Friends {
  std::vector<Person> friends;
  std::vector<Person> incoming;
  std::vector<Person> outgoing;
  std::vector<Person> blocked;
  bool operator==(const Friends&) const = default;
};

// kid and public_key (standard base64 of the 32 key bytes): the protocol's
// record, so a key set goes straight to the certificate checks.
using AuthPublicKey = protocol::AuthPublicKey;

struct AuthKeySet {
  std::vector<AuthPublicKey> keys;
  bool operator==(const AuthKeySet&) const = default;
};

struct Asked {
  std::string status;
};

// The signed-in account: the reply of "/v1/login", also kept in the keyring.
struct Session {
  std::string session_token;
  User user;
  bool operator==(const Session&) const = default;
};

// The one-off replies of "/v1/web-login" and "/v1/certificate".
struct WebLoginResp {
  std::string url;
};
struct CertificateResp {
  std::string certificate;  // standard base64 of the encoded certificate
  std::int64_t expires_at = 0;
};

// Each reader takes a whole JSON text. The error is a short English reason.
template <class T>
std::expected<T, std::string> read_json(std::string_view text);

// A User as an object, or as an array of its five fields in order (the last
// may be left out). Used for the account API and for the stored session.
std::expected<User, std::string> read_user_json(std::string_view text);
std::expected<Session, std::string> read_session_json(std::string_view text);

// Compact JSON with keys in ascending byte order; avatar_url written as null
// when absent.
std::string write_user_json(const User& user);
// The stored session: compact, "session_token" then "user" with id, email,
// username, display_name, avatar_url in that order.
std::string write_session_json(const Session& session);

}  // namespace pilsar::account
