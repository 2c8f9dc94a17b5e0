/*
 * Checks the exact byte layouts that are signed for messages, handshakes and identity
 * certificates, and that each verifier rejects any change to what was signed. Keys come from fixed
 * 32-byte seeds built by filled, so every run signs with the same keys. Issuer plays the account
 * service: it signs encoded IdentityClaims under a key id and holds the list of key ids and base64
 * keys that verify_identity_cert and verify_message_proof search. A message proof is checked both
 * against the device key named in the certificate and against the certificate's own issuer
 * signature.
 */
#include <gtest/gtest.h>

#include "pilsar/protocol/sign.hpp"
#include "test_util.hpp"

namespace pilsar::protocol {
namespace {

using test::hex;
using test::uuid_of;

// A 32-byte array with every byte set to b, used as seeds, challenges and fingerprints.
std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

TEST(Sign, MessageSigningBytesLayout) {
  MessageSigningFields f{Fingerprint{filled(0x53)}, 7, uuid_of(0xA0), std::nullopt, "hi", {}};
  const Bytes got = message_signing_bytes(f, filled(0x50), 1700000000000);
  // The expected order is: tag, 32-byte server fingerprint, room, author with its length prefix,
  // edit_of option, length-prefixed body, attachment count, the 32-byte second argument, then the
  // timestamp.
  Bytes want(MESSAGE_TAG.begin(), MESSAGE_TAG.end());
  want = test::cat(want, Bytes(32, 0x53));
  // Room 7 is expected as the single byte 0E, and 10 is the author's length prefix of 16.
  want = test::cat(want, hex("0E 10"));
  const Uuid author = uuid_of(0xA0);
  want = test::cat(want, Bytes(author.bytes.begin(), author.bytes.end()));
  // 00 means edit_of is absent, 02 68 69 is the two-byte body "hi", and the last 00 is zero
  // attachments.
  want = test::cat(want, hex("00 02 68 69 00"));
  want = test::cat(want, Bytes(32, 0x50));
  want = test::cat(want, hex("80 A0 AB FE F9 62"));
  // A 17-byte tag + 32 + 1 + 17 + 5 + 32 + 6 timestamp bytes = 110.
  EXPECT_EQ(got.size(), 110u);
  EXPECT_EQ(got, want);

  f.edit_of = 5;
  f.attachments = {"ab"};
  // Timestamp 0 changes only the tail, so the slice below starts after tag, server, room and
  // author: 17 + 32 + 1 + 17 = 67.
  const Bytes edit = message_signing_bytes(f, filled(0x50), 0);
  // edit_of present: 01 0A; attachments: count 1, "ab".
  const Bytes mid(edit.begin() + 17 + 32 + 1 + 17, edit.begin() + 17 + 32 + 1 + 17 + 9);
  EXPECT_EQ(mid, hex("01 0A 02 68 69 01 02 61 62"));
}

TEST(Sign, HandshakeProofBindsTheServerCertificate) {
  const auto key = SigningKey::from_seed(filled(1));
  const auto challenge = filled(2);
  const Fingerprint server{filled(3)};
  const Bytes bytes = handshake_signing_bytes(challenge, server);
  // The 19-byte tag, the 32-byte challenge and the 32-byte server fingerprint: 19 + 32 + 32 = 83.
  ASSERT_EQ(bytes.size(), 83u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 19), "pilsar-handshake-v1");

  const Bytes sig = sign_handshake(key, challenge, server);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(verify_handshake(key.public_key(), challenge, server, sig));
  // The server fingerprint is part of the signed bytes, so the proof does not verify for another
  // server.
  EXPECT_FALSE(verify_handshake(key.public_key(), challenge, Fingerprint{filled(4)}, sig));
  // Likewise, it does not verify for another challenge.
  EXPECT_FALSE(verify_handshake(key.public_key(), filled(5), server, sig));
  // Same seed, same key.
  EXPECT_EQ(SigningKey::from_seed(filled(1)).public_key(), key.public_key());
  // seed() gives back the seed the key was built from.
  EXPECT_EQ(key.seed(), filled(1));
}

// An account service key and certificates issued with it.
struct Issuer {
  // The current issuer key, which the default kid "abc" names.
  SigningKey key = SigningKey::from_seed(filled(0x77));
  // "old" maps to a key from another seed, so a certificate labelled "old" but signed with key
  // fails.
  std::vector<AuthPublicKey> keys{{"old", base64_encode(SigningKey::from_seed(filled(0x66)).public_key())},
                                  {"abc", base64_encode(key.public_key())}};

  // The signing bytes depend only on kid and claims, so the signature is filled in last.
  IdentityCert issue(const IdentityClaims& claims, std::string kid = "abc") const {
    IdentityCert cert{std::move(kid), encode_record(claims), {}};
    const auto sig = key.sign(*identity_cert_signing_bytes(cert));
    cert.signature.assign(sig.begin(), sig.end());
    return cert;
  }
};

// Fixed claims for one user and device key; the trailing absent option ends the encoding and is
// altered in IdentityClaimsDecoding.
IdentityClaims claims_for(const Uuid& user, const PublicKey& device) {
  return IdentityClaims{user, "ana", "Ana", device, 1, 2, std::nullopt};
}

TEST(Sign, IdentityCertificateBytesAndChecks) {
  const Issuer issuer;
  const auto device = SigningKey::from_seed(filled(9));
  const IdentityClaims claims = claims_for(uuid_of(1), device.public_key());
  const IdentityCert cert = issuer.issue(claims);

  const Bytes signed_bytes = *identity_cert_signing_bytes(cert);
  // A 23-byte prefix, two bytes for the kid's length, the kid "abc", then the encoded claims.
  EXPECT_EQ(signed_bytes.size(), 23u + 2 + 3 + cert.claims.size());
  // Kid length 3 is stored as a big-endian 16-bit value.
  EXPECT_EQ(Bytes(signed_bytes.begin() + 23, signed_bytes.begin() + 25), hex("00 03"));

  // On success, the verifier returns the decoded claims.
  EXPECT_EQ(verify_identity_cert(cert, issuer.keys), claims);

  auto error_of = [&](IdentityCert c, std::vector<AuthPublicKey> keys) {
    auto r = verify_identity_cert(c, keys);
    return r ? std::string("ok") : r.error().fmt_display();
  };
  // keys[1] is the "abc" entry, which holds the base64 of the issuer's public key.
  const std::string good_key = issuer.keys[1].public_key;
  auto with_key = [&](std::string text) { return std::vector<AuthPublicKey>{{"abc", std::move(text)}}; };
  IdentityCert short_sig = cert;
  short_sig.signature.pop_back();
  IdentityCert tampered = cert;
  tampered.claims.back() ^= 1;
  IdentityCert other_kid = issuer.issue(claims, "old");

  EXPECT_EQ(error_of(cert, {}), "unknown auth key id `abc`");
  // Dropping the last character leaves 43 characters, and the key parser rejects that.
  EXPECT_EQ(error_of(cert, with_key(good_key.substr(0, 43))), "malformed: auth public key");
  // The URL-safe characters - and _ are not accepted in place of the standard alphabet.
  EXPECT_EQ(error_of(cert, with_key("-" + good_key.substr(1))), "malformed: auth public key");
  EXPECT_EQ(error_of(cert, with_key("_" + good_key.substr(1))), "malformed: auth public key");
  // Well-formed base64 of only 31 bytes is still rejected as a key.
  EXPECT_EQ(error_of(cert, with_key(base64_encode(Bytes(31, 1)))), "malformed: auth public key");
  // A 63-byte signature, a flipped claims bit and a kid naming the wrong key all give the same
  // error.
  EXPECT_EQ(error_of(short_sig, issuer.keys), "invalid signature");
  EXPECT_EQ(error_of(tampered, issuer.keys), "invalid signature");
  EXPECT_EQ(error_of(other_kid, issuer.keys), "invalid signature");  // signed by another key than "old"

  // Signed but not decodable claims are an encoding error.
  IdentityCert garbage{"abc", hex("0F"), {}};
  // The claims 0F cannot be decoded, yet they carry a valid issuer signature.
  const auto sig = issuer.key.sign(*identity_cert_signing_bytes(garbage));
  garbage.signature.assign(sig.begin(), sig.end());
  // The signature check passes, and the decoder's own message is passed through as an encoding
  // error.
  EXPECT_EQ(error_of(garbage, issuer.keys), "encoding error: Hit the end of buffer, expected more data");
}

TEST(Sign, IdentityClaimsDecoding) {
  const IdentityClaims c = claims_for(uuid_of(1), filled(2));
  Bytes enc = encode_record(c);
  enc.push_back(0xEE);
  EXPECT_EQ(decode_identity_claims(enc), c);  // extra bytes ignored
  Bytes short_uuid = enc;
  // The first byte is the UUID's length prefix; any length other than 16 fails, whether 15 or 17.
  short_uuid[0] = 15;
  EXPECT_EQ(decode_identity_claims(short_uuid).error(), ProtocolError::encoding(EncodingError::InvalidValue));
  Bytes long_uuid = enc;
  long_uuid[0] = 17;
  EXPECT_EQ(decode_identity_claims(long_uuid).error(), ProtocolError::encoding(EncodingError::InvalidValue));
  Bytes bad_avatar = encode_record(c);
  // The last byte is the avatar option tag, 00 when absent; 2 is not an accepted tag.
  bad_avatar.back() = 2;
  EXPECT_EQ(decode_identity_claims(bad_avatar).error(), ProtocolError::encoding(EncodingError::BadOptionTag));
}

TEST(Sign, MessageProofCoversEveryField) {
  const Issuer issuer;
  const auto device = SigningKey::from_seed(filled(9));
  const Uuid author = uuid_of(1);
  const IdentityCert cert = issuer.issue(claims_for(author, device.public_key()));

  const std::string body = "hello there";
  // Two attachments let the test change one id and also swap their order.
  const MessageSigningFields fields{Fingerprint{filled(3)}, 7, author, std::nullopt, body, {"a1", "b2"}};
  // The proof carries the device's public key and the given timestamp next to the signature.
  const MessageProof proof = sign_message(fields, device, 1700000000123);
  EXPECT_EQ(proof.device_key, device.public_key());
  EXPECT_EQ(proof.signed_at, 1700000000123);
  EXPECT_TRUE(verify_message_proof(proof, cert, issuer.keys, fields));

  const std::string changed_body = "hello therf";
  struct Case {
    const char* name;
    MessageSigningFields fields;
  };
  // Copies the signed fields and applies one change, so each case differs from the signed message
  // in exactly one field.
  auto with = [&](auto change) {
    MessageSigningFields f = fields;
    change(f);
    return f;
  };
  const Case invalid[] = {
      {"body byte", with([&](auto& f) { f.body = changed_body; })},
      {"room", with([](auto& f) { f.room_id = 8; })},
      {"author", with([](auto& f) { f.author = uuid_of(2); })},
      {"attachment id", with([](auto& f) { f.attachments[1] = "b3"; })},
      {"attachment order", with([](auto& f) { std::swap(f.attachments[0], f.attachments[1]); })},
      {"edit of", with([](auto& f) { f.edit_of = 5; })},
      {"server", with([](auto& f) { f.server.bytes[0] ^= 1; })},
  };
  // Each single-field change must fail, and the case name is printed on failure.
  for (const auto& c : invalid) EXPECT_FALSE(verify_message_proof(proof, cert, issuer.keys, c.fields)) << c.name;

  // Signed as an edit, it does not verify as a new message, and the reverse.
  const auto edit_fields = with([](auto& f) { f.edit_of = 5; });
  const MessageProof edit_proof = sign_message(edit_fields, device, 1);
  EXPECT_TRUE(verify_message_proof(edit_proof, cert, issuer.keys, edit_fields));
  // edit_of is signed with its presence tag, so "absent" and "present 5" give different bytes in
  // both directions.
  EXPECT_FALSE(verify_message_proof(edit_proof, cert, issuer.keys, fields));

  // A valid certificate for A and A's valid signature, on a message by B.
  const auto by_b = with([](auto& f) { f.author = uuid_of(2); });
  const MessageProof b_proof = sign_message(by_b, device, 1);
  // The device signature is valid, but the certificate names user 1, not 2, so the author must
  // match the certificate's user.
  EXPECT_FALSE(verify_message_proof(b_proof, cert, issuer.keys, by_b));

  // A proof by another device than the certificate names.
  const auto other = SigningKey::from_seed(filled(10));
  // Signed with the seed 10 key, while the certificate names the seed 9 device.
  EXPECT_FALSE(verify_message_proof(sign_message(fields, other, 1), cert, issuer.keys, fields));
  // An unknown issuer key makes it invalid too.
  EXPECT_FALSE(verify_message_proof(proof, cert, {}, fields));
  // A signature one byte short is rejected.
  MessageProof short_sig = proof;
  short_sig.signature.pop_back();
  EXPECT_FALSE(verify_message_proof(short_sig, cert, issuer.keys, fields));
}

}  // namespace
}  // namespace pilsar::protocol
