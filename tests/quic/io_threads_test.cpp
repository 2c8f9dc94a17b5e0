// The io threads endpoints are pinned to, and QUIC between two of them.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "loop.hpp"
#include "pilsar/quic/endpoint.hpp"
#include "pilsar/quic/io_threads.hpp"

namespace pilsar::quic::test {
namespace {

using asio::awaitable;
using asio::ip::udp;

std::set<std::thread::id> threads_running(const asio::any_io_executor& ex) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 50; ++i)
    done.push_back(asio::post(ex, asio::use_future([&] {
      std::lock_guard lk(mu);
      seen.insert(std::this_thread::get_id());
    })));
  for (auto& d : done) d.get();
  return seen;
}

TEST(IoThreads, EachExecutorRunsOnOneThreadOfItsOwnInTurn) {
  IoThreads threads(2);
  ASSERT_EQ(threads.size(), 2u);
  const auto a = threads.next(), b = threads.next(), again = threads.next();
  const auto on_a = threads_running(a), on_b = threads_running(b);
  ASSERT_EQ(on_a.size(), 1u);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_NE(*on_a.begin(), *on_b.begin());
  EXPECT_EQ(threads_running(again), on_a);
  EXPECT_EQ(IoThreads(0).size(), 1u);
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
  return b;
}

TEST(IoThreads, LoopbackAcrossTwoThreadsCarriesAStreamAndDatagrams) {
  IoThreads threads(2);
  const auto server_ex = threads.next(), client_ex = threads.next();
  const auto cert = self_signed_certificate();
  auto server = Endpoint::bind(server_ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
  server.set_server_config(quic_server_endpoint(cert.certificate_der, cert.private_key_der).value());
  auto client = Endpoint::bind_for(client_ex, server.local_endpoint()).value();
  client.set_default_client_config(quic_client_config(Fingerprint::of_der(cert.certificate_der)));
  const Bytes sent = pattern(3 << 20);
  constexpr int ECHOES = 200;

  // The server sends the bytes, then echoes datagrams until the client closes.
  auto served = asio::co_spawn(
      server_ex,
      [&]() -> awaitable<std::string> {
        auto conn = co_await within(server.accept(), 5s);
        if (!conn || !*conn) co_return "no connection accepted";
        auto out = co_await (**conn)->open_bidi();
        if (!out) co_return out.error().text;
        if (auto w = co_await out->write_all(sent); !w) co_return w.error().text;
        (void)out->finish();
        for (int i = 0; i < ECHOES; ++i) {
          auto d = co_await within((**conn)->read_datagram(), 5s);
          if (!d || !*d) co_return "datagram " + std::to_string(i) + " missing";
          (**conn)->send_datagram(**d);
        }
        auto end = co_await within((**conn)->read_datagram(), 5s);
        co_return end && !*end ? "" : "the client's close never came";
      },
      asio::use_future);

  auto received = asio::co_spawn(
      client_ex,
      [&]() -> awaitable<std::string> {
        auto conn = client.connect(server.local_endpoint(), "localhost").value();
        auto hs = co_await within(conn->handshake(), 5s);
        if (!hs || !*hs) co_return "no handshake";
        auto in = co_await within(conn->accept_bidi(), 5s);
        if (!in || !*in) co_return "no stream";
        auto got = co_await within((*in)->read_to_end(sent.size()), 10s);
        if (!got || !*got) co_return "stream broke off";
        if (**got != sent) co_return "stream bytes differ";
        for (int i = 0; i < ECHOES; ++i) {
          const Bytes ping(160, static_cast<std::uint8_t>(i));
          if (!conn->send_datagram(ping)) co_return "datagram refused";
          auto d = co_await within(conn->read_datagram(), 5s);
          if (!d || !*d || **d != ping) co_return "echo " + std::to_string(i) + " wrong or missing";
        }
        conn->close(0, "done");
        co_await client.wait_idle();
        co_return "";
      },
      asio::use_future);

  ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(received.get(), "");
  EXPECT_EQ(served.get(), "");
}

TEST(IoThreads, StoppingDropsWorkThatOwnsAnEndpointOfAnotherThread) {
  auto threads = std::make_unique<IoThreads>(2);
  const auto first = threads->next(), second = threads->next();
  auto ep = Endpoint::bind(first, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
  threads->stop();
  // Queued on the second context after the stop, so it never runs: it is
  // dropped with the endpoint it owns while the contexts go.
  asio::post(second, [ep = std::move(ep)] { ADD_FAILURE() << "ran after stop"; });
  threads.reset();
}

// Waits for a stream that never comes, owning the connection meanwhile; the
// connection owns what the wait is parked on.
awaitable<void> park_on(std::shared_ptr<Connection> conn) { (void)co_await conn->accept_uni(); }

struct Parked {
  std::weak_ptr<Connection> client, server;
};

// Connects a client endpoint on `client_ex` to a server endpoint on
// `server_ex`, then leaves a coroutine parked on each side's connection, on
// its endpoint's executor. Nothing closes them: they end only when their
// execution context shuts down. Returns once both have had time to park.
std::future<Parked> connect_and_park(asio::any_io_executor server_ex, asio::any_io_executor client_ex) {
  return asio::co_spawn(
      client_ex,
      [=]() -> awaitable<Parked> {
        const auto cert = self_signed_certificate();
        auto server = Endpoint::bind(server_ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
        server.set_server_config(quic_server_endpoint(cert.certificate_der, cert.private_key_der).value());
        auto client = Endpoint::bind_for(client_ex, server.local_endpoint()).value();
        client.set_default_client_config(quic_client_config(Fingerprint::of_der(cert.certificate_der)));
        auto conn = client.connect(server.local_endpoint(), "localhost").value();
        auto hs = co_await within(conn->handshake(), 5s);
        auto accepted = co_await within(server.accept(), 5s);
        if (!hs || !*hs || !accepted || !*accepted) co_return Parked{};
        asio::co_spawn(client_ex, park_on(conn), asio::detached);
        asio::co_spawn(server_ex, park_on(**accepted), asio::detached);
        asio::steady_timer settle(client_ex, 100ms);
        co_await settle.async_wait(asio::use_awaitable);
        co_return Parked{conn, **accepted};
      },
      asio::use_future);
}

// A parked coroutine's frame owns its connection, which owns the waiter that
// holds the frame: only the context's shutdown can end that cycle, and it
// must, or both leak.
TEST(IoThreads, ShuttingDownDropsCoroutinesParkedOnConnections) {
  Parked parked;
  {
    asio::io_context io;
    auto result = connect_and_park(io.get_executor(), io.get_executor());
    while (result.wait_for(0s) != std::future_status::ready && !io.stopped()) io.run_one_for(100ms);
    parked = result.get();
    ASSERT_FALSE(parked.client.expired());
    ASSERT_FALSE(parked.server.expired());
  }
  EXPECT_TRUE(parked.client.expired());
  EXPECT_TRUE(parked.server.expired());

  auto threads = std::make_unique<IoThreads>(2);
  const auto server_ex = threads->next(), client_ex = threads->next();
  auto result = connect_and_park(server_ex, client_ex);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  parked = result.get();
  ASSERT_FALSE(parked.client.expired());
  ASSERT_FALSE(parked.server.expired());
  threads->stop();
  EXPECT_TRUE(parked.client.expired());
  EXPECT_TRUE(parked.server.expired());
  threads.reset();
}

}  // namespace
}  // namespace pilsar::quic::test
