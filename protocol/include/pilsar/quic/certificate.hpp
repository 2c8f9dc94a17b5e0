#pragma once
// Certificate fingerprints and the self-signed certificate of a direct host.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pilsar::quic {

using Bytes = std::vector<std::uint8_t>;

// SHA-256 of a certificate's DER, exactly as received.
struct Fingerprint {
  std::array<std::uint8_t, 32> bytes{};

  // URL-safe base64 without padding: always 43 characters.
  std::string fmt_display() const;
  // "Fingerprint([1, 2, ...])", for log lines only.
  std::string fmt_debug() const;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
inline Fingerprint fingerprint_of(std::span<const std::uint8_t> der) { return {sha256(der)}; }

// One DER element: tag, definite length (short or long form), content.
Bytes der_tlv(std::uint8_t tag, std::span<const std::uint8_t> content);
Bytes concat_slices(std::initializer_list<std::span<const std::uint8_t>> parts);
Bytes concat_slices_n(std::span<const Bytes> parts);

struct SelfSignedCertificate {
  Bytes certificate_der;  // 216 bytes, Ed25519, no extensions
  Bytes private_key_der;  // 48 bytes, PKCS#8 v1
};

// A fresh Ed25519 key and a minimal self-signed X.509 v3 certificate for it.
// The key is never stored anywhere else.
SelfSignedCertificate self_signed_certificate();

}  // namespace pilsar::quic
