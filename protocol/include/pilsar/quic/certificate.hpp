#pragma once
// The self-signed certificate of a direct host, written by hand in DER.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pilsar/protocol/helpers.hpp"

namespace pilsar::quic {

using protocol::Bytes;
using protocol::Fingerprint;  // Fingerprint::of_der(der) is the pin of a certificate
using protocol::sha256;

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
