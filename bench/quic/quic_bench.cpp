// Loopback figures: bulk throughput on one QUIC stream and the datagram
// round-trip rate, beside plain TCP and UDP on the same machine in the same run.
// Each bulk figure is the best of a few transfers, as a busy machine steals
// time from single runs. Usage: bench_quic [io threads], default 1 then 2.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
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

namespace {

using namespace pilsar::quic;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BULK = 64u << 20;
constexpr std::size_t BLOCK = 64 * 1024;
constexpr int BULK_RUNS = 3;
constexpr int ROUND_TRIPS = 5000;
constexpr std::size_t DGRAM = 160;  // about one Opus voice packet

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Pair {
  Endpoint server, client;
  std::shared_ptr<Connection> sconn, cconn;
};

asio::awaitable<Pair> connect(asio::any_io_executor ex) {
  Pair p;
  auto cert = self_signed_certificate();
  p.server = Endpoint::bind(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
  p.server.set_server_config(quic_server_endpoint(cert.certificate_der, cert.private_key_der).value());
  p.client = Endpoint::bind_for(ex, p.server.local_endpoint()).value();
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

// MB/s of one transfer on a new stream: the server writes, the client reads to the end.
asio::awaitable<double> quic_bulk(asio::any_io_executor ex, Pair& p) {
  auto out = (co_await p.sconn->open_bidi()).value();
  const Bytes block(BLOCK, 0x5a);
  const auto start = Clock::now();
  asio::co_spawn(
      ex,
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

asio::awaitable<void> quic_figures(asio::any_io_executor ex, Baseline base) {
  auto p = co_await connect(ex);

  std::vector<double> runs;
  for (int i = 0; i < BULK_RUNS; ++i) runs.push_back(co_await quic_bulk(ex, p));
  const double best = *std::max_element(runs.begin(), runs.end());
  std::printf("quic stream bulk:       %8.1f MB/s = %.3f of tcp (runs:", best, best / base.tcp_mbps);
  for (double r : runs) std::printf(" %.1f", r);
  std::printf(" MB/s, %zu MiB each)\n", BULK >> 20);

  // Datagram ping-pong: the server echoes each one.
  asio::co_spawn(
      ex,
      [c = p.sconn]() -> asio::awaitable<void> {
        for (;;) {
          auto d = co_await c->read_datagram();
          if (!d) co_return;
          c->send_datagram(*d);
        }
      },
      asio::detached);
  const Bytes ping(DGRAM, 1);
  int done = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < ROUND_TRIPS; ++i) {
    if (!p.cconn->send_datagram(ping)) break;
    if (!co_await p.cconn->read_datagram()) break;
    ++done;
  }
  const double rate = done / seconds_since(t0);
  std::printf("quic datagram echo:     %8.0f round trips/s = %.3f of udp (%d of %zu bytes)\n", rate,
              rate / base.udp_rtps, done, DGRAM);
  p.cconn->close(0, "bye");
  co_await p.client.wait_idle();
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
  for (int nthreads : counts) {
    std::printf("-- quic on %d io thread%s\n", nthreads, nthreads > 1 ? "s" : "");
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < nthreads; ++i) threads.emplace_back([&] { io.run(); });
    asio::co_spawn(io, quic_figures(io.get_executor(), base), asio::use_future).get();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  return 0;
}
