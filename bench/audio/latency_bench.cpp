// End-to-end voice latency: a tone onset enters engine A's microphone (paced fake
// device), travels as datagrams over loopback QUIC to a relay and back, enters
// engine B and leaves B's speaker (paced fake device).
//
// Times come from the devices' own period clocks, not from polling: a capture frame
// counts as recorded when it was (its period is handed over once its last frame is
// in), a playback frame as heard when it starts to sound (its period plays from the
// moment the device takes it). For each onset the program prints the whole way from
// microphone to speaker, its two halves (up to the arrival of the burst's first
// datagram at B, and from there on), a breakdown of the way, and what remains over
// the floor that the rules set (frame, jitter buffer start, speaker fill).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

#include "audio/alsa.hpp"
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
  // The fake devices run at the period the engine asks of ALSA.
  host_a->period = host_b->period = audio::kAlsaPeriod;
  host_a->source = [&](std::uint64_t f, std::uint16_t) {
    if (f % kCycle >= kBurst) return 0.0F;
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
  // Arrival of each datagram at B, with the sender's timestamp (end of its frame, in samples).
  std::mutex arrivals_mutex;
  std::vector<std::pair<std::uint32_t, Clock::time_point>> arrivals;
  asio::co_spawn(
      io,
      [conn, shared = b->shared, &arrivals, &arrivals_mutex]() -> asio::awaitable<void> {
        for (;;) {
          auto d = co_await conn->read_datagram();
          if (!d) co_return;
          const auto now = Clock::now();
          if (d->size() >= protocol::RELAYED_VOICE_HEADER_LEN) {
            const std::uint32_t ts = (std::uint32_t{(*d)[7]} << 24) | (std::uint32_t{(*d)[8]} << 16) |
                                     (std::uint32_t{(*d)[9]} << 8) | (*d)[10];
            std::lock_guard lock(arrivals_mutex);
            arrivals.emplace_back(ts, now);
          }
          audio::receive_voice_datagram(*shared, *d);
        }
      },
      asio::detached);

  // Let A talk for a while (the first burst only warms the path up), then stop both.
  constexpr int kBursts = 7;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200 * kBursts + 600));
  a.value() = {};
  b.value() = {};
  conn->close(0, "bye");
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();

  // Each burst from the second on: when its first sample was recorded, when its first
  // datagram reached B, and when B's speaker first sounded it.
  const auto played = host_b->played("default");  // stereo
  const double period_ms = static_cast<double>(host_a->period.count());
  const std::uint64_t period_frames = kRate * static_cast<std::uint64_t>(host_a->period.count()) / 1000;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto frame_offset = [](std::uint64_t frames) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(frames) / kRate));
  };
  std::vector<double> total;
  std::vector<double> to_b;
  std::vector<double> in_b;
  std::vector<double> parts[4];
  std::size_t scan = 0;
  for (int burst = 1; burst < kBursts; ++burst) {
    const std::uint64_t onset = kCycle * static_cast<std::uint64_t>(burst);
    const auto handed = host_a->period_time("default", audio::Direction::Input, onset);
    if (!handed) break;
    const auto recorded = *handed - host_a->period + frame_offset(onset % period_frames);
    std::optional<Clock::time_point> arrived;
    std::optional<Clock::time_point> third;  // the packet that lets B's jitter buffer start
    std::uint32_t first_ts = 0;
    {
      std::lock_guard lock(arrivals_mutex);
      for (const auto& [ts, at] : arrivals) {
        if (ts <= onset || ts > onset + kBurst) continue;
        if (!arrived) {
          arrived = at;
          first_ts = ts;
        } else if (ts == first_ts + 2 * 960) {
          third = at;
          break;
        }
      }
    }
    std::optional<Clock::time_point> heard;
    for (; scan < played.size() / 2; ++scan) {
      const auto taken = host_b->period_time("default", audio::Direction::Output, scan);
      if (!taken) break;
      const auto sounds = *taken + frame_offset(scan % period_frames);
      if (sounds > recorded && std::abs(played[2 * scan]) > 0.05F) {
        heard = sounds;
        break;
      }
    }
    if (!arrived || !third || !heard) break;
    total.push_back(ms(*heard - recorded));
    to_b.push_back(ms(*arrived - recorded));
    in_b.push_back(ms(*heard - *arrived));
    const double framing = static_cast<double>(first_ts - onset) * 1000.0 / kRate;
    parts[0].push_back(framing);
    parts[1].push_back(ms(*arrived - recorded) - framing);
    parts[2].push_back(ms(*third - *arrived));
    parts[3].push_back(ms(*heard - *third));
    // Skip the rest of this burst before looking for the next onset.
    scan += kBurst;
  }
  if (total.empty()) {
    std::fprintf(stderr, "no onset arrived\n");
    return 1;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (std::size_t i = 0; i < total.size(); ++i)
    std::printf("onset %zu: microphone to speaker %.1f ms = %.1f ms to B's receive + %.1f ms in B\n", i + 1, total[i],
                to_b[i], in_b[i]);
  const double med = median(total);
  std::printf("median: microphone to speaker %.1f ms (to B's receive %.1f ms, in B %.1f ms)\n", med, median(to_b),
              median(in_b));
  std::printf("breakdown (medians):\n"
              "  waiting for the 20 ms frame to fill      %5.1f ms\n"
              "  capture hand-over, encode, loopback      %5.1f ms\n"
              "  B's jitter buffer collecting 3 packets   %5.1f ms\n"
              "  mix, speaker ring, device, Opus delay    %5.1f ms\n",
              median(parts[0]), median(parts[1]), median(parts[2]), median(parts[3]));
  // The floor by rule: one frame, the jitter buffer's start (two more frames after
  // the first) and the speaker ring's 40 ms fill; the rest is the devices' periods
  // and Opus's 6.5 ms look-ahead.
  constexpr double kFloor = 20.0 + 40.0 + 40.0;
  std::printf("floor (frame 20 + jitter start 40 + playback fill 40): %.0f ms; over it: %.1f ms (goal <= 10 ms;\n"
              "a %.0f ms device period and Opus's 6.5 ms look-ahead are part of what is over)\n",
              kFloor, med - kFloor, period_ms);
  return 0;
}
