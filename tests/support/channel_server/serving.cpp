/*
 * Helpers the channel server fixtures share. They bind a QUIC listener with a self-signed
 * certificate, retrying while the port is busy. They build the server hello with a fresh
 * challenge, judge a client hello against a challenge and the server's fingerprint, and rewrite a
 * client's voice datagram into the relayed layout. The functions keep no state of their own
 * between calls.
 */
#include "channel_server/serving.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sodium.h>

#include <chrono>

#include <pilsar/protocol/voice.hpp>
#include <pilsar/quic/config.hpp>

namespace pilsar::testing {

std::expected<quic::Endpoint, std::string> bind_server_endpoint(asio::any_io_executor executor,
                                                                const asio::ip::udp::endpoint& local,
                                                                const quic::SelfSignedCertificate& cert) {
  // The server configuration is built from the certificate before binding, so a bad certificate
  // fails without taking the port. Its error gets a "server config: " prefix, while a bind error
  // is passed through unchanged.
  auto server_config = quic::quic_server_endpoint(cert.certificate_der, cert.private_key_der);
  if (!server_config) return std::unexpected("server config: " + server_config.error());
  auto ep = quic::Endpoint::bind(std::move(executor), local);
  if (!ep) return std::unexpected(ep.error());
  ep->set_server_config(*server_config);
  return std::move(*ep);
}

asio::awaitable<std::expected<quic::Endpoint, std::string>> bind_channel_endpoint(asio::any_io_executor executor,
                                                                                  asio::ip::udp::endpoint local,
                                                                                  quic::SelfSignedCertificate cert,
                                                                                  int attempts) {
  auto bound = bind_server_endpoint(executor, local, cert);
  // `attempts` counts all tries, not retries. With 3 the bind is tried at most three times, with
  // two 20 ms waits between them. With 1 or less it is tried once and never waits. The loop stops
  // at the first success, and the last result, success or error, is returned.
  for (int attempt = 1; attempt < attempts && !bound; ++attempt) {
    asio::steady_timer t(executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    bound = bind_server_endpoint(executor, local, cert);
  }
  co_return bound;
}

protocol::ServerHello make_server_hello(std::string name, std::string version, std::vector<std::string> features) {
  protocol::ServerHello hello;
  hello.protocol = protocol::PROTOCOL_VERSION;
  hello.name = std::move(name);
  // Each hello gets its own random challenge from libsodium, so a proof signed over one hello's
  // challenge does not match another's.
  randombytes_buf(hello.challenge.data(), hello.challenge.size());
  hello.version = std::move(version);
  hello.features = std::move(features);
  return hello;
}

HelloCheck check_client_hello(const protocol::ClientHello& hello, std::span<const protocol::AuthPublicKey> auth_keys,
                              const std::array<std::uint8_t, 32>& challenge, const protocol::Fingerprint& server) {
  HelloCheck check;
  auto claims = protocol::verify_identity_cert(hello.cert, auth_keys);
  // A certificate that fails verification leaves both flags false and no claims, and the proof is
  // never looked at.
  if (!claims) return check;
  check.certificate_ok = true;
  // The proof is checked with the device key from the verified certificate, over the challenge and
  // the server's fingerprint. A proof made against a different server certificate therefore fails.
  check.proof_ok = protocol::verify_handshake(claims->device_key, challenge, server, hello.proof);
  check.claims = std::move(*claims);
  return check;
}

std::optional<protocol::Bytes> relayed_voice(std::span<const std::uint8_t> datagram, std::uint32_t ssrc) {
  auto packet = protocol::parse_voice_packet(datagram);
  if (!packet) return std::nullopt;
  // Only the sequence, timestamp and payload of the parsed packet are carried over. The kind is
  // always VOICE_KIND and the ssrc is the caller's, so every relayed copy carries the ssrc passed
  // in.
  return protocol::encode_relayed_voice_packet(protocol::VOICE_KIND, ssrc, packet->sequence, packet->timestamp,
                                               packet->payload);
}

}  // namespace pilsar::testing
