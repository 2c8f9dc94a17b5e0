// The voice engine on a device that does not pace itself: ALSA's null device takes
// and gives sound at once. Runs one engine for a while (push to talk held, so every
// frame is encoded and sent; a few talkers heard, so the mix decodes) and prints the
// process's share of one core and its resident memory every few seconds, then the
// time the engine takes to stop when it is dropped (what Leave waits for).
//
//   bench_audio_null_device [seconds=30] [device=null] [talkers=3]
//
// With device "default" the engine opens ALSA's default device, so a HOME whose
// .asoundrc says `pcm.!default { type null }` measures the same as the issue did.
#include <opus/opus.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/mod.hpp"
#include "pilsar/protocol/voice.hpp"
#include "pilsar/quic/datagram.hpp"

using namespace pilsar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class NullSender final : public quic::DatagramSender {
 public:
  bool send_datagram(std::span<const std::uint8_t>) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<std::uint64_t> sent{0};
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Fifty packets of a tone, as the engine sends them, played round and round.
std::vector<std::vector<std::uint8_t>> tone_packets() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<float> frame(960);
  for (int p = 0; p < 50; ++p) {
    for (int i = 0; i < 960; ++i)
      frame[static_cast<std::size_t>(i)] =
          0.3F * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * (p * 960 + i) / 48000.0));
    std::vector<std::uint8_t> bytes(1000);
    bytes.resize(static_cast<std::size_t>(opus_encode_float(enc, frame.data(), 960, bytes.data(), 1000)));
    out.push_back(std::move(bytes));
  }
  opus_encoder_destroy(enc);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string device = argc > 2 ? argv[2] : "null";
  const int talkers = argc > 3 ? std::atoi(argv[3]) : 3;

  auto sender = std::make_shared<NullSender>();
  audio::VoiceTransport transport;
  transport.set_connection(sender);
  store::VoiceSettings settings;
  settings.mode = store::VoiceMode::PushToTalk;
  if (device != "default") {
    settings.input_device = "alsa:" + device;
    settings.output_device = "alsa:" + device;
  }
  auto engine = audio::AudioEngine::start(settings, transport);
  if (!engine) {
    std::fprintf(stderr, "start: %s\n", engine.error().chain().c_str());
    return 1;
  }
  engine->shared->ptt_held = true;
  std::printf("devices: %s / %s, %d s, %d talkers heard\n", engine->input_device_name.c_str(),
              engine->output_device_name.c_str(), seconds, talkers);

  // The talkers: one packet each every 20 ms, as the channel session would hand them over.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    const auto packets = tone_packets();
    std::uint16_t seq = 0;
    auto next = Clock::now();
    while (feeding.load()) {
      for (int t = 0; t < talkers; ++t) {
        audio::receive_voice_datagram(
            *engine, protocol::encode_relayed_voice_packet(protocol::VOICE_KIND, static_cast<std::uint32_t>(t + 1),
                                                           seq, 0, packets[seq % packets.size()]));
      }
      ++seq;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });

  std::printf("%6s %10s %12s %10s\n", "t_s", "cpu_pct", "rss_mib", "sent");
  const auto t0 = Clock::now();
  const double cpu0 = cpu_seconds();
  double cpu_prev = cpu0;
  auto prev = t0;
  double rss_first = 0;
  double rss_peak = 0;
  constexpr int kStep = 5;
  for (int t = kStep; t <= seconds; t += kStep) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
    const auto now = Clock::now();
    const double cpu = cpu_seconds();
    const double rss = resident_mib();
    if (rss_first == 0) rss_first = rss;
    rss_peak = std::max(rss_peak, rss);
    std::printf("%6d %10.2f %12.1f %10llu\n", t,
                100.0 * (cpu - cpu_prev) / std::chrono::duration<double>(now - prev).count(), rss,
                static_cast<unsigned long long>(sender->sent.load()));
    std::fflush(stdout);
    cpu_prev = cpu;
    prev = now;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu_total = cpu_seconds() - cpu0;

  feeding = false;
  feeder.join();
  const auto before = Clock::now();
  engine = std::unexpected(audio::AudioError("left"));
  const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();

  std::printf("cpu_pct_mean %.2f (of one core)\n", 100.0 * cpu_total / wall);
  std::printf("rss_mib first %.1f peak %.1f growth %.1f\n", rss_first, rss_peak, rss_peak - rss_first);
  std::printf("datagrams_per_s %.1f (real time: 50)\n", static_cast<double>(sender->sent.load()) / wall);
  std::printf("stop_ms %.1f\n", stop_ms);
  return 0;
}
