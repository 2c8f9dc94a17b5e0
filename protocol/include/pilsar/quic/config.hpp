#pragma once
// Client and server configurations of QUIC connections: TLS 1.3 only, ALPN
// "pilsar/1", the pinned server-certificate check and the transport settings.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pilsar/quic/certificate.hpp"

namespace pilsar::quic {

inline constexpr std::string_view ALPN = "pilsar/1";

// Deadlines the channel session puts on establishing the connection and on the
// whole hello exchange, each taken from a monotonic clock when the wait starts.
inline constexpr std::chrono::seconds connect_timeout{10};
inline constexpr std::chrono::seconds hello_timeout{10};

struct TransportSettings {
  std::chrono::milliseconds idle_timeout{8000};
  std::chrono::milliseconds keep_alive{2000};
  std::size_t datagram_receive_buffer = 262144;
  std::uint64_t peer_bidi_streams = 1;  // streams the peer may have open at once
  std::uint64_t peer_uni_streams = 32;
};

// The client's server-certificate check: no CA, no name, no validity period;
// with a pin only the exact end-entity DER passes. Stateless, so one verifier
// serves every handshake of a configuration at once. (The TLS 1.3
// CertificateVerify signature is checked by the TLS engine itself, and the
// configuration offers TLS 1.3 only.)
struct PinnedVerifier {
  std::optional<Fingerprint> pinned;

  // Fails with "no server certificate" for an empty DER, and with a text
  // containing "ApplicationVerificationFailure" on a pin mismatch.
  std::expected<void, std::string> verify_server_cert(std::span<const std::uint8_t> end_entity) const;
  std::string fmt_debug() const;
};

// Opaque; built once and shared by every connection made from it.
class ClientConfig;
class ServerConfig;

// Accepts only a server whose end-entity DER hashes to `pin`; without a pin any
// certificate is accepted. The TLS 1.3 CertificateVerify is always checked.
std::shared_ptr<const ClientConfig> quic_client_config(std::optional<Fingerprint> pin);

// For fixtures that play other servers: another ALPN, or a TLS priority string
// (e.g. TLS 1.2 only). A channel server or direct host uses the defaults.
struct ServerTlsOptions {
  std::string alpn{ALPN};  // empty: select none
  std::string priority;  // empty: TLS 1.3 only
  TransportSettings transport{.peer_bidi_streams = 4, .peer_uni_streams = 16};
};

// The TLS engine's error text when it rejects the certificate or key.
std::expected<std::shared_ptr<const ServerConfig>, std::string> quic_server_endpoint(
    std::span<const std::uint8_t> certificate_der, std::span<const std::uint8_t> private_key_der,
    const ServerTlsOptions& options = {});

}  // namespace pilsar::quic
