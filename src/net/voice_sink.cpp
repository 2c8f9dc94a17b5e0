/*
 * Passes datagrams to an optional engine behind one mutex, so receive, has_engine and
 * set_voice_sink never overlap, and replacing the engine waits for any datagram in progress.
 */
#include "net/voice_sink.hpp"

namespace pilsar::net {

void VoiceSink::receive(std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(mu_);
  if (engine_) audio::receive_voice_datagram(*engine_, datagram);
}

bool VoiceSink::has_engine() const {
  std::lock_guard lock(mu_);
  return engine_.has_value();
}

void set_voice_sink(VoiceSink& sink, std::optional<audio::AudioEngine> engine) {
  std::lock_guard lock(sink.mu_);
  sink.engine_ = std::move(engine);
}

}  // namespace pilsar::net
