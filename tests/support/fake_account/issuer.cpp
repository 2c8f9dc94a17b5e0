/*
 * Signs identity certificates with the issuer's key. Formats the issuer's public key, certificates
 * and error bodies as the JSON the account endpoints return.
 */
#include "fake_account/issuer.hpp"

#include <nlohmann/json.hpp>
#include <pilsar/protocol/helpers.hpp>

#include <algorithm>
#include <chrono>

namespace pilsar::testing {

CertificateIssuer::CertificateIssuer(std::string key_id, protocol::SigningKey key)
    : key_id_(std::move(key_id)), key_(std::move(key)) {}

protocol::AuthPublicKey CertificateIssuer::auth_key() const {
  return {key_id_, protocol::base64_encode(key_.public_key())};
}

std::string CertificateIssuer::keys_json() const {
  auto key = auth_key();
  return nlohmann::json{{"keys", {{{"kid", key.kid}, {"public_key", key.public_key}}}}}.dump();
}

protocol::IdentityCert CertificateIssuer::issue(const protocol::IdentityClaims& claims) const {
  // The certificate starts with an empty signature, because its signing bytes are computed from
  // the certificate itself; the signature is filled in afterwards.
  protocol::IdentityCert cert{key_id_, protocol::encode_record(claims), {}};
  auto sig = key_.sign(*protocol::identity_cert_signing_bytes(cert));
  cert.signature.assign(sig.begin(), sig.end());
  return cert;
}

std::string CertificateIssuer::certificate_json(protocol::IdentityClaims claims, std::int64_t expires_at) const {
  // A negative expiry is clamped only inside the claims: expires_at = -5 signs claims carrying 0,
  // while the JSON still says -5.
  claims.expires_at = static_cast<std::uint64_t>(std::max<std::int64_t>(expires_at, 0));
  auto bytes = protocol::encode_record(issue(claims));
  return nlohmann::json{{"certificate", protocol::base64_encode(bytes)}, {"expires_at", expires_at}}.dump();
}

Reply error_reply(int status, std::string_view code, std::string_view message) {
  return Reply::json(status, nlohmann::json{{"error", code}, {"message", message}}.dump());
}

std::int64_t unix_now() {
  // Flooring drops the fraction toward the past, so 12.9 s after the epoch gives 12.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

}  // namespace pilsar::testing
