// The hand-written self-signed certificate and the fingerprint forms.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>

#include <gtest/gtest.h>

#include "pilsar/quic/certificate.hpp"
#include "pilsar/quic/config.hpp"

namespace pilsar::quic {
namespace {

// Offsets of the fields that change from one certificate to the next.
constexpr std::size_t SERIAL_AT = 3 + 3 + 5 + 2;      // after the two SEQUENCE heads, version, 02 08
// The key's 32 bytes end the tbsCertificate: 142 - 32 = 110.
constexpr std::size_t KEY_AT = 3 + 3 + 136 - 32;      // last 32 bytes of tbsCertificate
// Two 3-byte SEQUENCE heads plus 136 = 0x88 content bytes of the tbsCertificate end at 142.
constexpr std::size_t TBS_END = 3 + 3 + 136;
// The 64-byte signature fills the end of the 216-byte certificate, starting at 152.
constexpr std::size_t SIG_AT = 216 - 64;

TEST(Certificate, LayoutIsFixedExceptKeySerialAndSignature) {
  const auto a = self_signed_certificate();
  const auto b = self_signed_certificate();
  // The 48-byte key is a 16-byte PKCS#8 head followed by the 32-byte seed.
  ASSERT_EQ(a.certificate_der.size(), 216u);
  ASSERT_EQ(b.certificate_der.size(), 216u);
  ASSERT_EQ(a.private_key_der.size(), 48u);
  // 30 81 d5 announces 0xd5 = 213 content bytes, and 3 + 213 = 216.
  const Bytes head = {0x30, 0x81, 0xd5, 0x30, 0x81, 0x88, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x08};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), a.certificate_der.begin()));
  auto is_variable = [](std::size_t i) {
    return (i >= SERIAL_AT && i < SERIAL_AT + 8) || (i >= KEY_AT && i < TBS_END) || i >= SIG_AT;
  };
  // Two fresh certificates must match everywhere except the serial, the key and the signature.
  for (std::size_t i = 0; i < 216; ++i)
    if (!is_variable(i)) {
      EXPECT_EQ(a.certificate_der[i], b.certificate_der[i]) << "byte " << i;
    }
  // Every fixed byte, written out: the field order and constants peers parse.
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const Bytes alg = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
  // Issuer and subject use the same name, a single CN holding the six characters "pilsar".
  Bytes name = {0x30, 0x11, 0x31, 0x0f, 0x30, 0x0d, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x06};
  name = concat_slices({name, text("pilsar")});
  // notBefore and notAfter are each a 13-character UTCTime.
  const Bytes validity = concat_slices({Bytes{0x30, 0x1e, 0x17, 0x0d}, text("250101000000Z"), Bytes{0x17, 0x0d},
                                        text("491231235959Z")});
  const Bytes spki_head = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const Bytes sig_head = {0x03, 0x41, 0x00};
  // The variable fields are zero here, and the sizes add up as 13 + 8 + 7 + 19 + 32 + 19 + 12 + 32
  // + 7 + 3 + 64 = 216, with the key at 110 and the signature at 152.
  const Bytes expected = concat_slices({head, Bytes(8, 0), alg, name, validity, name, spki_head, Bytes(32, 0), alg,
                                        sig_head, Bytes(64, 0)});
  ASSERT_EQ(expected.size(), 216u);
  for (std::size_t i = 0; i < 216; ++i)
    if (!is_variable(i)) {
      EXPECT_EQ(a.certificate_der[i], expected[i]) << "byte " << i;
    }
  const Bytes pkcs8_head = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                            0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  EXPECT_TRUE(std::equal(pkcs8_head.begin(), pkcs8_head.end(), a.private_key_der.begin()));
  // Each call draws a new key pair.
  EXPECT_NE(Bytes(a.certificate_der.begin() + KEY_AT, a.certificate_der.begin() + TBS_END),
            Bytes(b.certificate_der.begin() + KEY_AT, b.certificate_der.begin() + TBS_END));

  // The signature covers the tbsCertificate element and verifies with its own key.
  const auto& der = a.certificate_der;
  // The signature at 152 is checked over the tbsCertificate element including its own head, from
  // offset 3 for 139 bytes, with the key at 110.
  EXPECT_EQ(crypto_sign_verify_detached(der.data() + SIG_AT, der.data() + 3, TBS_END - 3,
                                        der.data() + KEY_AT),
            0);
  // The PKCS#8 seed gives the certificate's public key.
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  // The seed starts right after the 16-byte PKCS#8 head.
  crypto_sign_seed_keypair(pk.data(), sk.data(), a.private_key_der.data() + 16);
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), der.begin() + KEY_AT));
}

TEST(Certificate, SerialIsPositiveAndOdd) {
  for (int i = 0; i < 64; ++i) {
    const auto c = self_signed_certificate();
    const std::uint8_t first = c.certificate_der[SERIAL_AT];
    // Mask 0x81: a clear high bit keeps the 8-byte INTEGER positive and a set low bit makes it
    // odd; 64 runs sample the random serial.
    EXPECT_EQ(first & 0x81, 0x01) << int(first);
  }
}

TEST(Certificate, StandardParserAcceptsIt) {
  const auto c = self_signed_certificate();
  // The process id keeps concurrent test runs from sharing one file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("pilsar-cert-" + std::to_string(::getpid()) + ".der");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(c.certificate_der.data()),
             static_cast<std::streamsize>(c.certificate_der.size()));
  // certtool is the GnuTLS tool; merging stderr puts its complaints into the failure message.
  const std::string cmd = "certtool --certificate-info --inder --infile " + path.string() + " 2>&1";
  std::string out;
  // If the command cannot start, out stays empty and the checks below fail.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  std::filesystem::remove(path);
  EXPECT_NE(out.find("Version: 3"), std::string::npos) << out;
  EXPECT_NE(out.find("EdDSA (Ed25519)"), std::string::npos) << out;
  EXPECT_NE(out.find("CN=pilsar"), std::string::npos) << out;
  // certtool prints the SHA-256 key of the whole DER as the certificate fingerprint.
  const auto fp = Fingerprint::of_der(c.certificate_der);
  std::string hex;
  for (auto byte : fp.bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  EXPECT_NE(out.find(hex), std::string::npos) << out;
}

TEST(Fingerprint, TextAndDebugForms) {
  Fingerprint fp;
  // The first byte, 0xf8, has top six bits 62, which forces the URL-safe alphabet's - character.
  for (std::size_t i = 0; i < 32; ++i) fp.bytes[i] = static_cast<std::uint8_t>(0xf8 + i);
  const auto text = fp.fmt_display();
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
  EXPECT_NE(text.find_first_of("-_"), std::string::npos);
  EXPECT_EQ(Fingerprint{}.fmt_debug().substr(0, 19), "Fingerprint([0, 0, ");
}

TEST(PinnedVerifier, DecidesOnTheWholeDer) {
  const auto cert = self_signed_certificate();
  const auto fp = Fingerprint::of_der(cert.certificate_der);
  Bytes reissued = cert.certificate_der;
  // Byte 13 is SERIAL_AT, the serial's first byte; XOR 2 keeps its high and low bits, so only the
  // DER changes, not the key.
  reissued[13] ^= 2;  // another serial, same key
  struct Case {
    std::optional<Fingerprint> pin;
    Bytes der;
    std::string error;  // empty: accepted
  };
  // Without a pin any bytes pass; with a pin only the exact pinned DER passes.
  const Case cases[] = {
      {std::nullopt, cert.certificate_der, ""},
      {std::nullopt, Bytes{0x30, 0x00}, ""},  // anything, without a pin
      {fp, cert.certificate_der, ""},
      {fp, reissued, "ApplicationVerificationFailure"},
      {fp, Bytes{}, "no server certificate"},
  };
  for (const auto& c : cases) {
    // Errors are matched by substring.
    const auto r = PinnedVerifier{c.pin}.verify_server_cert(c.der);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(PinnedVerifier{}.fmt_debug(), "PinnedVerifier { pinned: None, provider: GnuTLS }");
}

TEST(Der, LengthForms) {
  struct Case {
    std::size_t len;
    Bytes head;
  };
  // The short form covers lengths up to 127; 128 takes 81 plus one length byte, and 256 takes 82
  // plus two.
  for (const auto& c : {Case{0, {0x04, 0x00}}, Case{127, {0x04, 0x7f}}, Case{128, {0x04, 0x81, 0x80}},
                        Case{256, {0x04, 0x82, 0x01, 0x00}}}) {
    const Bytes content(c.len, 0xaa);
    const Bytes out = der_tlv(0x04, content);
    ASSERT_EQ(out.size(), c.head.size() + c.len);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin())) << c.len;
  }
}

}  // namespace
}  // namespace pilsar::quic

namespace pilsar::quic {
namespace {

TEST(ServerEndpoint, RefusesCertificateOrKeyTheTlsEngineCannotUse) {
  const auto a = self_signed_certificate();
  const auto b = self_signed_certificate();
  // One byte short: 47 bytes.
  Bytes short_key(a.private_key_der.begin(), a.private_key_der.end() - 1);
  struct Case {
    const char* name;
    Bytes cert;
    Bytes key;
  };
  // Each bad pair must fail with a non-empty message.
  const Case cases[] = {
      {"garbage certificate", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, a.private_key_der},
      {"truncated key", a.certificate_der, short_key},
      {"key of another certificate", a.certificate_der, b.private_key_der},
  };
  for (const auto& c : cases) {
    auto r = quic_server_endpoint(c.cert, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().empty()) << c.name;
  }
  // A certificate with its own key is accepted.
  EXPECT_TRUE(quic_server_endpoint(a.certificate_der, a.private_key_der));
}

}  // namespace
}  // namespace pilsar::quic
