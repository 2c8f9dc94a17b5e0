// Makes a throw-away CA and a server certificate with GnuTLS, so TLS tests
// need no external tool.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "fake_account/test_http_server.hpp"

namespace pilsar::testing {

namespace {

// Throws a runtime_error naming the step and carrying GnuTLS's text for the code when rc is
// negative; zero and positive results pass through.
void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string("test CA: ") + what + ": " + gnutls_strerror(rc));
}

// Owns one ECDSA key on the P-256 curve, generated in the constructor and freed by the destructor.
struct Key {
  gnutls_x509_privkey_t k = nullptr;
  Key() {
    check(gnutls_x509_privkey_init(&k), "key init");
    check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key generate");
  }
  ~Key() { gnutls_x509_privkey_deinit(k); }
};

// Owns one empty X.509 certificate handle; base_fields and the callers fill it before it is
// signed.
struct Cert {
  gnutls_x509_crt_t c = nullptr;
  Cert() { check(gnutls_x509_crt_init(&c), "cert init"); }
  ~Cert() { gnutls_x509_crt_deinit(c); }
};

// Fills the fields shared by CA and leaf: version 3, a four-byte serial holding only the low byte
// of serial (serial 2 gives 00 00 00 02), validity from an hour before now to now plus lifetime,
// the common name, the public key and a subject key id.
void base_fields(Cert& cert, Key& key, const char* cn, unsigned serial, std::chrono::seconds lifetime) {
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_version(cert.c, 3), "version");
  unsigned char s[4] = {0, 0, 0, static_cast<unsigned char>(serial)};
  check(gnutls_x509_crt_set_serial(cert.c, s, sizeof s), "serial");
  check(gnutls_x509_crt_set_activation_time(cert.c, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(cert.c, now + static_cast<std::time_t>(lifetime.count())), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(cert.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn, std::strlen(cn)), "dn");
  check(gnutls_x509_crt_set_key(cert.c, key.k), "set key");
  unsigned char id[64];
  std::size_t id_len = sizeof id;
  // The key id is computed from the key set just above, so set_key must come first; id_len goes in
  // as the buffer size and comes back as the id's length.
  check(gnutls_x509_crt_get_key_id(cert.c, 0, id, &id_len), "key id");
  check(gnutls_x509_crt_set_subject_key_id(cert.c, id, id_len), "subject key id");
}

// GnuTLS allocates the PEM buffer; its bytes are copied into the string before the buffer is
// freed.
std::string pem(gnutls_x509_crt_t c) {
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &d), "export cert");
  std::string s(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

std::string pem(gnutls_x509_privkey_t k) {
  gnutls_datum_t d{};
  check(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &d), "export key");
  std::string s(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  // The stream state is checked after writing, so both a failed open and a failed write end in the
  // same exception.
  if (!f) throw std::runtime_error("test CA: cannot write " + p.string());
}

}  // namespace

// Each call generates new keys, so a CA written earlier by this function no longer verifies the
// new server certificate; the CA uses serial 1 and the leaf serial 2.
TestCa make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& extra_names,
                    std::chrono::seconds lifetime) {
  Key ca_key;
  Cert ca;
  base_fields(ca, ca_key, "pilsar test CA", 1, lifetime);
  check(gnutls_x509_crt_set_basic_constraints(ca.c, 1, -1), "ca constraints");
  check(gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca usage");
  // Self-signed: the CA is its own issuer, and it is signed only after all its fields are set.
  check(gnutls_x509_crt_sign2(ca.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "ca sign");

  Key key;
  Cert leaf;
  base_fields(leaf, key, "localhost", 2, lifetime);
  check(gnutls_x509_crt_set_basic_constraints(leaf.c, 0, -1), "leaf constraints");
  check(gnutls_x509_crt_set_key_usage(leaf.c, GNUTLS_KEY_DIGITAL_SIGNATURE), "leaf usage");
  check(gnutls_x509_crt_set_key_purpose_oid(leaf.c, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  check(gnutls_x509_crt_set_subject_alt_name(leaf.c, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET), "san dns");
  for (const auto& name : extra_names)
    check(gnutls_x509_crt_set_subject_alt_name(leaf.c, GNUTLS_SAN_DNSNAME, name.data(),
                                               static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
          "san dns");
  const unsigned char loopback[4] = {127, 0, 0, 1};
  check(gnutls_x509_crt_set_subject_alt_name(leaf.c, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_APPEND),
        "san ip");
  unsigned char id[64];
  std::size_t id_len = sizeof id;
  // The CA's key id becomes the leaf's authority key id, tying the leaf to the key that signs it
  // next.
  check(gnutls_x509_crt_get_key_id(ca.c, 0, id, &id_len), "ca key id");
  check(gnutls_x509_crt_set_authority_key_id(leaf.c, id, id_len), "authority key id");
  check(gnutls_x509_crt_sign2(leaf.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "leaf sign");

  TestCa out;
  out.ca_file = (dir / "ca.pem").string();
  out.server.cert_file = (dir / "server.pem").string();
  out.server.key_file = (dir / "server.key").string();
  write(out.ca_file, pem(ca.c));
  write(out.server.cert_file, pem(leaf.c));
  write(out.server.key_file, pem(key.k));
  return out;
}

// Keeps the files in dir only when all three load, the leaf verifies against the CA, both outlive
// now plus still_valid, and server.key holds the key of server.pem; any failure, missing files
// included, makes a new set without extra names.
TestCa lasting_test_ca(const std::filesystem::path& dir, std::chrono::seconds still_valid,
                       std::chrono::seconds lifetime) {
  TestCa out;
  out.ca_file = (dir / "ca.pem").string();
  out.server.cert_file = (dir / "server.pem").string();
  out.server.key_file = (dir / "server.key").string();
  auto usable = [&] {
    gnutls_datum_t ca_pem{}, cert_pem{}, key_pem{};
    const bool read = gnutls_load_file(out.ca_file.c_str(), &ca_pem) >= 0 &&
                      gnutls_load_file(out.server.cert_file.c_str(), &cert_pem) >= 0 &&
                      gnutls_load_file(out.server.key_file.c_str(), &key_pem) >= 0;
    Cert ca, leaf;
    gnutls_x509_privkey_t key = nullptr;
    bool ok = read && gnutls_x509_privkey_init(&key) >= 0 &&
              gnutls_x509_crt_import(ca.c, &ca_pem, GNUTLS_X509_FMT_PEM) >= 0 &&
              gnutls_x509_crt_import(leaf.c, &cert_pem, GNUTLS_X509_FMT_PEM) >= 0 &&
              gnutls_x509_privkey_import(key, &key_pem, GNUTLS_X509_FMT_PEM) >= 0;
    if (ok) {
      const std::time_t until = std::time(nullptr) + static_cast<std::time_t>(still_valid.count());
      unsigned status = 0;
      unsigned char cert_id[64], key_id[64];
      std::size_t cert_len = sizeof cert_id, key_len = sizeof key_id;
      // Strict comparison: with still_valid of one hour at time T, a certificate that expires
      // exactly at T+3600 counts as stale; the key id check rejects a server.key that does not
      // belong to server.pem.
      ok = gnutls_x509_crt_get_expiration_time(ca.c) > until && gnutls_x509_crt_get_expiration_time(leaf.c) > until &&
           gnutls_x509_crt_verify(leaf.c, &ca.c, 1, 0, &status) >= 0 && status == 0 &&
           gnutls_x509_crt_get_key_id(leaf.c, 0, cert_id, &cert_len) >= 0 &&
           gnutls_x509_privkey_get_key_id(key, 0, key_id, &key_len) >= 0 && cert_len == key_len &&
           std::memcmp(cert_id, key_id, cert_len) == 0;
    }
    // Cleanup runs whether or not the checks passed: the key only if init set it, then the three
    // loaded buffers.
    if (key) gnutls_x509_privkey_deinit(key);
    gnutls_free(ca_pem.data);
    gnutls_free(cert_pem.data);
    gnutls_free(key_pem.data);
    return ok;
  };
  return usable() ? out : make_test_ca(dir, {}, lifetime);
}

}  // namespace pilsar::testing
