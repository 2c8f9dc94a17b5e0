// Loopback figures: bulk throughput on one QUIC stream and the datagram
// round-trip rate, beside plain TCP and UDP on the same machine in the same run.
// Each figure is the best of a few runs, as a busy machine steals time from
// single runs. Usage: bench_quic [io threads], default 1 then 2; with both,
// the figures on 2 threads are also given as a share of those on 1. The io
// threads are those the client runs its connections on; the server endpoint
// runs on a thread of its own in every case, as the channel server is another
// program on another machine.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pilsar/quic/endpoint.hpp"
#include "pilsar/quic/io_threads.hpp"

namespace {

using namespace pilsar::quic;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BULK = 64u << 20;
constexpr std::size_t BLOCK = 64 * 1024;
constexpr int BULK_RUNS = 3;
constexpr int ECHO_RUNS = 3;
constexpr int ROUND_TRIPS = 5000;
constexpr std::size_t DGRAM = 160;  // about one Opus voice packet

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Pair {
  asio::any_io_executor server_ex, client_ex;
  Endpoint server, client;
  std::shared_ptr<Connection> sconn, cconn;
};

// Runs on the client's executor.
asio::awaitable<Pair> connect(asio::any_io_executor server_ex, asio::any_io_executor client_ex) {
  Pair p;
  p.server_ex = server_ex;
  p.client_ex = client_ex;
  auto cert = self_signed_certificate();
  p.server = Endpoint::bind(server_ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
  p.server.set_server_config(quic_server_endpoint(cert.certificate_der, cert.private_key_der).value());
  p.client = Endpoint::bind_for(client_ex, p.server.local_endpoint()).value();
  p.client.set_default_client_config(quic_client_config(Fingerprint::of_der(cert.certificate_der)));
  p.cconn = p.client.connect(p.server.local_endpoint(), "localhost").value();
  if (!co_await p.cconn->handshake()) std::abort();
  p.sconn = (co_await p.server.accept()).value();
  co_return p;
}

struct Baseline {
  double tcp_mbps = 0;
  double udp_rtps = 0;
};

struct Figures {
  double bulk_mbps = 0;
  double echo_rtps = 0;
  double two_mbps = 0;
};

// " = 0.950 of 1 thread" where a figure on one thread is there to compare with.
void print_share(double figure, double one_thread) {
  if (one_thread > 0) std::printf(" = %.3f of 1 thread", figure / one_thread);
}

// MB/s of one transfer on a new stream: the server writes, the client reads to the end.
asio::awaitable<double> quic_bulk(Pair& p) {
  auto out = (co_await p.sconn->open_bidi()).value();
  const Bytes block(BLOCK, 0x5a);
  const auto start = Clock::now();
  asio::co_spawn(
      p.server_ex,
      [out, &block]() mutable -> asio::awaitable<void> {
        for (std::size_t sent = 0; sent < BULK; sent += BLOCK)
          if (!co_await out.write_all(block)) co_return;
        (void)out.finish();
      },
      asio::detached);
  auto in = (co_await p.cconn->accept_bidi()).value();
  std::vector<std::uint8_t> buf(BLOCK);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await in.read_some(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  const double secs = seconds_since(start);
  if (got != BULK) std::printf("quic stream bulk: only %zu of %zu bytes arrived\n", got, BULK);
  co_return got / secs / 1e6;
}

// Round trips per second of datagrams the server echoes one at a time.
asio::awaitable<double> quic_echo(Pair& p) {
  const Bytes ping(DGRAM, 1);
  int done = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < ROUND_TRIPS; ++i) {
    if (!p.cconn->send_datagram(ping)) break;
    if (!co_await p.cconn->read_datagram()) break;
    ++done;
  }
  if (done != ROUND_TRIPS) std::printf("quic datagram echo: only %d of %d round trips\n", done, ROUND_TRIPS);
  co_return done / seconds_since(t0);
}

asio::awaitable<Figures> quic_figures(asio::any_io_executor server_ex, Baseline base, Figures one_thread) {
  auto p = co_await connect(server_ex, co_await asio::this_coro::executor);
  Figures f;

  std::vector<double> runs;
  for (int i = 0; i < BULK_RUNS; ++i) runs.push_back(co_await quic_bulk(p));
  f.bulk_mbps = *std::max_element(runs.begin(), runs.end());
  std::printf("quic stream bulk:       %8.1f MB/s = %.3f of tcp", f.bulk_mbps, f.bulk_mbps / base.tcp_mbps);
  print_share(f.bulk_mbps, one_thread.bulk_mbps);
  std::printf(" (runs:");
  for (double r : runs) std::printf(" %.1f", r);
  std::printf(" MB/s, %zu MiB each)\n", BULK >> 20);

  // Datagram ping-pong: the server echoes each one.
  asio::co_spawn(
      p.server_ex,
      [c = p.sconn]() -> asio::awaitable<void> {
        for (;;) {
          auto d = co_await c->read_datagram();
          if (!d) co_return;
          c->send_datagram(*d);
        }
      },
      asio::detached);
  runs.clear();
  for (int i = 0; i < ECHO_RUNS; ++i) runs.push_back(co_await quic_echo(p));
  f.echo_rtps = *std::max_element(runs.begin(), runs.end());
  std::printf("quic datagram echo:     %8.0f round trips/s = %.3f of udp", f.echo_rtps,
              f.echo_rtps / base.udp_rtps);
  print_share(f.echo_rtps, one_thread.echo_rtps);
  std::printf(" (runs:");
  for (double r : runs) std::printf(" %.0f", r);
  std::printf(", %zu bytes each)\n", DGRAM);
  p.cconn->close(0, "bye");
  co_await p.client.wait_idle();
  co_return f;
}

// Two channels at once, as the client holds several: each connection's client
// end goes to the next io thread and its server to a thread of its own; both
// streams run together and the figure is their sum.
asio::awaitable<double> two_channels(IoThreads& threads, IoThreads& servers) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<Pair> pairs;
  for (int i = 0; i < 2; ++i) {
    auto client_ex = threads.next();
    pairs.push_back(co_await asio::co_spawn(client_ex, connect(servers.next(), client_ex), asio::use_awaitable));
  }
  double best = 0;
  for (int run = 0; run < BULK_RUNS; ++run) {
    const auto start = Clock::now();
    co_await (asio::co_spawn(pairs[0].client_ex, quic_bulk(pairs[0]), asio::use_awaitable) &&
              asio::co_spawn(pairs[1].client_ex, quic_bulk(pairs[1]), asio::use_awaitable));
    best = std::max(best, 2 * BULK / seconds_since(start) / 1e6);
  }
  for (auto& p : pairs) {
    p.cconn->close(0, "bye");
    co_await asio::co_spawn(p.client_ex, p.client.wait_idle(), asio::use_awaitable);
  }
  co_return best;
}

double tcp_once() {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread writer([&] {
    tcp::socket s(io);
    acc.accept(s);
    std::vector<std::uint8_t> block(BLOCK, 0x5a);
    for (std::size_t sent = 0; sent < BULK; sent += BLOCK) asio::write(s, asio::buffer(block));
  });
  tcp::socket c(io);
  c.connect(acc.local_endpoint());
  std::vector<std::uint8_t> buf(BLOCK);
  const auto start = Clock::now();
  std::size_t got = 0;
  asio::error_code ec;
  while (got < BULK) {
    got += c.read_some(asio::buffer(buf), ec);
    if (ec) break;
  }
  const double mbps = got / seconds_since(start) / 1e6;
  writer.join();
  return mbps;
}

double tcp_baseline() {
  double best = 0;
  for (int i = 0; i < BULK_RUNS; ++i) best = std::max(best, tcp_once());
  std::printf("tcp bulk baseline:      %8.1f MB/s (best of %d)\n", best, BULK_RUNS);
  return best;
}

double udp_baseline() {
  asio::io_context io;
  udp::socket a(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket b(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(2048);
    udp::endpoint from;
    for (int i = 0; i < ROUND_TRIPS; ++i) {
      const auto n = b.receive_from(asio::buffer(buf), from);
      b.send_to(asio::buffer(buf.data(), n), from);
    }
  });
  const std::vector<std::uint8_t> ping(DGRAM, 1);
  std::vector<std::uint8_t> buf(2048);
  const auto start = Clock::now();
  for (int i = 0; i < ROUND_TRIPS; ++i) {
    a.send_to(asio::buffer(ping), b.local_endpoint());
    a.receive(asio::buffer(buf));
  }
  const double rate = ROUND_TRIPS / seconds_since(start);
  std::printf("udp echo baseline:      %8.0f round trips/s\n", rate);
  echo.join();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("-- plain sockets\n");
  Baseline base;
  base.tcp_mbps = tcp_baseline();
  base.udp_rtps = udp_baseline();
  // One io thread, then two as the client runs them; a number given runs only that.
  std::vector<int> counts = {1, 2};
  if (argc > 1) counts = {std::max(1, std::atoi(argv[1]))};
  Figures one_thread;
  IoThreads servers(2);
  for (int nthreads : counts) {
    std::printf("-- quic on %d io thread%s\n", nthreads, nthreads > 1 ? "s" : "");
    IoThreads threads(static_cast<unsigned>(nthreads));
    const auto client_ex = threads.next();
    Figures f = asio::co_spawn(client_ex, quic_figures(servers.next(), base, one_thread), asio::use_future).get();
    f.two_mbps = asio::co_spawn(client_ex, two_channels(threads, servers), asio::use_future).get();
    std::printf("quic two channels bulk: %8.1f MB/s together", f.two_mbps);
    print_share(f.two_mbps, one_thread.two_mbps);
    std::printf("\n");
    if (nthreads == 1) one_thread = f;
  }
  return 0;
}
