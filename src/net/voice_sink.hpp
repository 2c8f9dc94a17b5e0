#pragma once
// Where a channel's received voice datagrams go: a copy of the running voice
// engine, or nothing. Independent of the sessions, so voice received after a
// reconnection reaches the same engine.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "audio/mod.hpp"

namespace pilsar::net {

class VoiceSink {
 public:
  // Hands one datagram to the engine's receive path; dropped while empty.
  // Holds the lock for that one datagram.
  void receive(std::span<const std::uint8_t> datagram);
  bool has_engine() const;

 private:
  friend void set_voice_sink(VoiceSink& sink, std::optional<audio::AudioEngine> engine);
  mutable std::mutex mu_;
  std::optional<audio::AudioEngine> engine_;
};

// Replaces the engine copy. Dropping the last copy of an engine waits for its
// threads with the sink locked, so datagram handling waits as long.
void set_voice_sink(VoiceSink& sink, std::optional<audio::AudioEngine> engine);

}  // namespace pilsar::net
