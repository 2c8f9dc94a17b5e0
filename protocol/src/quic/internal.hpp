#pragma once
// Shared between the configuration and the connection code; not installed.
#include <gnutls/gnutls.h>

#include "pilsar/quic/config.hpp"

namespace pilsar::quic {

class ClientConfig {
 public:
  ClientConfig() = default;
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;
  ~ClientConfig() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  gnutls_certificate_credentials_t cred = nullptr;
  PinnedVerifier verifier;
  TransportSettings transport;
};

class ServerConfig {
 public:
  ServerConfig() = default;
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  ~ServerConfig() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  gnutls_certificate_credentials_t cred = nullptr;
  std::string alpn;
  std::string priority;
  TransportSettings transport;
};

namespace detail {

// TLS 1.3 only, with the suites and groups QUIC can use.
inline constexpr const char* TLS13_PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

// The client's server-certificate check; defined with the connection code.
int verify_server_certificate(gnutls_session_t session);

}  // namespace detail
}  // namespace pilsar::quic
