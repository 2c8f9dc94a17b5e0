/*
 * Wraps libsodium's Ed25519 signing and builds the byte strings that get signed, each starting
 * with its own tag constant. Verification runs in layers. verify_identity_cert finds the auth key
 * named by the certificate's key id, checks its signature over the tagged key id and claims, and
 * only then decodes the claims. verify_message_proof requires the proof's device key and the
 * message author to match those claims. After that it rebuilds the message bytes and checks the
 * device signature over them.
 */
#include "pilsar/protocol/sign.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "sodium_init.hpp"

namespace pilsar::protocol {

SigningKey SigningKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  detail::ensure_sodium();
  SigningKey k;
  // The same 32-byte seed always gives the same key pair, and seed() recovers that seed from the
  // secret key.
  crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), seed.data());
  return k;
}

SigningKey SigningKey::generate() {
  detail::ensure_sodium();
  SigningKey k;
  crypto_sign_keypair(k.public_.data(), k.secret_.data());
  return k;
}

SigningKey::SigningKey(const SigningKey&) = default;
SigningKey& SigningKey::operator=(const SigningKey&) = default;
// The secret key is wiped on destruction; each copy made by the defaulted copy operations wipes
// its own bytes.
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, 32> SigningKey::seed() const {
  std::array<std::uint8_t, 32> s;
  crypto_sign_ed25519_sk_to_seed(s.data(), secret_.data());
  return s;
}

Signature SigningKey::sign(std::span<const std::uint8_t> data) const {
  Signature sig;
  // Cannot fail with a well-formed key; a failure is a program fault.
  if (crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), secret_.data()) != 0) std::abort();
  return sig;
}

bool is_valid_public_key(std::span<const std::uint8_t> key) {
  detail::ensure_sodium();
  // The length is checked first so a short span is never read as a 32-byte point; the point check
  // also rejects encodings libsodium treats as unusable, such as small-order points.
  return key.size() == crypto_sign_PUBLICKEYBYTES && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> data,
                      std::span<const std::uint8_t> signature) {
  detail::ensure_sodium();
  // Wrong sizes are rejected before libsodium is called, since the detached verifier reads
  // fixed-length buffers.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), data.data(), data.size(), public_key.data()) == 0;
}

namespace {
void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
template <std::size_t N>
void append(Bytes& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}
}  // namespace

Bytes message_signing_bytes(const MessageSigningFields& f, const PublicKey& device_key, std::int64_t signed_at) {
  Bytes out;
  // 128 is only a reserve hint for the fixed-size fields; the body adds its own length.
  out.reserve(128 + f.body.size());
  append(out, MESSAGE_TAG);
  append(out, f.server.bytes);
  encode_i64(f.room_id, out);
  encode_value(f.author, out);
  // A presence byte, 1 followed by the id or a lone 0, marks whether an edit target is encoded.
  if (f.edit_of) {
    out.push_back(1);
    encode_i64(*f.edit_of, out);
  } else {
    out.push_back(0);
  }
  encode_bytes(f.body, out);
  // The attachment count comes before the ids so the list's end is part of the signed bytes.
  write_varint(f.attachments.size(), out);
  for (auto id : f.attachments) encode_bytes(id, out);
  // The device key and signing time are inside the signed bytes, so a verifier must use the same
  // key and signed_at to rebuild them.
  append(out, device_key);
  encode_i64(signed_at, out);
  return out;
}

Bytes handshake_signing_bytes(const std::array<std::uint8_t, 32>& challenge, const Fingerprint& server) {
  Bytes out;
  out.reserve(HANDSHAKE_TAG.size() + 64);
  append(out, HANDSHAKE_TAG);
  append(out, challenge);
  append(out, server.bytes);
  return out;
}

std::optional<Bytes> identity_cert_signing_bytes(const IdentityCert& cert) {
  // The key id's length has 16 bits; a longer id cannot be represented.
  if (cert.key_id.size() > 0xFFFF) return std::nullopt;
  Bytes out;
  out.reserve(IDENTITY_CERT_TAG.size() + 2 + cert.key_id.size() + cert.claims.size());
  append(out, IDENTITY_CERT_TAG);
  // Big-endian 16-bit length prefix: a 300-byte key id gives the bytes 0x01 0x2C.
  out.push_back(static_cast<std::uint8_t>(cert.key_id.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(cert.key_id.size()));
  append(out, cert.key_id);
  // Claims go last with no length and run to the end of the buffer.
  out.insert(out.end(), cert.claims.begin(), cert.claims.end());
  return out;
}

MessageProof sign_message(const MessageSigningFields& fields, const SigningKey& key, std::int64_t signed_at) {
  const Bytes msg = message_signing_bytes(fields, key.public_key(), signed_at);
  const Signature sig = key.sign(msg);
  // The proof carries the same signed_at that went into the signed bytes, which
  // verify_message_proof needs to rebuild them.
  return MessageProof{key.public_key(), signed_at, Bytes(sig.begin(), sig.end())};
}

Bytes sign_handshake(const SigningKey& key, const std::array<std::uint8_t, 32>& challenge,
                     const Fingerprint& server) {
  const Signature sig = key.sign(handshake_signing_bytes(challenge, server));
  return Bytes(sig.begin(), sig.end());
}

bool verify_handshake(const PublicKey& device_key, const std::array<std::uint8_t, 32>& challenge,
                      const Fingerprint& server, std::span<const std::uint8_t> signature) {
  return verify_signature(device_key, handshake_signing_bytes(challenge, server), signature);
}

std::expected<IdentityClaims, ProtocolError> decode_identity_claims(std::span<const std::uint8_t> claims) {
  auto r = decode_record<IdentityClaims>(claims);
  if (!r) return std::unexpected(ProtocolError::encoding(r.error()));
  return std::move(*r);
}

std::expected<IdentityClaims, ProtocolError> verify_identity_cert(const IdentityCert& cert,
                                                                  std::span<const AuthPublicKey> auth_keys) {
  const AuthPublicKey* key = nullptr;
  for (const auto& k : auth_keys) {
    // The first auth key whose kid equals the certificate's key id is used.
    if (k.kid == cert.key_id) {
      key = &k;
      break;
    }
  }
  if (!key) return std::unexpected(ProtocolError::unknown_auth_key(cert.key_id));
  const auto pk = base64_decode(key->public_key);
  // The auth key's base64 text is decoded and checked on every call.
  if (!pk || !is_valid_public_key(*pk)) return std::unexpected(ProtocolError::malformed("auth public key"));
  if (cert.signature.size() != crypto_sign_BYTES) return std::unexpected(ProtocolError::invalid_signature());
  const auto signed_bytes = identity_cert_signing_bytes(cert);
  if (!signed_bytes || !verify_signature(*pk, *signed_bytes, cert.signature))
    return std::unexpected(ProtocolError::invalid_signature());
  // Claims are decoded only after the signature over them has verified.
  return decode_identity_claims(cert.claims);
}

bool verify_message_proof(const MessageProof& proof, const IdentityCert& cert,
                          std::span<const AuthPublicKey> auth_keys, const MessageSigningFields& fields) {
  const auto claims = verify_identity_cert(cert, auth_keys);
  if (!claims) return false;
  // Both the claims' device key and user id must match before the message signature is checked at
  // all.
  if (claims->device_key != proof.device_key || claims->user_id != fields.author) return false;
  if (!is_valid_public_key(proof.device_key) || proof.signature.size() != crypto_sign_BYTES) return false;
  return verify_signature(proof.device_key, message_signing_bytes(fields, proof.device_key, proof.signed_at),
                          proof.signature);
}

}  // namespace pilsar::protocol
