// Direct connections between two clients on loopback, with real QUIC endpoints.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <net/if.h>
#include <netinet/in.h>

#include "direct/direct.hpp"
#include "quic/loop.hpp"
#include "screen/session.hpp"

using namespace pilsar;
using namespace pilsar::direct;
using quic::test::Loop;
using quic::test::within;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// Builds 10.0.0.`last`. The port is passed through, so 0 can be used to test rejection.
protocol::SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  return protocol::SocketAddrV4{{10, 0, 0, last}, port};
}
// All sixteen bytes are zero except the last, so v6(1, p) is ::1.
protocol::SocketAddr v6(std::uint8_t last, std::uint16_t port) {
  protocol::SocketAddrV6 a{};
  a.ip[15] = last;
  a.port = port;
  return a;
}
// Converts a bound asio endpoint into the protocol's address type, picking V4 or V6 by the address
// family.
protocol::SocketAddr from(const udp::endpoint& e) {
  if (e.address().is_v4()) return protocol::SocketAddrV4{e.address().to_v4().to_bytes(), e.port()};
  return protocol::SocketAddrV6{e.address().to_v6().to_bytes(), e.port()};
}

// Port 0 lets the OS choose a free port, read back later through local_endpoint().
quic::Endpoint bind(Loop& loop, const char* ip) {
  return quic::Endpoint::bind(loop.ex(), udp::endpoint(asio::ip::make_address(ip), 0)).value();
}

// Bytes run seed, seed+1, …, wrapping modulo 256 through the uint8_t cast. token_of(40) starts 40,
// 41, 42.
Token token_of(std::uint8_t seed) {
  Token t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

// A sharer's endpoint with its certificate, and the DirectPeer a viewer gets for it.
struct Sharer {
  // The server config is built from the same DER certificate whose fingerprint peer_for_viewer
  // hands out, so a viewer pinning that fingerprint accepts this sharer.
  explicit Sharer(Loop& loop, const char* ip = "127.0.0.1") : ep(bind(loop, ip)), cert(quic::self_signed_certificate()) {
    config = quic::quic_server_endpoint(cert.certificate_der, cert.private_key_der).value();
  }
  // The only address is the sharer's bound endpoint as `observed`. The offer carries no extra
  // addresses, just the pin and the token.
  protocol::DirectPeer peer_for_viewer(Token token) const {
    protocol::DirectPeer p;
    p.observed = from(ep.local_endpoint());
    p.offer.fingerprint = quic::Fingerprint::of_der(cert.certificate_der);
    p.offer.token = token;
    return p;
  }
  quic::Endpoint ep;
  quic::SelfSignedCertificate cert;
  std::shared_ptr<const quic::ServerConfig> config;
};

// The sharer-side description of a viewer: only its observed address, with no fingerprint or
// token.
protocol::DirectPeer viewer_peer(const quic::Endpoint& ep) {
  protocol::DirectPeer p;
  p.observed = from(ep.local_endpoint());
  return p;
}

// Connects with the sharer's pin and writes `bytes` on a unidirectional stream,
// then waits for the sharer's verdict: the close reason, or "" while still open.
awaitable<std::string> present(quic::Endpoint ep, const Sharer& s, std::vector<std::uint8_t> bytes) {
  // The client config pins the sharer's certificate fingerprint, so the handshake succeeds only
  // against this sharer.
  auto conn = ep.connect(s.ep.local_endpoint(), "pilsar",
                         quic::quic_client_config(quic::Fingerprint::of_der(s.cert.certificate_der)));
  if (!conn) co_return "connect refused";
  if (!co_await (*conn)->handshake()) co_return "handshake failed";
  auto stream = co_await (*conn)->open_uni();
  if (!stream) co_return "no stream";
  co_await stream->write_all(bytes);
  (void)stream->finish();
  // Both a timeout and a received datagram count as "still open" (""). Only a connection error
  // yields the sharer's close reason.
  auto end = co_await within((*conn)->read_datagram(), 5s);
  if (!end || *end) co_return "";
  co_return end->error().reason;
}

}  // namespace

TEST(DirectCandidates, FamilyPortZeroOrderAndLimits) {
  Loop loop;
  auto ep4 = bind(loop, "127.0.0.1");
  auto ep6 = bind(loop, "::1");

  protocol::DirectPeer none;  // observed port 0, offers of the other family
  none.observed = v4(1, 0);
  none.offer.addrs = {v6(1, 5000), v6(2, 5000)};
  // Port 0 rules out the observed address and both offers are IPv6, so an IPv4 endpoint has
  // nothing to try.
  EXPECT_TRUE(direct_candidates(ep4, none).empty());

  protocol::DirectPeer many;
  many.observed = v4(9, 4000);
  many.offer.addrs = {v4(9, 4000), v4(2, 4000), v6(3, 4000), v4(4, 0), v4(5, 4000), v4(6, 4000)};
  // The observed address comes first, then offers in their given order.
  auto c = direct_candidates(ep4, many);
  ASSERT_EQ(c.size(), 2u);  // the duplicate, the IPv6 one, port 0 and the fifth and sixth go
  EXPECT_EQ(c[0], udp::endpoint(asio::ip::make_address("10.0.0.9"), 4000));
  EXPECT_EQ(c[1], udp::endpoint(asio::ip::make_address("10.0.0.2"), 4000));

  // From the IPv6 endpoint only the one IPv6 offer is usable.
  auto c6 = direct_candidates(ep6, many);
  ASSERT_EQ(c6.size(), 1u);
  EXPECT_EQ(c6[0].port(), 4000);

  loop.run([&]() -> awaitable<void> {
    // With no candidates the dial fails at once with a fixed message.
    auto r = co_await direct_dial(ep4, none);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no address to try");
  }());
}

namespace {

// Builds an IPv6 address that also carries an interface scope id and flow information.
protocol::SocketAddrV6 scoped(const char* ip, std::uint16_t port, std::uint32_t scope, std::uint32_t flow) {
  protocol::SocketAddrV6 a{asio::ip::make_address_v6(ip).to_bytes(), port};
  a.scope_id = scope;
  a.flowinfo = flow;
  return a;
}

// asio exposes no flowinfo accessor, so it is read from the raw sockaddr_in6 and converted from
// network byte order.
std::uint32_t flowinfo(const udp::endpoint& e) {
  return ntohl(reinterpret_cast<const sockaddr_in6*>(e.data())->sin6_flowinfo);
}

}  // namespace

TEST(DirectCandidates, IPv6KeepsScopeIdAndFlowInformation) {
  Loop loop;
  auto ep6 = bind(loop, "::1");
  protocol::DirectPeer peer;
  peer.observed = scoped("fe80::1", 4000, 2, 0);
  peer.offer.addrs = {scoped("fe80::1", 4000, 3, 0),   // another interface: a candidate of its own
                      scoped("fe80::1", 4000, 2, 7),   // another flow: kept too
                      scoped("fe80::1", 4000, 2, 0)};  // the observed one again
  auto c = direct_candidates(ep6, peer);
  ASSERT_EQ(c.size(), 3u);
  // Expected order is the observed address, then the scope-3 offer, then the flow-7 offer. The
  // third offer repeats the observed address exactly and is dropped, so duplicates are only those
  // equal in scope and flow too.
  const std::uint32_t scopes[] = {2, 3, 2}, flows[] = {0, 0, 7};
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].address().to_v6().scope_id(), scopes[i]) << i;
    EXPECT_EQ(flowinfo(c[i]), flows[i]) << i;
    EXPECT_EQ(c[i].port(), 4000) << i;
  }
}

// A viewer dials a sharer on ::1 through a candidate that names the loopback
// interface and a flow, as a link-local candidate names its interface.
TEST(DirectConnection, ScopedIPv6CandidateConnectsOnLoopback) {
  Loop loop;
  Sharer sharer(loop, "::1");
  auto viewer_ep = bind(loop, "::1");
  const Token token = token_of(7);
  // The index of the loopback interface, used as the scope id so the scoped ::1 address still
  // routes.
  const std::uint32_t lo = if_nametoindex("lo");
  auto peer = sharer.peer_for_viewer(token);
  // Replaces the plain observed address with a scoped one on the sharer's port, so the dial must
  // carry scope and flow through to the socket.
  peer.observed = scoped("::1", sharer.ep.local_endpoint().port(), lo, 0x12345);
  const auto c = direct_candidates(viewer_ep, peer);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].address().to_v6().scope_id(), lo);
  EXPECT_EQ(flowinfo(c[0]), 0x12345u);

  loop.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The accept finishes on its own coroutine. The shared optional stays empty until its handler
    // stores the result, which the loop below polls for.
    auto accept_done = std::make_shared<std::optional<DirectResult>>();
    asio::co_spawn(ex, direct_accept(sharer.ep, sharer.config, viewer_peer(viewer_ep), token),
                   [accept_done](std::exception_ptr, DirectResult r) { *accept_done = r; });
    auto dialed = co_await within(direct_dial(viewer_ep, peer), 10s);
    CO_ASSERT_TRUE(dialed && *dialed);
    // Waits up to 500 × 10 ms = 5 s for the accept to finish.
    for (int i = 0; i < 500 && !*accept_done; ++i) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // The outer optional says the accept finished, and the inner result says it succeeded.
    CO_ASSERT_TRUE(*accept_done && **accept_done);
    (**dialed)->close(0, "bye");
    (***accept_done)->close(0, "bye");
  }());
}

TEST(ProbeLocalAddress, NeverLoopbackAndKeepsTheEndpointPort) {
  Loop loop;
  auto ep = bind(loop, "127.0.0.1");
  // Every address returned must be routable and carry the endpoint's own port.
  for (const auto& a : probe_local_address(ep)) {
    EXPECT_FALSE(a.address().is_loopback());
    EXPECT_FALSE(a.address().is_unspecified());
    EXPECT_EQ(a.port(), ep.local_endpoint().port());
  }
  // A default-constructed endpoint, with no socket, yields no addresses.
  EXPECT_TRUE(probe_local_address(quic::Endpoint{}).empty());
}

TEST(DirectConnection, WrongTokensAreClosedThenTheViewerConnectsAndBothLoopsRun) {
  Loop loop;
  Sharer sharer(loop);
  auto viewer_ep = bind(loop, "127.0.0.1");
  auto rogue_ep = bind(loop, "127.0.0.1");
  const Token token = token_of(40);

  loop.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto accepted = asio::co_spawn(ex, direct_accept(sharer.ep, sharer.config, viewer_peer(viewer_ep), token),
                                   asio::use_awaitable);
    // Spawned eagerly so the accept loop runs while the wrong tokens arrive.
    auto accept_done = std::make_shared<std::optional<DirectResult>>();
    asio::co_spawn(ex, std::move(accepted), [accept_done](std::exception_ptr, DirectResult r) { *accept_done = r; });

    // Three near misses: one byte short, one extra zero byte, and the first bit flipped. Each must
    // be closed with reason "token", and the accept must keep waiting for the real viewer.
    std::vector<std::uint8_t> short_token(token.begin(), token.end() - 1);
    std::vector<std::uint8_t> long_token(token.begin(), token.end());
    long_token.push_back(0);
    std::vector<std::uint8_t> other_token(token.begin(), token.end());
    other_token[0] ^= 1;
    EXPECT_EQ(co_await present(rogue_ep, sharer, short_token), "token");
    EXPECT_EQ(co_await present(rogue_ep, sharer, long_token), "token");
    EXPECT_EQ(co_await present(rogue_ep, sharer, other_token), "token");

    auto dialed = co_await within(direct_dial(viewer_ep, sharer.peer_for_viewer(token)), 10s);
    CO_ASSERT_TRUE(dialed && *dialed);
    auto viewer_conn = **dialed;
    for (int i = 0; i < 500 && !*accept_done; ++i) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(*accept_done && **accept_done);
    auto sharer_conn = ***accept_done;

    // The sharer side: an own share of three layers in the hub, the viewer's requests applied.
    auto sharer_hub = std::make_shared<screen::ScreenHub>();
    auto own = std::make_shared<screen::ScreenState>();
    // The sharer's own share has three layers, which bounds the layer a viewer can ask for.
    sharer_hub->own_share = std::pair{own, std::uint8_t{3}};
    sharer_hub->set_connection(sharer_conn);
    auto served = std::make_shared<bool>(false);
    // The flag turns true when the serve loop ends, checked after the watch is dropped.
    asio::co_spawn(ex, direct_share_serve(sharer_hub, sharer_conn), [served](std::exception_ptr) { *served = true; });

    // The viewer side: datagrams to the voice path, frame streams to the watch queue.
    auto viewer_hub = std::make_shared<screen::ScreenHub>();
    // A queue of capacity 4 stands in for a watcher of share 77. Its receiving end is checked both
    // for frames and for being closed.
    auto [frames_tx, frames_rx] = notify::bounded_queue<std::vector<std::uint8_t>>(4);
    viewer_hub->watchers[77] = std::move(frames_tx);
    auto datagrams = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    auto received = std::make_shared<bool>(false);
    asio::co_spawn(ex,
                   direct_receive_loop(viewer_hub, viewer_conn,
                                       [datagrams](std::span<const std::uint8_t> d) {
                                         datagrams->emplace_back(d.begin(), d.end());
                                       }),
                   [received](std::exception_ptr) { *received = true; });

    own->keyframe_requested = false;
    const std::uint8_t ignored1[] = {0xD0, 0x00};
    const std::uint8_t ignored2[] = {0xD1};
    viewer_conn->send_datagram(ignored1);
    viewer_conn->send_datagram(ignored2);
    // Layer 9 is beyond the three layers, and the sharer is expected to record layer 2, the
    // highest one.
    send_direct_layer_request(*viewer_conn, 9);
    // Polls a condition every 10 ms for up to about 3 s, then checks it once more.
    auto wait_for = [&](auto cond) -> awaitable<bool> {
      for (int i = 0; i < 300; ++i) {
        if (cond()) co_return true;
        asio::steady_timer t(ex, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return cond();
    };
    EXPECT_TRUE(co_await wait_for([&] {
      std::lock_guard lock(sharer_hub->mu);
      return sharer_hub->direct_layer == 2;
    }));
    EXPECT_EQ(own->layer_mask.load(), 1 | 4);  // no server mask yet: 1, plus the viewer's layer 2
    EXPECT_TRUE(own->keyframe_requested.load());
    own->keyframe_requested = false;
    send_direct_keyframe_request(*viewer_conn);
    EXPECT_TRUE(co_await wait_for([&] { return own->keyframe_requested.load(); }));

    // Sharer to viewer: a datagram and three streams, of which only the frame for share 77 counts.
    const std::uint8_t voice[] = {1, 0, 0, 0, 5, 0, 1, 0, 0, 0, 0, 0xAA};
    sharer_conn->send_datagram(voice);
    auto send_stream = [&](std::vector<std::uint8_t> bytes) -> awaitable<void> {
      auto s = co_await sharer_conn->open_uni();
      if (!s) co_return;
      co_await s->write_all(bytes);
      (void)s->finish();
    };
    std::vector<std::uint8_t> frame{1, 0, 0, 0, 77, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // too_short is one byte shorter than the frame and wrong_kind differs only in its first byte.
    // Neither may reach the queue.
    std::vector<std::uint8_t> too_short(frame.begin(), frame.end() - 1);
    std::vector<std::uint8_t> wrong_kind = frame;
    wrong_kind[0] = 2;
    co_await send_stream(too_short);
    co_await send_stream(wrong_kind);
    co_await send_stream(frame);
    EXPECT_TRUE(co_await wait_for([&] { return !datagrams->empty(); }));
    EXPECT_EQ(datagrams->front(), std::vector<std::uint8_t>(std::begin(voice), std::end(voice)));
    std::optional<std::vector<std::uint8_t>> got;
    EXPECT_TRUE(co_await wait_for([&] { return (got = frames_rx.try_recv()).has_value(); }));
    EXPECT_EQ(got, frame);
    // Exactly one frame arrived, so both malformed streams were dropped.
    EXPECT_EQ(frames_rx.try_recv(), std::nullopt);

    // Dropping the watch closes its direct connection with "bye"; both loops end.
    auto watch = std::make_unique<screen::ScreenWatch>();
    watch->hub = viewer_hub;
    watch->state = std::make_shared<screen::ScreenState>();
    watch->hub_key = 77;
    watch->direct = viewer_conn;
    // Destroying the watch with hub_key 77 and a direct connection is what closes the queue and
    // the connection. The checks below see the queue closed, both loops finished, and close code 0
    // with reason "bye".
    watch.reset();
    EXPECT_TRUE(frames_rx.closed());
    EXPECT_TRUE(co_await wait_for([&] { return *served && *received; }));
    auto why = sharer_conn->close_error();
    CO_ASSERT_TRUE(why);
    EXPECT_EQ(why->code, 0u);
    EXPECT_EQ(why->reason, "bye");
  }(), 40s);
}
