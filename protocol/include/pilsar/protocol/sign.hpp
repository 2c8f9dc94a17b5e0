#pragma once
// Signed byte strings (messages, handshakes, identity certificates) and the
// Ed25519 sign/verify operations over them. Each string starts with its own
// ASCII domain tag so a signature made for one purpose never verifies for
// another.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pilsar/protocol/encoding.hpp"
#include "pilsar/protocol/error.hpp"
#include "pilsar/protocol/helpers.hpp"
#include "pilsar/protocol/records.hpp"

namespace pilsar::protocol {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view MESSAGE_TAG = "pilsar-message-v1";
inline constexpr std::string_view HANDSHAKE_TAG = "pilsar-handshake-v1";
inline constexpr std::string_view IDENTITY_CERT_TAG = "pilsar-identity-cert-v1";

// An Ed25519 signing key made from a 32-byte seed. The secret is wiped when
// the key is destroyed.
class SigningKey {
 public:
  static SigningKey from_seed(const std::array<std::uint8_t, 32>& seed);
  static SigningKey generate();
  SigningKey(const SigningKey&);
  SigningKey& operator=(const SigningKey&);
  ~SigningKey();

  std::array<std::uint8_t, 32> seed() const;
  const PublicKey& public_key() const { return public_; }
  Signature sign(std::span<const std::uint8_t> data) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};
  PublicKey public_{};
};

// True when the bytes are a usable Ed25519 public key.
bool is_valid_public_key(std::span<const std::uint8_t> key);
// Ed25519 verification; false for a key or signature of the wrong size.
bool verify_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> data,
                      std::span<const std::uint8_t> signature);

// One of the account service's signing keys: `public_key` is standard base64
// with padding of the 32 key bytes.
struct AuthPublicKey {
  std::string kid;
  std::string public_key;
  bool operator==(const AuthPublicKey&) const = default;
};

// The record inside IdentityCert.claims.
struct IdentityClaims {
  Uuid user_id;
  std::string username;
  std::string display_name;
  PublicKey device_key{};
  std::uint64_t not_before = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> avatar;
  PILSAR_RECORD(IdentityClaims, user_id, username, display_name, device_key, not_before, expires_at, avatar)
};

// The message data a signature covers. Borrowed: it must not outlive what
// its views point into.
struct MessageSigningFields {
  Fingerprint server;
  std::int64_t room_id = 0;
  Uuid author;
  std::optional<std::int64_t> edit_of;  // the edited message's id; absent for a new message
  std::string_view body;
  std::vector<std::string_view> attachments;
};

Bytes message_signing_bytes(const MessageSigningFields& fields, const PublicKey& device_key,
                            std::int64_t signed_at);
Bytes handshake_signing_bytes(const std::array<std::uint8_t, 32>& challenge, const Fingerprint& server);
// Empty when key_id is too long for its 16-bit length field.
std::optional<Bytes> identity_cert_signing_bytes(const IdentityCert& cert);

MessageProof sign_message(const MessageSigningFields& fields, const SigningKey& key, std::int64_t signed_at);
// The 64-byte signature for ClientHello.proof.
Bytes sign_handshake(const SigningKey& key, const std::array<std::uint8_t, 32>& challenge,
                     const Fingerprint& server);
bool verify_handshake(const PublicKey& device_key, const std::array<std::uint8_t, 32>& challenge,
                      const Fingerprint& server, std::span<const std::uint8_t> signature);

std::expected<IdentityClaims, ProtocolError> decode_identity_claims(std::span<const std::uint8_t> claims);
// Checks the certificate against the account service's keys and returns its
// claims. The validity period is not compared with the clock.
std::expected<IdentityClaims, ProtocolError> verify_identity_cert(const IdentityCert& cert,
                                                                  std::span<const AuthPublicKey> auth_keys);
// True when the certificate checks out, names this device key and the
// message's author, and the signature covers exactly these fields.
bool verify_message_proof(const MessageProof& proof, const IdentityCert& cert,
                          std::span<const AuthPublicKey> auth_keys, const MessageSigningFields& fields);

}  // namespace pilsar::protocol
