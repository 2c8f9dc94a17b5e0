// Loopback QUIC between our client and our server endpoint.
#include <sodium.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <malloc.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include "loop.hpp"
#include "pilsar/quic/blocking.hpp"
#include "pilsar/quic/endpoint.hpp"
#include "pilsar/quic/frame.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime, which keeps its own heap; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace pilsar::quic::test {
namespace {

using asio::awaitable;
using asio::ip::udp;

// Byte i is (i * 31 + seed) truncated to 8 bits, e.g. i = 9 and seed 7 give 286, stored as 30;
// since 31 is odd the values run through all 256 bytes before repeating, and different seeds make
// the payloads of different streams or clients distinguishable.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// Server side of the tests: an endpoint on an OS-chosen port of the given address, serving QUIC
// with a fresh self-signed certificate whose fingerprint clients can pin.
struct Server {
  Server(Loop& loop, const std::string& address, const ServerTlsOptions& tls = {})
      : cert(self_signed_certificate()), fp(Fingerprint::of_der(cert.certificate_der)) {
    // Port 0 lets the OS pick a free port, so tests never collide; addr() reports the port
    // actually bound.
    ep = Endpoint::bind(loop.ex(), udp::endpoint(asio::ip::make_address(address), 0)).value();
    ep.set_server_config(
        quic_server_endpoint(cert.certificate_der, cert.private_key_der, tls).value());
  }
  udp::endpoint addr() const { return ep.local_endpoint(); }

  // cert must stay declared before fp, because members initialise in declaration order and fp is
  // computed from cert in the initialiser list.
  SelfSignedCertificate cert;
  Fingerprint fp;
  Endpoint ep;
};

struct Client {
  // A pin of std::nullopt builds a client config that checks no fingerprint, which
  // WithoutPinAnyCertificateIsAccepted relies on.
  Client(Loop& loop, const udp::endpoint& server, std::optional<Fingerprint> pin) {
    // The endpoint is bound with the server's address in view; the Loopback test checks that the
    // local address family matches the server's.
    ep = Endpoint::bind_for(loop.ex(), server).value();
    ep.set_default_client_config(quic_client_config(pin));
    conn = ep.connect(server, "localhost").value();
  }
  Endpoint ep;
  std::shared_ptr<Connection> conn;
};

// Client and server connection, handshake done.
awaitable<std::pair<Client, std::shared_ptr<Connection>>> connect_pair(Loop& loop, Server& srv) {
  // Uses EXPECT rather than CO_ASSERT because CO_ASSERT's bare co_return cannot compile in a
  // coroutine that returns a value; on failure the server connection is null and each caller
  // checks it.
  Client c(loop, srv.addr(), srv.fp);
  auto hs = co_await within(c.conn->handshake(), 5s);
  // The error text is read only when the handshake finished with an error; an empty optional means
  // the 5 s limit passed.
  EXPECT_TRUE(hs && *hs) << (hs && !*hs ? hs->error().text : "timed out");
  auto accepted = co_await within(srv.ep.accept(), 5s);
  EXPECT_TRUE(accepted && *accepted);
  // accepted unwraps twice: the timeout optional, then the accept result holding the connection
  // pointer.
  co_return std::pair{std::move(c), accepted && *accepted ? **accepted : nullptr};
}

// Each Loopback test runs once per address family listed at the instantiation below.
class Loopback : public ::testing::TestWithParam<std::string> {};

TEST_P(Loopback, PinnedSessionCarriesFramesDatagramsAndCloses) {
  Loop loop;
  Server srv(loop, GetParam());
  loop.run([&]() -> awaitable<void> {
    auto [client, sconn] = co_await connect_pair(loop, srv);
    auto& conn = client.conn;
    CO_ASSERT_TRUE(sconn);
    CO_ASSERT_TRUE(conn->peer_certificate());
    EXPECT_EQ(Fingerprint::of_der(*conn->peer_certificate()), srv.fp);
    EXPECT_EQ(client.ep.local_endpoint().address().is_v6(), srv.addr().address().is_v6());

    // The server opens the control stream; a 1 MiB frame crosses both ways.
    auto ss = (co_await sconn->open_bidi()).value();
    // A payload of exactly MAX_FRAME_LEN bytes puts the frame at the format's limit, not over it,
    // so both directions must accept it.
    const Bytes big = pattern(protocol::MAX_FRAME_LEN, 7);
    const Bytes framed = protocol::frame_payload(big).value();
    // The server writes before the client calls accept_bidi; in QUIC the peer learns of a stream
    // only when data for it arrives.
    EXPECT_TRUE(co_await write_framed(ss, framed));
    auto cs = co_await within(conn->accept_bidi(), 5s);
    CO_ASSERT_TRUE(cs && *cs);
    auto got = co_await within(read_frame_payload(**cs), 5s);
    CO_ASSERT_TRUE(got && *got && **got);
    // The three dereferences unwrap the timeout optional, the read result and the payload value
    // checked on the line before.
    EXPECT_EQ(***got, big);
    EXPECT_TRUE(co_await write_framed(**cs, framed));
    auto back = co_await within(read_frame_payload(ss), 5s);
    CO_ASSERT_TRUE(back && *back && **back);
    EXPECT_EQ(***back, big);

    // Both sizes are under the connection's datagram limit, which
    // DatagramsFromAnotherThreadWhileClosing requires to exceed 1011.
    for (std::size_t size : {11u, 1011u}) {
      const Bytes d = pattern(size, 3);
      EXPECT_TRUE(conn->send_datagram(d));
      auto at_server = co_await within(sconn->read_datagram(), 5s);
      CO_ASSERT_TRUE(at_server && *at_server);
      EXPECT_EQ(**at_server, d);
      EXPECT_TRUE(sconn->send_datagram(d));
      auto at_client = co_await within(conn->read_datagram(), 5s);
      CO_ASSERT_TRUE(at_client && *at_client);
      EXPECT_EQ(**at_client, d);
    }

    conn->close(0, "bye");
    conn->close(7, "again");  // does nothing
    // The first close wins: the second leaves the kind, code 0 and reason untouched, as the
    // server's view below confirms.
    EXPECT_EQ(conn->close_error()->kind, ErrorKind::LocallyClosed);
    EXPECT_FALSE(conn->send_datagram(pattern(11, 0)));
    // The server learns of the close as an error on its pending datagram read, carrying the code
    // and reason of the first close call.
    auto end = co_await within(sconn->read_datagram(), 5s);
    CO_ASSERT_TRUE(end && !*end);
    EXPECT_EQ(end->error().kind, ErrorKind::ApplicationClosed);
    EXPECT_EQ(end->error().code, 0u);
    EXPECT_EQ(end->error().reason, "bye");
    // The stream reports the connection's end, not a clean end.
    std::array<std::uint8_t, 4> buf;
    auto r = co_await ss.read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ApplicationClosed);
    // Waits until the client endpoint has no connections left, with 3 s allowed for the close to
    // drain.
    EXPECT_TRUE(co_await within(client.ep.wait_idle(), 3s));
  }());
}

INSTANTIATE_TEST_SUITE_P(Families, Loopback, ::testing::Values("127.0.0.1", "::1"));

TEST(Quic, PinMismatchFailsBeforeAnyStream) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  // Flipping the lowest bit of the first byte yields a pin one bit away from the real fingerprint.
  Fingerprint other = srv.fp;
  other.bytes[0] ^= 1;
  loop.run([&]() -> awaitable<void> {
    Client c(loop, srv.addr(), other);
    auto hs = co_await within(c.conn->handshake(), 5s);
    CO_ASSERT_TRUE(hs && !*hs);
    // Searching the error text for the verification failure name keeps a timeout or an unrelated
    // transport error from passing.
    EXPECT_NE(hs->error().text.find("ApplicationVerificationFailure"), std::string::npos)
        << hs->error().text;
    auto opened = co_await c.conn->open_bidi();
    EXPECT_FALSE(opened);
    // The template within returns an empty optional only on timeout, so an accept that finished,
    // even with an error, fails this check.
    EXPECT_FALSE(co_await within(srv.ep.accept(), 300ms));  // nothing reached the server side
  }());
}

TEST(Quic, WithoutPinAnyCertificateIsAccepted) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  loop.run([&]() -> awaitable<void> {
    Client c(loop, srv.addr(), std::nullopt);
    auto hs = co_await within(c.conn->handshake(), 5s);
    CO_ASSERT_TRUE(hs && *hs);
    EXPECT_EQ(Fingerprint::of_der(*c.conn->peer_certificate()), srv.fp);
  }());
}

// name labels each instantiated test; tls is handed to the server so that the handshake cannot
// complete.
struct HandshakeFailure {
  const char* name;
  ServerTlsOptions tls;
};

class FailingServer : public ::testing::TestWithParam<HandshakeFailure> {};

TEST_P(FailingServer, HandshakeFails) {
  Loop loop;
  Server srv(loop, "127.0.0.1", GetParam().tls);
  loop.run([&]() -> awaitable<void> {
    Client c(loop, srv.addr(), srv.fp);
    auto hs = co_await within(c.conn->handshake(), 5s);
    CO_ASSERT_TRUE(hs);
    CO_ASSERT_FALSE(*hs);
    // All three server variants must end the handshake with a Transport error, not a timeout,
    // which CO_ASSERT_TRUE(hs) already rules out.
    EXPECT_EQ(hs->error().kind, ErrorKind::Transport) << hs->error().text;
    EXPECT_FALSE(co_await within(srv.ep.accept(), 200ms));
  }());
}

// The three variants offer a different ALPN, no ALPN, and TLS 1.2 only; the lambda turns each name
// into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Servers, FailingServer,
    ::testing::Values(HandshakeFailure{"other_alpn", {.alpn = "other/1"}},
                      HandshakeFailure{"no_alpn", {.alpn = ""}},
                      HandshakeFailure{"tls12_only", {.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Quic, StreamsEndCleanlyOrByReset) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  loop.run([&]() -> awaitable<void> {
    auto [client, sconn] = co_await connect_pair(loop, srv);
    CO_ASSERT_TRUE(sconn);
    auto& conn = client.conn;

    // A uni stream read to its end, within and over the limit.
    for (auto [len, limit, ok] : {std::tuple{16u, 16u, true}, std::tuple{17u, 16u, false}}) {
      // Two rounds on fresh uni streams: 16 bytes read with a 16-byte limit succeed, and 17 bytes
      // with the same limit give TooLong.
      auto us = (co_await conn->open_uni()).value();
      EXPECT_TRUE(co_await us.write_all(pattern(len, 1)));
      EXPECT_TRUE(us.finish());
      EXPECT_FALSE(us.finish());  // already finished
      auto in = co_await within(sconn->accept_uni(), 5s);
      CO_ASSERT_TRUE(in && *in);
      // The limit bounds the total bytes read before the stream's end; reaching it exactly is
      // allowed, going one byte past is not.
      auto all = co_await within((*in)->read_to_end(limit), 5s);
      CO_ASSERT_TRUE(all);
      if (ok) {
        CO_ASSERT_TRUE(*all);
        EXPECT_EQ(**all, pattern(len, 1));
      } else {
        CO_ASSERT_FALSE(*all);
        EXPECT_EQ(all->error().kind, ErrorKind::TooLong);
      }
    }

    // A client-opened bidi stream: reply, then a reset told apart from a clean end.
    auto bs = (co_await conn->open_bidi()).value();
    EXPECT_TRUE(co_await bs.write_all(pattern(5, 2)));
    auto peer = co_await within(sconn->accept_bidi(), 5s);
    CO_ASSERT_TRUE(peer && *peer);
    std::array<std::uint8_t, 5> five;
    // Reading the five bytes first guarantees the client's write was delivered before the reset
    // that follows.
    EXPECT_TRUE(co_await (*peer)->read_exact(five));
    (*peer)->reset(9);
    std::array<std::uint8_t, 8> buf;
    // The client's read reports StreamReset with the server's code 9, distinct from a clean end.
    auto r = co_await within(bs.read_some(buf), 5s);
    CO_ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind, ErrorKind::StreamReset);
    EXPECT_EQ(r->error().code, 9u);

    // A stream that ends inside read_exact.
    auto bs2 = (co_await conn->open_bidi()).value();
    // One byte makes the stream visible to the server's accept_bidi.
    EXPECT_TRUE(co_await bs2.write_all(pattern(1, 0)));
    auto peer2 = co_await within(sconn->accept_bidi(), 5s);
    CO_ASSERT_TRUE(peer2 && *peer2);
    EXPECT_TRUE(co_await (*peer2)->write_all(pattern(3, 0)));
    EXPECT_TRUE((*peer2)->finish());
    // The 8-byte read_exact receives only the peer's 3 bytes before its finish, so it fails with
    // FinishedEarly rather than returning a short count.
    auto short_read = co_await within(bs2.read_exact(buf), 5s);
    CO_ASSERT_TRUE(short_read && !*short_read);
    EXPECT_EQ(short_read->error().kind, ErrorKind::FinishedEarly);
  }());
}

TEST(Quic, StopSendingAndFrameErrors) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  loop.run([&]() -> awaitable<void> {
    auto [client, sconn] = co_await connect_pair(loop, srv);
    CO_ASSERT_TRUE(sconn);
    auto& conn = client.conn;

    // The reader stops the stream: the writer learns it with the code.
    auto out = (co_await conn->open_bidi()).value();
    // Data must reach the server before accept_bidi can see the stream and the server can stop it.
    EXPECT_TRUE(co_await out.write_all(pattern(10, 0)));
    auto in = co_await within(sconn->accept_bidi(), 5s);
    CO_ASSERT_TRUE(in && *in);
    (*in)->stop_sending(5);
    // The loop below runs only if a default-constructed Result<void> tests as success.
    Result<void> w;
    // Up to 100 writes of 1000 bytes with 5 ms pauses give the STOP_SENDING frame time to arrive;
    // the loop ends at the first failed write.
    for (int i = 0; i < 100 && w; ++i) {
      w = co_await out.write_all(pattern(1000, 0));
      co_await asio::steady_timer(loop.ex(), 5ms).async_wait(asio::use_awaitable);
    }
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ErrorKind::StreamStopped);

    // Frame reader: a length over the limit, and an end inside the payload.
    struct Case {
      Bytes bytes;
      protocol::ProtocolError::Kind kind;
    };
    // Each case is written raw to its own uni stream and finished, so the frame reader sees
    // exactly these bytes and then the stream's end.
    const Case cases[] = {
        {{0x00, 0x10, 0x00, 0x01}, protocol::ProtocolError::FrameTooLarge},
        {{0x00, 0x00, 0x00, 0x05, 1, 2}, protocol::ProtocolError::Io},
    };
    for (const auto& c : cases) {
      auto uni = (co_await conn->open_uni()).value();
      EXPECT_TRUE(co_await uni.write_all(c.bytes));
      EXPECT_TRUE(uni.finish());
      auto peer = co_await within(sconn->accept_uni(), 5s);
      CO_ASSERT_TRUE(peer && *peer);
      // read_frame_payload must fail with the case's protocol error kind; fmt_display() prints the
      // error if the kind differs.
      auto f = co_await within(read_frame_payload(**peer), 5s);
      CO_ASSERT_TRUE(f && !*f);
      EXPECT_EQ(f->error().kind, c.kind) << f->error().fmt_display();
    }
  }());
}

TEST(Quic, PeerStreamLimitsRefillAsStreamsClose) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  loop.run([&]() -> awaitable<void> {
    auto [client, sconn] = co_await connect_pair(loop, srv);
    CO_ASSERT_TRUE(sconn);
    // The client lets the server have 32 unidirectional streams open at once;
    // finished and read ones make room for more.
    for (int i = 0; i < 80; ++i) {
      // 80 streams exceed the 32 the client allows at once, so credit must be returned twice over;
      // a 2 s limit turns a missing refill into a failure.
      auto s = co_await within(sconn->open_uni(), 2s);
      // Names the failing stream index before the assert below ends the coroutine.
      if (!s || !*s) ADD_FAILURE() << "stream " << i;
      CO_ASSERT_TRUE(s && *s);
      EXPECT_TRUE(co_await (*s)->write_all(pattern(14, static_cast<std::uint8_t>(i))));
      EXPECT_TRUE((*s)->finish());
      auto in = co_await within(client.conn->accept_uni(), 5s);
      CO_ASSERT_TRUE(in && *in);
      // The limit is far above the 14 bytes written, so only the stream's end stops the read.
      auto all = co_await within((*in)->read_to_end(2097166), 5s);
      CO_ASSERT_TRUE(all && *all);
      EXPECT_EQ(**all, pattern(14, static_cast<std::uint8_t>(i)));
    }
    // One bidirectional stream at a time: a second waits until the first ends.
    auto first = (co_await sconn->open_bidi()).value();
    // One byte makes the first stream visible to the client.
    EXPECT_TRUE(co_await first.write_all(pattern(1, 0)));
    // The second open must not finish within 300 ms; within then cancels the pending open.
    auto second = co_await within(sconn->open_bidi(), 300ms);
    EXPECT_FALSE(second);
    {
      // The first stream ends only once both directions are finished and read to their ends, which
      // frees the bidirectional credit for the third open.
      auto in = (co_await within(client.conn->accept_bidi(), 5s)).value().value();
      EXPECT_TRUE(first.finish());
      EXPECT_TRUE(co_await in.read_to_end(10));
      EXPECT_TRUE(in.finish());
      EXPECT_TRUE(co_await first.read_to_end(10));
    }
    // Five seconds lets the freed credit reach the server.
    auto third = co_await within(sconn->open_bidi(), 5s);
    EXPECT_TRUE(third && *third);

    // A direct host lets its peer have 4 bidirectional and 16 unidirectional streams open.
    struct Limit {
      bool bidi;
      int allowed;
    };
    for (const auto limit : {Limit{true, 4}, Limit{false, 16}}) {
      // Chooses the kind of stream to open, so the same loop checks both limits.
      auto opening = [&] { return limit.bidi ? client.conn->open_bidi() : client.conn->open_uni(); };
      // Holding the opened streams until the round ends keeps them all open while the next one is
      // attempted.
      std::vector<Stream> open;
      for (int i = 0; i < limit.allowed; ++i) {
        auto s = co_await within(opening(), 2s);
        EXPECT_TRUE(s && *s) << i;
        if (s && *s) open.push_back(**s);
      }
      // One stream over the allowance must still be waiting after 300 ms.
      auto over = co_await within(opening(), 300ms);
      EXPECT_FALSE(over) << (limit.bidi ? "bidi" : "uni");
    }
  }());
}

TEST(Quic, OneEndpointServesAndDials) {
  Loop loop;
  Server a(loop, "127.0.0.1"), b(loop, "127.0.0.1");
  loop.run([&]() -> awaitable<void> {
    // Each endpoint accepts and dials on its one socket, as a direct host does.
    a.ep.set_default_client_config(quic_client_config(b.fp));
    b.ep.set_default_client_config(quic_client_config(a.fp));
    auto ab = a.ep.connect(b.addr(), "pilsar").value();
    auto ba = b.ep.connect(a.addr(), "pilsar").value();
    // The two handshakes proceed concurrently on the io_context even though they are awaited one
    // after the other.
    auto h1 = co_await within(ab->handshake(), 5s);
    auto h2 = co_await within(ba->handshake(), 5s);
    EXPECT_TRUE(h1 && *h1);
    EXPECT_TRUE(h2 && *h2);
    // Each endpoint accepts the connection the other dialed, over the same socket it dials from.
    auto at_a = co_await within(a.ep.accept(), 5s);
    auto at_b = co_await within(b.ep.accept(), 5s);
    CO_ASSERT_TRUE(at_a && *at_a && at_b && *at_b);
    // Dropping every handle of a connection closes it with code 0.
    ab.reset();
    auto end = co_await within((**at_b)->read_datagram(), 5s);
    CO_ASSERT_TRUE(end && !*end);
    EXPECT_EQ(end->error().kind, ErrorKind::ApplicationClosed);
    EXPECT_EQ(end->error().code, 0u);
    // Closing an endpoint ends its connections and its accepting.
    a.ep.close(0, "bye");
    // ba is b's connection to a, so a's close reaches it with the reason given.
    auto gone = co_await within(ba->read_datagram(), 5s);
    CO_ASSERT_TRUE(gone && !*gone);
    EXPECT_EQ(gone->error().reason, "bye");
    // Accept on a closed endpoint fails at once with EndpointStopping instead of waiting.
    auto no_more = co_await within(a.ep.accept(), 1s);
    CO_ASSERT_TRUE(no_more && !*no_more);
    EXPECT_EQ(no_more->error().kind, ErrorKind::EndpointStopping);
    EXPECT_TRUE(co_await within(a.ep.wait_idle(), 3s));
  }());
}

TEST(Quic, TwoClientsOnOneServerDoNotInterfere) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  // The server echoes every frame on a stream it opens, per connection.
  auto serve = [](std::shared_ptr<Connection> c) -> awaitable<void> {
    // The server opens the stream, so each client must accept it.
    auto s = co_await c->open_bidi();
    if (!s) co_return;
    // A one-byte hello frame makes the stream visible to the client before any echo is requested.
    const Bytes hello = protocol::frame_payload(Bytes(1, 0)).value();
    (void)co_await write_framed(*s, hello);
    for (;;) {
      // The echo loop ends on a read error or the stream's end, and after a failed write.
      auto f = co_await read_frame_payload(*s);
      if (!f || !*f) co_return;
      if (!co_await write_framed(*s, protocol::frame_payload(**f).value())) co_return;
    }
  };
  loop.run([&]() -> awaitable<void> {
    Client a(loop, srv.addr(), srv.fp), b(loop, srv.addr(), srv.fp);
    // Both clients connect concurrently; each accepted connection gets its own detached echo
    // coroutine.
    for (int i = 0; i < 2; ++i) {
      auto c = co_await within(srv.ep.accept(), 5s);
      CO_ASSERT_TRUE(c && *c);
      asio::co_spawn(loop.ex(), serve(**c), asio::detached);
    }
    // Reads the hello, then sends 20 frames of growing size and requires each echo to match
    // exactly; distinct seeds make crossed echoes between the two clients show as mismatches.
    auto talk = [](std::shared_ptr<Connection> conn, std::uint8_t seed) -> awaitable<bool> {
      auto s = co_await conn->accept_bidi();
      if (!s || !co_await read_frame_payload(*s)) co_return false;
      for (int i = 0; i < 20; ++i) {
        // Sizes run from 1000 bytes at i = 0 up to 1950 at i = 19.
        const Bytes msg = pattern(1000 + i * 50, seed);
        if (!co_await write_framed(*s, protocol::frame_payload(msg).value())) co_return false;
        auto echo = co_await read_frame_payload(*s);
        if (!echo || !*echo || **echo != msg) co_return false;
      }
      co_return true;
    };
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both talks concurrently and yields a tuple of their results, under one
    // 10 s limit.
    auto both = co_await within(talk(a.conn, 1) && talk(b.conn, 2), 10s);
    CO_ASSERT_TRUE(both);
    EXPECT_TRUE(std::get<0>(*both));
    EXPECT_TRUE(std::get<1>(*both));
  }());
}

TEST(Quic, DatagramsFromAnotherThreadWhileClosing) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  loop.run([&]() -> awaitable<void> {
    auto [client, sconn] = co_await connect_pair(loop, srv);
    CO_ASSERT_TRUE(sconn);
    // The largest payload that fits in one datagram on this connection.
    const std::size_t max = client.conn->max_datagram_size();
    EXPECT_GT(max, 1011u);
    EXPECT_FALSE(client.conn->send_datagram(pattern(max + 1, 0)));  // never fragmented
    // An empty datagram is refused as well.
    EXPECT_FALSE(client.conn->send_datagram({}));
    // An encoder-like thread keeps sending while the connection goes away.
    std::atomic<int> sent{0};
    // The thread holds its own shared_ptr copy, so the connection outlives the close while it
    // still sends.
    std::thread encoder([conn = client.conn, &sent] {
      const Bytes packet = pattern(160, 9);
      for (int i = 0; i < 3000; ++i) {
        // Only successful sends are counted; after the close, sends return false.
        if (conn->send_datagram(packet)) ++sent;
        if (i % 100 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    auto first = co_await within(sconn->read_datagram(), 5s);
    EXPECT_TRUE(first && *first);
    client.conn->close(0, "bye");
    auto end = co_await within(sconn->read_datagram(), 5s);
    // Drains up to 5000 more datagrams, more than the 3000 the thread can send, until the read
    // fails with the close or times out.
    for (int i = 0; i < 5000 && end && *end; ++i) end = co_await within(sconn->read_datagram(), 5s);
    // Joined before any assertion, because a CO_ASSERT's co_return would otherwise destroy a
    // joinable std::thread, which calls std::terminate.
    encoder.join();
    CO_ASSERT_TRUE(end && !*end);
    EXPECT_EQ(end->error().reason, "bye");
    // At least one datagram must have gone out before the close.
    EXPECT_GT(sent.load(), 0);
  }());
}

TEST(Quic, GarbagePacketsAreIgnored) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  // The raw socket has its own io_context that is never run and is used only through blocking
  // calls.
  asio::io_context raw_io;
  udp::socket raw(raw_io, udp::endpoint(udp::v4(), 0));
  Bytes junk(1200);
  for (int i = 0; i < 50; ++i) {
    randombytes_buf(junk.data(), junk.size());
    // Sizes run from 1 to 1200, e.g. i = 13 gives 1 + 1261 % 1200 = 62 bytes.
    junk.resize(1 + (i * 97) % 1200);
    if (i % 2) junk[0] |= 0xc0;  // looks like a long header
    raw.send_to(asio::buffer(junk), srv.addr());
    // Restores the full size so the next randombytes_buf fills all 1200 bytes.
    junk.resize(1200);
  }
  // A first flight in an unknown version gets a Version Negotiation listing v1.
  Bytes other(1200, 0);
  // The header is copied over the start of a 1200-byte zero buffer, so the datagram has the
  // minimum size QUIC requires of a client's first flight.
  const Bytes head = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  std::copy(head.begin(), head.end(), other.begin());
  raw.send_to(asio::buffer(other), srv.addr());
  Bytes vn(2048);
  std::size_t got = 0;
  // Polls for up to 100 × 10 ms, about 1 s, since the socket's io_context never runs.
  for (int i = 0; i < 100 && got == 0; ++i) {
    if (raw.available() > 0) got = raw.receive(asio::buffer(vn));
    else std::this_thread::sleep_for(10ms);
  }
  // More than 5 bytes are needed for both checks below to read inside the reply.
  ASSERT_GT(got, 5u);
  EXPECT_EQ(Bytes(vn.begin() + 1, vn.begin() + 5), Bytes(4, 0));  // version 0 marks negotiation
  // The last four bytes of the reply are the final version it lists.
  EXPECT_EQ(Bytes(vn.begin() + got - 4, vn.begin() + got), (Bytes{0, 0, 0, 1}));

  // Runs only after the junk, showing the server still completes normal handshakes.
  loop.run([&]() -> awaitable<void> {
    auto [client, sconn] = co_await connect_pair(loop, srv);
    CO_ASSERT_TRUE(sconn);
    // Junk aimed at the client's own port while it is connected.
    for (int i = 0; i < 20; ++i) {
      randombytes_buf(junk.data(), 200);
      // 200 random bytes per packet go to the port the client's connection uses.
      raw.send_to(asio::buffer(junk.data(), 200), client.ep.local_endpoint());
    }
    // The datagram must still reach the server after the junk hit the client.
    EXPECT_TRUE(client.conn->send_datagram(pattern(11, 1)));
    auto d = co_await within(sconn->read_datagram(), 5s);
    CO_ASSERT_TRUE(d && *d);
  }());
}

TEST(Quic, ConnectRefusals) {
  Loop loop;
  struct Case {
    udp::endpoint to;
    std::string name;
    bool config;
    std::string text;
  };
  // Nothing listens at 7700; every case must be refused synchronously by connect, without sending
  // anything.
  const udp::endpoint ok(asio::ip::make_address("127.0.0.1"), 7700);
  const Case cases[] = {
      {ok, "localhost", false, "no default client config"},
      {udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), "localhost", true,
       "invalid remote address: 127.0.0.1:0"},
      {udp::endpoint(asio::ip::make_address("::1"), 7700), "localhost", true,
       "invalid remote address: [::1]:7700"},
      {ok, "", true, "invalid server name: "},
      {ok, "bad name", true, "invalid server name: bad name"},
  };
  // Bound to IPv4, which is why the IPv6 target is refused.
  auto ep = Endpoint::bind(loop.ex(), udp::endpoint(udp::v4(), 0)).value();
  for (const auto& c : cases) {
    // Each case sets or clears the default config itself, so the cases don't depend on their
    // order.
    ep.set_default_client_config(c.config ? quic_client_config(std::nullopt) : nullptr);
    auto r = ep.connect(c.to, c.name);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::Refused);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(Quic, BlockingStreamAdapter) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  // Declared outside the coroutines, so they outlive the first run and are shared with the later
  // ones.
  std::shared_ptr<Connection> sconn;
  std::optional<Client> client;
  Stream server_side;
  loop.run([&]() -> awaitable<void> {
    auto [c, s] = co_await connect_pair(loop, srv);
    client.emplace(std::move(c));
    sconn = s;
    CO_ASSERT_TRUE(sconn);
    server_side = (co_await sconn->open_bidi()).value();
    // The three bytes make the stream visible to the client's accept_bidi.
    EXPECT_TRUE(co_await server_side.write_all(pattern(3, 4)));
  }());
  ASSERT_TRUE(server_side);
  // From a plain thread, as the frame reader uses it.
  std::promise<Stream> accepted;
  // A second run accepts the stream; the promise carries it out of the coroutine to the plain
  // thread.
  loop.run([&]() -> awaitable<void> { accepted.set_value((co_await client->conn->accept_bidi()).value()); }());
  // BlockingStream's calls are made from the test thread and block until the stream operation on
  // the loop's executor completes.
  BlockingStream bs(accepted.get_future().get(), loop.ex());
  std::array<std::uint8_t, 8> buf;
  // Returns the 3 bytes already sent, fewer than the 8 the buffer holds.
  auto n = bs.read_some(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_TRUE(bs.write_all(pattern(2, 0)));
  EXPECT_TRUE(bs.finish());
  loop.run([&]() -> awaitable<void> {
    // The server reads exactly the 2 bytes and the finish, then resets its sending side with code
    // 3.
    auto all = co_await within(server_side.read_to_end(100), 5s);
    CO_ASSERT_TRUE(all && *all);
    EXPECT_EQ(**all, pattern(2, 0));
    server_side.reset(3);
  }());
  auto err = bs.read_some(buf);
  ASSERT_FALSE(err);
  // The blocking adapter reports errors as text, which must mention the reset.
  EXPECT_NE(err.error().find("reset"), std::string::npos);
}

// A UDP relay between client and server that can go silent, or move the
// client to another source port as a NAT rebinding does.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // The constructor is private, so make_shared cannot reach it and new is used; pumps capture
  // shared_from_this, which needs the shared_ptr to exist before they are spawned.
  static std::shared_ptr<Relay> start(asio::any_io_executor ex, udp::endpoint server) {
    std::shared_ptr<Relay> r(new Relay(asio::make_strand(ex), server));
    // Everything touching the sockets runs on the relay's strand.
    asio::co_spawn(r->strand_, r->pump(0, true), asio::detached);
    asio::co_spawn(r->strand_, r->pump(1, false, true), asio::detached);
    asio::co_spawn(r->strand_, r->pump(2, false), asio::detached);
    return r;
  }
  // Closing runs on the strand; it aborts the pending receives, and each pump then returns.
  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ec;
      for (auto& s : self->sockets_) s.close(ec);
    });
  }
  // Clients dial this address instead of the server's.
  udp::endpoint addr() const { return sockets_[0].local_endpoint(); }
  // Atomic because the test sets them from another thread while the pumps read them on the strand.
  std::atomic<bool> silent{false};
  std::atomic<bool> rebound{false};

 private:
  // Sockets 1 and 2 each get their own port, so the server sees a new source address once sending
  // moves to socket 2.
  Relay(asio::strand<asio::any_io_executor> strand, udp::endpoint server)
      : strand_(strand),
        sockets_{udp::socket(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                 udp::socket(strand, udp::endpoint(udp::v4(), 0)),
                 udp::socket(strand, udp::endpoint(udp::v4(), 0))},
        server_(server) {}

  // Socket 0 faces the client; 1 and 2 face the server (2 after the move).
  awaitable<void> pump(int index, bool towards_server, bool old_port = false) {
    // The copy keeps the relay alive while the pump is suspended.
    auto self = shared_from_this();
    auto& from = sockets_[index];
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      udp::endpoint sender;
      auto [ec, n] = co_await from.async_receive_from(
          asio::buffer(buf), sender, asio::experimental::as_tuple(asio::use_awaitable));
      // Operation aborted or a closed socket means stop() ran; the pump ends.
      if (ec == asio::error::operation_aborted || !from.is_open()) co_return;
      // Receive errors are skipped; silence drops every packet, and after the move replies
      // arriving at socket 1 are dropped.
      if (ec || silent || (old_port && rebound)) continue;  // the old mapping is gone
      asio::error_code ignored;
      if (towards_server) {
        // Each client packet refreshes the reply address, so replies follow the client.
        client_ = sender;
        // Sends from socket 2 after the move, which is what changes the server's view of the
        // client.
        sockets_[rebound ? 2 : 1].send_to(asio::buffer(buf.data(), n), server_, 0, ignored);
      } else {
        // Replies always leave from socket 0, the address the client dialed.
        sockets_[0].send_to(asio::buffer(buf.data(), n), client_, 0, ignored);
      }
    }
  }
  // The relay's own strand, on which every socket operation runs.
  asio::strand<asio::any_io_executor> strand_;
  std::array<udp::socket, 3> sockets_;
  udp::endpoint server_, client_;
};

TEST(Quic, ClientMovedToAnotherPortKeepsItsConnection) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  auto relay = Relay::start(loop.ex(), srv.addr());
  loop.run([&]() -> awaitable<void> {
    Client c(loop, relay->addr(), srv.fp);
    auto hs = co_await within(c.conn->handshake(), 5s);
    CO_ASSERT_TRUE(hs && *hs);
    auto sconn = (co_await within(srv.ep.accept(), 5s)).value().value();
    // The server's view of the client before the move is the relay's socket 1.
    const auto before = sconn->remote_endpoint();
    // From here on the client's packets reach the server from socket 2.
    relay->rebound = true;
    auto out = (co_await c.conn->open_bidi()).value();
    // 3000 bytes span several packets, all sent after the move.
    EXPECT_TRUE(co_await out.write_all(pattern(3000, 1)));
    EXPECT_TRUE(out.finish());
    auto in = co_await within(sconn->accept_bidi(), 5s);
    CO_ASSERT_TRUE(in && *in);
    auto all = co_await within((*in)->read_to_end(10000), 5s);
    CO_ASSERT_TRUE(all && *all);
    EXPECT_EQ(**all, pattern(3000, 1));
    // The answer reaches the client at its new address.
    EXPECT_TRUE(co_await (*in)->write_all(pattern(2000, 2)));
    EXPECT_TRUE((*in)->finish());
    auto back = co_await within(out.read_to_end(10000), 5s);
    CO_ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, pattern(2000, 2));
    // The server now sees the client at socket 2's port.
    EXPECT_NE(sconn->remote_endpoint(), before);
  }());
  // Called after the run, since the relay's sockets must stay open while the test talks through
  // them.
  relay->stop();
}

TEST(Quic, SilentPeerIsDroppedAfterIdleTimeout) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  auto relay = Relay::start(loop.ex(), srv.addr());
  loop.run([&]() -> awaitable<void> {
    Client c(loop, relay->addr(), srv.fp);
    auto hs = co_await within(c.conn->handshake(), 5s);
    CO_ASSERT_TRUE(hs && *hs);
    // From here the relay drops every packet in both directions.
    relay->silent = true;
    const auto start = std::chrono::steady_clock::now();
    // Nothing is ever sent, so the read ends only with the idle timeout, or with within's limit of
    // 12 s.
    auto r = co_await within(c.conn->read_datagram(), 12s);
    const auto waited = std::chrono::steady_clock::now() - start;
    CO_ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind, ErrorKind::TimedOut);
    // The wait must fall between 6 s and 11 s, which bounds the idle timeout from both sides.
    EXPECT_GT(waited, 6s);
    EXPECT_LT(waited, 11s);
  }(), 20s);
  relay->stop();
}

// Connections a server keeps between a client's first packet and accept().
constexpr std::size_t PENDING_LIMIT = 16;

// Suspends the coroutine without blocking a loop thread.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Quic, ServerKeepsFewConnectionsThatNobodyAccepts) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  loop.run([&]() -> awaitable<void> {
    // All 40 clients share one endpoint dialing the server.
    auto ep = Endpoint::bind_for(loop.ex(), srv.addr()).value();
    ep.set_default_client_config(quic_client_config(srv.fp));
    std::vector<std::shared_ptr<Connection>> conns;
    for (int i = 0; i < 40; ++i) conns.push_back(ep.connect(srv.addr(), "localhost").value());
    // Counts completed handshakes, waiting at most 1 ms on each of the 40, about 40 ms per count.
    auto finished = [&]() -> awaitable<std::size_t> {
      std::size_t n = 0;
      for (auto& c : conns) {
        auto hs = co_await within(c->handshake(), 1ms);
        if (hs && *hs) ++n;
      }
      co_return n;
    };
    // Nobody accepts, so the server answers no more clients once it holds the limit.
    for (int i = 0; i < 50 && co_await finished() < PENDING_LIMIT; ++i) co_await sleep_for(100ms);
    // Extra time for a 17th handshake to appear if the limit were not held.
    co_await sleep_for(300ms);
    // Exactly PENDING_LIMIT of the 40 complete while nobody accepts.
    EXPECT_EQ(co_await finished(), PENDING_LIMIT);
    // Accepting all 16 empties the server's pending set.
    for (std::size_t i = 0; i < PENDING_LIMIT; ++i) {
      auto a = co_await within(srv.ep.accept(), 1s);
      CO_ASSERT_TRUE(a && *a);
    }
    // Taken connections make room for new clients.
    Client late(loop, srv.addr(), srv.fp);
    // The late client must now complete its handshake.
    auto hs = co_await within(late.conn->handshake(), 5s);
    EXPECT_TRUE(hs && *hs);
  }(), 30s);
}

TEST(Quic, FloodOfInitialPacketsGetsFewHandshakes) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  asio::io_context raw_io;
  // The client endpoint dials this socket, which never answers, so each client produces only its
  // first flight.
  udp::socket trap(raw_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket raw(raw_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Destination id of a long-header packet, empty for anything else.
  auto dcid = [](const Bytes& b, std::size_t n) {
    // Byte 5 holds the id's length and the id follows at byte 6; a short datagram or a
    // short-header packet gives an empty id.
    if (n < 6 || !(b[0] & 0x80) || n < 6u + b[5]) return Bytes{};
    return Bytes(b.begin() + 6, b.begin() + 6 + b[5]);
  };
  // Polls a socket with 1 ms sleeps until the deadline or until the callback returns true.
  auto receive_for = [](udp::socket& s, std::chrono::milliseconds d, auto&& each) {
    Bytes buf(2048);
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (s.available() == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const auto n = s.receive(asio::buffer(buf));
      if (each(buf, n)) return;
    }
  };
  // First flights of many clients, caught before any server sees them, then
  // sent to the server from one socket that never answers.
  constexpr std::size_t FLOOD = 100;
  auto ep = Endpoint::bind_for(loop.ex(), trap.local_endpoint()).value();
  ep.set_default_client_config(quic_client_config(srv.fp));
  std::vector<std::shared_ptr<Connection>> clients;
  for (std::size_t i = 0; i < FLOOD; ++i)
    clients.push_back(ep.connect(trap.local_endpoint(), "localhost").value());
  std::map<Bytes, Bytes> initials;
  // Keyed by destination id, so retransmissions of one client's first flight count once; stops at
  // 100 distinct ids or after 5 s.
  receive_for(trap, 5000ms, [&](const Bytes& b, std::size_t n) {
    if (auto id = dcid(b, n); !id.empty()) initials.emplace(id, Bytes(b.begin(), b.begin() + n));
    return initials.size() == FLOOD;
  });
  ASSERT_EQ(initials.size(), FLOOD);
  // All 100 first flights reach the server from one source address.
  for (const auto& [id, packet] : initials) raw.send_to(asio::buffer(packet), srv.addr());
  // Each handshake the server keeps answers to its own client id.
  std::set<Bytes> answered;
  // Collects distinct destination ids of long-header replies for 1.5 s; the set folds
  // retransmissions.
  receive_for(raw, 1500ms, [&](const Bytes& b, std::size_t n) {
    if (auto id = dcid(b, n); !id.empty()) answered.insert(id);
    return false;
  });
  // The server answers only as many handshakes as it keeps pending.
  EXPECT_EQ(answered.size(), PENDING_LIMIT);
}

// Heap bytes the program holds, as the allocator counts them.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc's counters: uordblks is bytes in use from the main heap, hblkhd bytes in separately
  // mmapped blocks.
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(Quic, OneByteFramesCostAboutTheirBytesUntilRead) {
  Loop loop;
  Server srv(loop, "127.0.0.1");
  loop.run([&]() -> awaitable<void> {
    auto [client, sconn] = co_await connect_pair(loop, srv);
    CO_ASSERT_TRUE(sconn);
    constexpr std::size_t N = 50000;
    // A write goes out as its own packet before the next is made, so the
    // server gets one-byte frames.
    auto send_bytes = [&]() -> awaitable<std::optional<Stream>> {
      auto out = co_await client.conn->open_uni();
      if (!out) co_return std::nullopt;
      for (std::size_t i = 0; i < N; ++i) {
        const auto b = static_cast<std::uint8_t>(i * 7);
        if (!co_await out->write_all(std::span(&b, 1))) co_return std::nullopt;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      if (!out->finish()) co_return std::nullopt;
      auto in = co_await within(sconn->accept_uni(), 5s);
      if (!in || !*in) co_return std::nullopt;
      // The 300 ms pause lets all frames arrive before the caller measures the heap.
      co_await sleep_for(300ms);  // everything arrived
      co_return **in;
    };
    auto read_all = [&](Stream& in) -> awaitable<void> {
      // The limit equals N, so all 50000 bytes are allowed and one more would fail.
      auto all = co_await within(in.read_to_end(N), 5s);
      CO_ASSERT_TRUE(all && *all);
      CO_ASSERT_TRUE((*all)->size() == N);
      for (std::size_t i = 0; i < N; ++i)
        if ((**all)[i] != static_cast<std::uint8_t>(i * 7)) {
          ADD_FAILURE() << "byte " << i << " differs";
          break;
        }
    };
    // A first stream read to its end brings the connection's own pools and
    // caches to their working size.
    auto warm = co_await send_bytes();
    CO_ASSERT_TRUE(warm);
    co_await read_all(*warm);
    const std::size_t before = heap_in_use();
    auto in = co_await send_bytes();
    CO_ASSERT_TRUE(in);
    const std::size_t after = heap_in_use();
    // Clamps at zero if the heap shrank; the bound below is 2 × 50000 + 524288 = 624288 bytes.
    const std::size_t grown = after - std::min(before, after);
    // One heap block per frame would cost 50 bytes or more each (2.5 MB here);
    // the slack covers the transport's own buffers growing on a busy machine.
    EXPECT_LT(grown, 2 * N + 512 * 1024) << "heap grew by " << grown << " bytes for " << N << " unread";
    // Read only after the measurement, so the frames stay buffered while the heap is counted.
    co_await read_all(*in);
  }(), 60s);
}

}  // namespace
}  // namespace pilsar::quic::test
