// Identity certificates and message proofs from untrusted bytes: decoding,
// the certificate check and the proof check must never crash, and a forged
// certificate must never verify.
#include <cstdlib>

#include "pilsar/protocol/records.hpp"
#include "pilsar/protocol/sign.hpp"

using namespace pilsar::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SigningKey issuer = SigningKey::from_seed({1, 2, 3});
  static const std::vector<AuthPublicKey> keys{{"k1", base64_encode(issuer.public_key())},
                                               {"bad", "not base64"}};
  const std::span<const std::uint8_t> in(data, size);
  Reader r(in);
  IdentityCert cert;
  decode_value(r, cert);
  MessageProof proof;
  decode_value(r, proof);
  std::string body;
  decode_value(r, body);

  (void)decode_identity_claims(in);
  if (!r.failed()) {
    // Nobody holds the issuer key here, so no certificate may verify unless
    // it is a real signature by it (which random bytes cannot make).
    if (verify_identity_cert(cert, keys)) std::abort();
    MessageSigningFields fields{Fingerprint{}, 1, Uuid{}, std::nullopt, body, {}};
    if (verify_message_proof(proof, cert, keys, fields)) std::abort();
  }
  return 0;
}
