/*
 * Builds a self-signed certificate for a fresh Ed25519 key in DER. der_tlv writes each
 * tag-length-value element and the concat helpers join them. The key comes from a random seed, and
 * the certificate names the same issuer and subject. The private key is returned as the fixed
 * pkcs8_prefix bytes followed by the seed.
 */
#include "pilsar/quic/certificate.hpp"

#include <sodium.h>

#include <cstdlib>

namespace pilsar::quic {

namespace {

void ensure_sodium() {
  // The random source must work; without it no key can be made.
  if (sodium_init() < 0) std::abort();
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Bytes der_tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  // Short form below 128. Otherwise the first byte is 0x80 plus the count of length bytes,
  // followed by the length big-endian: 300 gives 82 01 2C.
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t len[sizeof(std::size_t)];
    int k = 0;
    // Collects the length bytes least significant first; the loop below emits them in reverse.
    for (std::size_t v = n; v != 0; v >>= 8) len[k++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 + k));
    while (k > 0) out.push_back(len[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat_slices(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes concat_slices_n(std::span<const Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

SelfSignedCertificate self_signed_certificate() {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  randombytes_buf(seed.data(), seed.size());
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());

  static constexpr std::uint8_t ed25519_oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
  const Bytes alg = der_tlv(0x30, ed25519_oid);
  const Bytes cn = der_tlv(0x0c, bytes_of("pilsar"));
  static constexpr std::uint8_t cn_oid[] = {0x06, 0x03, 0x55, 0x04, 0x03};
  // The name is wrapped three levels deep around the common-name pair and is used as both issuer
  // and subject.
  const Bytes name = der_tlv(0x30, der_tlv(0x31, der_tlv(0x30, concat_slices({cn_oid, cn}))));
  const Bytes validity = der_tlv(0x30, concat_slices({der_tlv(0x17, bytes_of("250101000000Z")),
                                                      der_tlv(0x17, bytes_of("491231235959Z"))}));
  std::array<std::uint8_t, 33> bits{};  // 0 unused bits, then the key
  std::copy(pk.begin(), pk.end(), bits.begin() + 1);
  const Bytes spki = der_tlv(0x30, concat_slices({alg, der_tlv(0x03, bits)}));

  std::array<std::uint8_t, 8> serial{};
  randombytes_buf(serial.data(), serial.size());
  // Positive and without a leading zero byte: top bit clear, lowest bit set.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7e) + 1);

  static constexpr std::uint8_t version[] = {0xa0, 0x03, 0x02, 0x01, 0x02};
  const Bytes tbs_parts[] = {Bytes(std::begin(version), std::end(version)), der_tlv(0x02, serial),
                             alg, name, validity, name, spki};
  const Bytes tbs = der_tlv(0x30, concat_slices_n(tbs_parts));

  std::array<std::uint8_t, 1 + crypto_sign_BYTES> sig{};
  // The first byte of sig stays zero as the bit string's unused-bits count, as it does for the key
  // above.
  crypto_sign_detached(sig.data() + 1, nullptr, tbs.data(), tbs.size(), sk.data());
  SelfSignedCertificate out;
  // The certificate is the signed part, the algorithm again, and the signature.
  out.certificate_der = der_tlv(0x30, concat_slices({tbs, alg, der_tlv(0x03, sig)}));

  static constexpr std::uint8_t pkcs8_prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                  0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  out.private_key_der = concat_slices({pkcs8_prefix, seed});
  // Wiped only after the seed has been copied into the output key.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(sk.data(), sk.size());
  return out;
}

}  // namespace pilsar::quic
