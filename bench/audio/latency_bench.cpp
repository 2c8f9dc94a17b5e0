// End-to-end voice latency: a tone onset enters engine A's microphone (paced fake
// device), travels as datagrams over loopback QUIC to a relay and back, enters
// engine B and leaves B's speaker (paced fake device). Prints the median of
// several onsets and what remains after the 20 ms frame and the device periods
// (goal for that remainder: at most 40 ms).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "audio/fake_device.hpp"
#include "audio/mod.hpp"
#include "pilsar/protocol/voice.hpp"
#include "pilsar/quic/endpoint.hpp"

using namespace pilsar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  // The relay: echoes each voice datagram back in the relayed form with ssrc 7.
  const auto cert = quic::self_signed_certificate();
  auto server = quic::Endpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}).value();
  server.set_server_config(quic::quic_server_endpoint(cert.certificate_der, cert.private_key_der).value());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await server.accept();
        if (!conn) co_return;
        for (;;) {
          auto d = co_await (*conn)->read_datagram();
          if (!d) co_return;
          if (auto p = protocol::parse_voice_packet(*d))
            (*conn)->send_datagram(
                protocol::encode_relayed_voice_packet(protocol::VOICE_KIND, 7, p->sequence, p->timestamp, p->payload));
        }
      },
      asio::detached);

  auto client = quic::Endpoint::bind_for(io.get_executor(), server.local_endpoint()).value();
  client.set_default_client_config(quic::quic_client_config(quic::Fingerprint::of_der(cert.certificate_der)));
  auto conn = client.connect(server.local_endpoint(), "localhost").value();
  auto hs = asio::co_spawn(io, conn->handshake(), asio::use_future);
  if (hs.wait_for(5s) != std::future_status::ready || !hs.get()) {
    std::fprintf(stderr, "handshake failed\n");
    return 1;
  }

  // A talks in bursts: 400 ms of tone every 1.2 s, so B's jitter buffer starts afresh each time.
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint64_t kCycle = kRate * 12 / 10;
  constexpr std::uint64_t kBurst = kRate * 4 / 10;
  auto host_a = std::make_shared<audio::FakeHost>();
  auto host_b = std::make_shared<audio::FakeHost>();
  std::atomic<std::int64_t> onset_ns{0};
  host_a->source = [&](std::uint64_t f, std::uint16_t) {
    const std::uint64_t in_cycle = f % kCycle;
    if (in_cycle == 0 && f > 0) onset_ns = Clock::now().time_since_epoch().count();
    if (in_cycle >= kBurst) return 0.0F;
    return 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(f) / kRate));
  };

  store::VoiceSettings settings;
  settings.noise_suppression = false;
  auto b = audio::AudioEngine::start(settings, audio::VoiceTransport{}, {host_b});
  audio::VoiceTransport transport;
  transport.set_connection(conn);
  auto a = audio::AudioEngine::start(settings, transport, {host_a});
  if (!a || !b) {
    std::fprintf(stderr, "engine start failed\n");
    return 1;
  }
  asio::co_spawn(
      io,
      [conn, shared = b->shared]() -> asio::awaitable<void> {
        for (;;) {
          auto d = co_await conn->read_datagram();
          if (!d) co_return;
          audio::receive_voice_datagram(*shared, *d);
        }
      },
      asio::detached);

  // Watch B's speaker for each burst's first audible sample.
  std::vector<double> latencies;
  std::int64_t seen_onset = 0;
  std::size_t scanned = 0;
  bool loud = false;
  const auto end = Clock::now() + 8s;
  while (Clock::now() < end && latencies.size() < 6) {
    std::this_thread::sleep_for(1ms);
    const auto played = host_b->played("default");
    for (; scanned + 1 < played.size(); scanned += 2) {
      const bool now_loud = std::abs(played[scanned]) > 0.05F;
      const std::int64_t onset = onset_ns.load();
      if (now_loud && !loud && onset != 0 && onset != seen_onset) {
        seen_onset = onset;
        latencies.push_back(static_cast<double>(Clock::now().time_since_epoch().count() - onset) / 1e6);
      }
      if (now_loud) loud = true;
      if (!now_loud && std::abs(played[scanned]) < 1e-4F) loud = false;
    }
  }
  a.value() = {};
  b.value() = {};
  conn->close(0, "bye");
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();

  if (latencies.empty()) {
    std::fprintf(stderr, "no onset arrived\n");
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  const double period_ms = static_cast<double>(host_a->period.count());
  std::printf("onsets measured: %zu, min %.1f ms, median %.1f ms, max %.1f ms\n", latencies.size(), latencies.front(),
              median, latencies.back());
  std::printf("added beyond the 20 ms frame and two %.0f ms device periods: %.1f ms (goal <= 40 ms)\n", period_ms,
              median - 20.0 - 2 * period_ms);
  return 0;
}
