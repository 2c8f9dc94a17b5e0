/*
 * Sets up a direct QUIC connection between a screen sharer and a viewer. The viewer dials every
 * candidate address at once, keeps the first completed handshake and sends the sharer's token on a
 * unidirectional stream. The sharer accepts connections while sending first packets toward the
 * viewer's addresses, and keeps the first connection whose token matches. Once connected, the
 * viewer forwards datagrams and runs the screen session, while the sharer turns short datagrams
 * into hub requests.
 */
#include "direct/direct.hpp"

#include <arpa/inet.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace pilsar::direct {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// as_tuple makes awaited operations hand back their error code inside a tuple instead of throwing
// it.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kServerName = "pilsar";

// Runs `op` until the deadline; nothing when the deadline came first (the operation
// is cancelled).
template <class T>
asio::awaitable<std::optional<T>> before(Clock::time_point deadline, asio::awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The || operator races the two operations and cancels whichever is still pending. Index 0 of
  // the resulting variant means op finished first.
  auto r = co_await (std::move(op) || timer.async_wait(kAwait));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

Address to_address(const protocol::SocketAddr& a) {
  if (const auto* v4 = std::get_if<protocol::SocketAddrV4>(&a)) {
    return {asio::ip::address_v4(v4->ip), v4->port};
  }
  const auto& v6 = std::get<protocol::SocketAddrV6>(a);
  Address out(asio::ip::address_v6(v6.ip, v6.scope_id), v6.port);
  // The constructor takes no flow information, so the flow information is written straight into
  // the sockaddr_in6 in network byte order. flowinfo_of reads it back the same way.
  reinterpret_cast<sockaddr_in6*>(out.data())->sin6_flowinfo = htonl(v6.flowinfo);
  return out;
}

std::uint32_t flowinfo_of(const Address& a) {
  return a.address().is_v6() ? ntohl(reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_flowinfo) : 0;
}

// Same family, address, port and, for IPv6, scope id and flow information.
bool same_candidate(const Address& a, const Address& b) { return a == b && flowinfo_of(a) == flowinfo_of(b); }

using Attempt = asio::experimental::concurrent_channel<void(asio::error_code, std::size_t, std::string)>;

asio::awaitable<void> run_handshake(std::shared_ptr<quic::Connection> conn, std::shared_ptr<Attempt> results,
                                    std::size_t index) {
  auto r = co_await conn->handshake();
  // Each attempt sends exactly one result, with empty text meaning success. The channel has one
  // slot per attempt, so try_send never has to wait, even after the dialer stops receiving.
  results->try_send(asio::error_code{}, index, r ? std::string() : r.error().text);
}

asio::awaitable<quic::Result<void>> write_token(std::shared_ptr<quic::Connection> conn, Token token) {
  auto stream = co_await conn->open_uni();
  if (!stream) co_return std::unexpected(stream.error());
  if (auto w = co_await stream->write_all(token); !w) co_return w;
  co_return stream->finish();
}

asio::awaitable<quic::Result<quic::Bytes>> read_token(std::shared_ptr<quic::Connection> conn) {
  auto stream = co_await conn->accept_uni();
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await stream->read_to_end(16);
}

}  // namespace

std::vector<Address> direct_candidates(const quic::Endpoint& endpoint, const protocol::DirectPeer& peer) {
  // Without an open endpoint the family defaults to IPv4. Only candidates of that one family are
  // kept.
  const bool v4 = !endpoint || endpoint.local_endpoint().address().is_v4();
  std::vector<protocol::SocketAddr> considered{peer.observed};
  // The observed address comes first, then at most the first four offered ones. An offer of six
  // addresses therefore yields at most five candidates before filtering.
  const std::size_t offered = std::min<std::size_t>(peer.offer.addrs.size(), 4);
  considered.insert(considered.end(), peer.offer.addrs.begin(), peer.offer.addrs.begin() + offered);
  std::vector<Address> out;
  for (const auto& a : considered) {
    const Address addr = to_address(a);
    // Port 0 and duplicates are dropped, and each kept address stays at the position of its first
    // occurrence.
    if (addr.address().is_v4() != v4 || addr.port() == 0) continue;
    if (std::ranges::any_of(out, [&addr](const Address& kept) { return same_candidate(kept, addr); })) continue;
    out.push_back(addr);
  }
  return out;
}

std::vector<Address> probe_local_address(const quic::Endpoint& endpoint) {
  if (!endpoint) return {};
  const Address local = endpoint.local_endpoint();
  const bool v4 = local.address().is_v4();
  // Finds the source address the system would choose. A throwaway UDP socket is bound to the
  // wildcard address and connected to a fixed remote address, then getsockname reports the chosen
  // address, which is paired with the endpoint's own port.
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_storage any{};
  sockaddr_storage target{};
  socklen_t len;
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    auto* t = reinterpret_cast<sockaddr_in*>(&target);
    t->sin_family = AF_INET;
    t->sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &t->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    auto* t = reinterpret_cast<sockaddr_in6*>(&target);
    t->sin6_family = AF_INET6;
    t->sin6_port = htons(9);
    inet_pton(AF_INET6, "2001:db8::1", &t->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  std::vector<Address> out;
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&any), len);
  if (rc == 0) {
    // Connecting a UDP socket sends nothing; it only picks the route.
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&target), len);
    } while (rc != 0 && errno == EINTR);
  }
  sockaddr_storage mine{};
  socklen_t mine_len = sizeof mine;
  if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0) {
    if (v4) {
      const auto* m = reinterpret_cast<sockaddr_in*>(&mine);
      asio::ip::address_v4 ip(ntohl(m->sin_addr.s_addr));
      // Unspecified and loopback results are dropped, so the list holds at most one address and is
      // empty on any failure.
      if (!ip.is_unspecified() && ip.to_bytes()[0] != 127) out.emplace_back(ip, local.port());
    } else {
      const auto* m = reinterpret_cast<sockaddr_in6*>(&mine);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &m->sin6_addr, 16);
      asio::ip::address_v6 ip(b);
      if (!ip.is_unspecified() && !ip.is_loopback()) out.emplace_back(ip, local.port());
    }
  }
  ::close(fd);
  return out;
}

void send_direct_keyframe_request(quic::Connection& connection) {
  // A one-byte datagram, which direct_share_serve treats as a keyframe request.
  const std::uint8_t d[] = {kKeyframeRequest};
  connection.send_datagram(d);
}

void send_direct_layer_request(quic::Connection& connection, std::uint8_t layer) {
  // Two bytes, tag then layer, which direct_share_serve matches by size and tag.
  const std::uint8_t d[] = {kLayerRequest, layer};
  connection.send_datagram(d);
}

std::vector<std::shared_ptr<quic::Connection>> dial_candidates(quic::Endpoint& endpoint,
                                                               std::shared_ptr<const quic::ClientConfig> config,
                                                               std::span<const Address> candidates) {
  std::vector<std::shared_ptr<quic::Connection>> out;
  for (const auto& addr : candidates) {
    // Addresses for which connect gives nothing are skipped, so the result may be shorter than the
    // candidate list.
    if (auto conn = endpoint.connect(addr, kServerName, config)) out.push_back(std::move(*conn));
  }
  return out;
}

asio::awaitable<DirectResult> direct_dial(quic::Endpoint endpoint, protocol::DirectPeer sharer) {
  auto config = quic::quic_client_config(quic::Fingerprint{sharer.offer.fingerprint.bytes});
  const auto candidates = direct_candidates(endpoint, sharer);
  auto attempts = dial_candidates(endpoint, config, candidates);
  if (attempts.empty()) co_return std::unexpected(std::string("no address to try"));

  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<Attempt>(ex, attempts.size());
  for (std::size_t i = 0; i < attempts.size(); ++i) asio::co_spawn(ex, run_handshake(attempts[i], results, i), asio::detached);

  // One six-second deadline covers all the handshakes together, not each one separately.
  const auto deadline = Clock::now() + std::chrono::seconds(6);
  std::shared_ptr<quic::Connection> winner;
  std::string last_error;
  // left counts the attempts that have not yet failed. The loop ends on the first success, when
  // every attempt has failed, or at the deadline; last_error keeps the most recent failure text.
  for (std::size_t left = attempts.size(); left > 0 && !winner;) {
    auto got = co_await before(deadline, results->async_receive(kAwait));
    if (!got) {
      last_error = "timed out";
      break;
    }
    auto& [ec, index, error] = *got;
    if (error.empty()) {
      winner = attempts[index];
    } else {
      last_error = error;
      --left;
    }
  }
  // The losing attempts are abandoned.
  for (auto& a : attempts) {
    // When no attempt succeeded, winner is null and every attempt is closed.
    if (a != winner) a->close(0, "");
  }
  if (!winner) co_return std::unexpected(last_error);

  // The token write gets its own three seconds after the handshake. A timeout or write error
  // counts as failure even though a connection exists.
  auto written = co_await before(Clock::now() + std::chrono::seconds(3), write_token(winner, sharer.offer.token));
  if (!written) co_return std::unexpected(std::string("timed out"));
  if (!*written) co_return std::unexpected(written->error().text);
  co_return winner;
}

asio::awaitable<DirectResult> direct_accept(quic::Endpoint endpoint, std::shared_ptr<const quic::ServerConfig> config,
                                            protocol::DirectPeer viewer, Token token) {
  // The eight-second deadline bounds the whole accept, including every token check.
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  // The server config is installed only for this task and is removed again before returning.
  endpoint.set_server_config(std::move(config));
  // These only send first packets toward the viewer's addresses (opening a path
  // through its NAT); they are never awaited and go when this task ends.
  const auto candidates = direct_candidates(endpoint, viewer);
  auto openers = dial_candidates(endpoint, quic::quic_client_config(std::nullopt), candidates);

  DirectResult result = std::unexpected(std::string("timed out"));
  while (true) {
    // An empty outer value means the deadline passed, which keeps the "timed out" result.
    auto incoming = co_await before(deadline, endpoint.accept());
    if (!incoming) break;
    if (!*incoming) {
      result = std::unexpected(std::string("closed"));
      break;
    }
    auto conn = std::move(**incoming);
    // Each connection gets at most three seconds to deliver its token, and never beyond the
    // overall deadline.
    const auto token_deadline = std::min(deadline, Clock::now() + std::chrono::seconds(3));
    auto got = co_await before(token_deadline, read_token(conn));
    // The token must match in length and in every byte. A wrong, late or missing token closes that
    // connection, and accepting goes on.
    if (got && *got && (*got)->size() == token.size() && std::equal(token.begin(), token.end(), (*got)->begin())) {
      result = std::move(conn);
      break;
    }
    conn->close(0, "token");
  }
  endpoint.set_server_config(nullptr);
  for (auto& o : openers) o->close(0, "");
  co_return result;
}

asio::awaitable<void> direct_receive_loop(std::shared_ptr<screen::ScreenHub> hub,
                                          std::shared_ptr<quic::Connection> connection,
                                          std::function<void(std::span<const std::uint8_t>)> on_datagram) {
  // The frame task ends by itself once the connection is gone.
  asio::co_spawn(co_await asio::this_coro::executor, screen::screen_session_task(hub, connection), asio::detached);
  while (true) {
    auto d = co_await connection->read_datagram();
    // Returns at the first failed read. The callback is optional.
    if (!d) co_return;
    if (on_datagram) on_datagram(*d);
  }
}

asio::awaitable<void> direct_share_serve(std::shared_ptr<screen::ScreenHub> hub,
                                         std::shared_ptr<quic::Connection> connection) {
  while (true) {
    auto d = co_await connection->read_datagram();
    if (!d) co_return;
    // Datagrams of any other size or tag are ignored. A keyframe request passes nullopt where a
    // layer number would go.
    if (d->size() == 2 && (*d)[0] == kLayerRequest) {
      hub->direct_viewer_request((*d)[1]);
    } else if (d->size() == 1 && (*d)[0] == kKeyframeRequest) {
      hub->direct_viewer_request(std::nullopt);
    }
  }
}

}  // namespace pilsar::direct
