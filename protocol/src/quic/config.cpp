/*
 * Builds GnuTLS credentials for QUIC endpoints. A client config checks the server certificate
 * through a callback. Per connection, that callback reaches a PinnedVerifier, which accepts any
 * certificate or only the pinned one. A server config loads a DER certificate and key, refuses a
 * key that does not belong to the certificate, and checks its priority string before any
 * handshake.
 */
#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <cstdlib>

#include "internal.hpp"

namespace pilsar::quic {

namespace {

// The public key in DER, or nothing when it cannot be exported.
std::optional<std::string> public_key_der(gnutls_pubkey_t key) {
  gnutls_datum_t out{};
  // The exported buffer is allocated by GnuTLS and freed here once it has been copied.
  if (gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &out) < 0) return std::nullopt;
  std::string der(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return der;
}

// The engine takes a private key that does not belong to the certificate, and
// every handshake would then fail: refuse such a pair here.
std::expected<void, std::string> key_belongs_to_certificate(const gnutls_datum_t& cert, const gnutls_datum_t& key) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t cert_pub = nullptr, key_pub = nullptr;
  gnutls_privkey_t priv = nullptr;
  std::expected<void, std::string> result =
      std::unexpected(std::string("the private key does not match the certificate"));
  // Each step runs only if the one before it succeeded; any failure leaves the mismatch error in
  // place.
  if (gnutls_x509_crt_init(&crt) >= 0 && gnutls_x509_crt_import(crt, &cert, GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_init(&cert_pub) >= 0 && gnutls_pubkey_import_x509(cert_pub, crt, 0) >= 0 &&
      gnutls_privkey_init(&priv) >= 0 &&
      gnutls_privkey_import_x509_raw(priv, &key, GNUTLS_X509_FMT_DER, nullptr, 0) >= 0 &&
      gnutls_pubkey_init(&key_pub) >= 0 && gnutls_pubkey_import_privkey(key_pub, priv, 0, 0) >= 0) {
    const auto a = public_key_der(cert_pub);
    const auto b = public_key_der(key_pub);
    // The public key read from the certificate and the one derived from the private key must
    // export to identical DER.
    if (a && b && *a == *b) result = {};
  }
  // Handles are freed in reverse order of creation, whichever step failed; the ones never created
  // stay null and are skipped.
  if (key_pub) gnutls_pubkey_deinit(key_pub);
  if (priv) gnutls_privkey_deinit(priv);
  if (cert_pub) gnutls_pubkey_deinit(cert_pub);
  if (crt) gnutls_x509_crt_deinit(crt);
  return result;
}

}  // namespace

std::shared_ptr<const ClientConfig> quic_client_config(std::optional<Fingerprint> pin) {
  auto cfg = std::make_shared<ClientConfig>();
  // Cannot fail short of memory exhaustion; there is nothing sensible to go on with.
  if (gnutls_certificate_allocate_credentials(&cfg->cred) != 0) std::abort();
  // Called during each handshake that uses these credentials; it finds the connection through the
  // session pointer.
  gnutls_certificate_set_verify_function(cfg->cred, detail::verify_server_certificate);
  cfg->verifier.pinned = pin;
  return cfg;
}

std::expected<void, std::string> PinnedVerifier::verify_server_cert(
    std::span<const std::uint8_t> end_entity) const {
  if (end_entity.empty()) return std::unexpected("no server certificate");
  // Without a pin, any non-empty certificate passes; with a pin, the fingerprint computed from the
  // end-entity DER must equal it.
  if (pinned && Fingerprint::of_der(end_entity) != *pinned)
    return std::unexpected("invalid peer certificate: ApplicationVerificationFailure");
  return {};
}

std::string PinnedVerifier::fmt_debug() const {
  return "PinnedVerifier { pinned: " + (pinned ? "Some(" + pinned->fmt_debug() + ")" : std::string("None")) +
         ", provider: GnuTLS }";
}

std::expected<std::shared_ptr<const ServerConfig>, std::string> quic_server_endpoint(
    std::span<const std::uint8_t> certificate_der, std::span<const std::uint8_t> private_key_der,
    const ServerTlsOptions& options) {
  auto cfg = std::make_shared<ServerConfig>();
  // Allocation failure is returned here as GnuTLS's message, whereas quic_client_config aborts on
  // the same failure.
  if (int rv = gnutls_certificate_allocate_credentials(&cfg->cred); rv != 0)
    return std::unexpected(gnutls_strerror(rv));
  gnutls_datum_t cert{const_cast<unsigned char*>(certificate_der.data()),
                      static_cast<unsigned>(certificate_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(private_key_der.data()),
                     static_cast<unsigned>(private_key_der.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cfg->cred, &cert, &key, GNUTLS_X509_FMT_DER,
                                                    nullptr, 0);
      rv < 0)
    return std::unexpected(gnutls_strerror(rv));
  if (auto ok = key_belongs_to_certificate(cert, key); !ok) return std::unexpected(ok.error());
  cfg->alpn = options.alpn;
  // An empty priority falls back to TLS13_PRIORITY.
  cfg->priority = options.priority.empty() ? detail::TLS13_PRIORITY : options.priority;
  // A priority string the engine cannot use is an error now, not at the first handshake.
  gnutls_priority_t prio = nullptr;
  const char* err_pos = nullptr;
  if (int rv = gnutls_priority_init(&prio, cfg->priority.c_str(), &err_pos); rv < 0)
    return std::unexpected(gnutls_strerror(rv));
  // The parsed priority serves only as the check and is released at once; each server session sets
  // the string again.
  gnutls_priority_deinit(prio);
  cfg->transport = options.transport;
  return cfg;
}

}  // namespace pilsar::quic
