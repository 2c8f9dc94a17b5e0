#pragma once
// Direct QUIC connections between a sharer and one viewer: candidate addresses,
// the local address probe, the viewer's dial with its 16-byte token, the sharer's
// accept with the token check, the one-byte-headed control datagrams and the loops
// both sides run on an established connection.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pilsar/protocol/records.hpp"
#include "pilsar/quic/endpoint.hpp"
#include "screen/hub.hpp"

namespace pilsar::direct {

using Address = asio::ip::udp::endpoint;
using Token = std::array<std::uint8_t, 16>;
using DirectResult = std::expected<std::shared_ptr<quic::Connection>, std::string>;

inline constexpr std::uint8_t kKeyframeRequest = 0xD0;
inline constexpr std::uint8_t kLayerRequest = 0xD1;

// At most five addresses of the endpoint's family: the observed one, then the
// first four offered; no port 0, no repeats; in that order.
std::vector<Address> direct_candidates(const quic::Endpoint& endpoint, const protocol::DirectPeer& peer);

// The address this machine would use toward the outside, with the endpoint's port;
// nothing when it is unspecified or loopback, or cannot be read.
std::vector<Address> probe_local_address(const quic::Endpoint& endpoint);

// Control datagrams, viewer to sharer; send errors are ignored.
void send_direct_keyframe_request(quic::Connection& connection);
void send_direct_layer_request(quic::Connection& connection, std::uint8_t layer);

// Starts one connect attempt per candidate (server name "pilsar"); refused ones are skipped.
std::vector<std::shared_ptr<quic::Connection>> dial_candidates(quic::Endpoint& endpoint,
                                                               std::shared_ptr<const quic::ClientConfig> config,
                                                               std::span<const Address> candidates);

// Viewer: the first attempt whose handshake completes within 6 s, after writing the
// sharer's token on a unidirectional stream within 3 s.
asio::awaitable<DirectResult> direct_dial(quic::Endpoint endpoint, protocol::DirectPeer sharer);

// Sharer: accepts, for at most 8 s, the first connection that presents exactly the
// token within 3 s; others are closed with "token". The endpoint accepts incoming
// connections only while this runs.
asio::awaitable<DirectResult> direct_accept(quic::Endpoint endpoint, std::shared_ptr<const quic::ServerConfig> config,
                                            protocol::DirectPeer viewer, Token token);

// Viewer: frame streams go to the hub, every datagram to `on_datagram` (the voice
// receive path). Returns when the connection ends.
asio::awaitable<void> direct_receive_loop(std::shared_ptr<screen::ScreenHub> hub,
                                          std::shared_ptr<quic::Connection> connection,
                                          std::function<void(std::span<const std::uint8_t>)> on_datagram);

// Sharer: applies the viewer's keyframe and layer requests to the hub. Returns when
// the connection ends.
asio::awaitable<void> direct_share_serve(std::shared_ptr<screen::ScreenHub> hub,
                                         std::shared_ptr<quic::Connection> connection);

}  // namespace pilsar::direct
