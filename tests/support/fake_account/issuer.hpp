#pragma once
// What the fake and the local account services share: the signing of identity
// certificates with the service's own Ed25519 key, and the error body.
#include <cstdint>
#include <string>
#include <string_view>

#include <pilsar/protocol/records.hpp>
#include <pilsar/protocol/sign.hpp>

#include "fake_account/test_http_server.hpp"

namespace pilsar::testing {

class CertificateIssuer {
 public:
  explicit CertificateIssuer(std::string key_id, protocol::SigningKey key = protocol::SigningKey::generate());

  const std::string& key_id() const { return key_id_; }
  const protocol::SigningKey& signing_key() const { return key_; }
  // The key as "/.well-known/pilsar-keys" lists it (standard base64).
  protocol::AuthPublicKey auth_key() const;
  // The "/.well-known/pilsar-keys" body with this one key.
  std::string keys_json() const;

  protocol::IdentityCert issue(const protocol::IdentityClaims& claims) const;
  // The "/v1/certificate" body: the encoded certificate in standard base64
  // and `expires_at`, which the claims carry too (floored at 0 there).
  std::string certificate_json(protocol::IdentityClaims claims, std::int64_t expires_at) const;

 private:
  std::string key_id_;
  protocol::SigningKey key_;
};

// An account service error reply: {"error": code, "message": message}.
Reply error_reply(int status, std::string_view code, std::string_view message);

// Unix seconds now, the fraction dropped.
std::int64_t unix_now();

}  // namespace pilsar::testing
