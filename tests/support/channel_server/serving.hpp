#pragma once
// Pieces every channel server fixture shares: binding a QUIC server endpoint,
// the server's hello, the checks on the client's hello and the relayed layout
// of voice datagrams. Include only from server sources: it pulls in asio.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <pilsar/protocol/hello.hpp>
#include <pilsar/protocol/sign.hpp>
#include <pilsar/quic/certificate.hpp>
#include <pilsar/quic/endpoint.hpp>

namespace pilsar::testing {

// Binds `local` and accepts with the certificate; the system's text when the
// address is taken.
std::expected<quic::Endpoint, std::string> bind_server_endpoint(asio::any_io_executor executor,
                                                                const asio::ip::udp::endpoint& local,
                                                                const quic::SelfSignedCertificate& cert);
// The same, but a busy port is tried again
// (every 20 ms, `attempts` times), for servers that listen again on their port.
asio::awaitable<std::expected<quic::Endpoint, std::string>> bind_channel_endpoint(
    asio::any_io_executor executor, asio::ip::udp::endpoint local, quic::SelfSignedCertificate cert,
    int attempts = 1);

// Protocol 2 with a fresh random challenge.
protocol::ServerHello make_server_hello(std::string name, std::string version, std::vector<std::string> features);

struct HelloCheck {
  std::optional<protocol::IdentityClaims> claims;  // set when the certificate checks out
  bool certificate_ok = false;
  bool proof_ok = false;  // the device key of the certificate signed this challenge and certificate
};

HelloCheck check_client_hello(const protocol::ClientHello& hello, std::span<const protocol::AuthPublicKey> auth_keys,
                              const std::array<std::uint8_t, 32>& challenge, const protocol::Fingerprint& server);

// The copy of a client's voice datagram that other clients receive, under the
// sender's ssrc; nothing for a datagram that is not a voice packet.
std::optional<protocol::Bytes> relayed_voice(std::span<const std::uint8_t> datagram, std::uint32_t ssrc);

}  // namespace pilsar::testing
