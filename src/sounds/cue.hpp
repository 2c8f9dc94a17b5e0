#pragma once
// The sound cues and the request queued to the sound thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pilsar::sounds {

enum class SoundCue : std::uint8_t {
  VoiceJoin,
  VoiceLeave,
  PersonJoin,
  PersonLeave,
  Mute,
  Unmute,
  Deafen,
  Undeafen,
  PttDown,
  PttUp,
  Message,
  ShareStart,
  ShareEnd,
  ConnectionLost,
  ConnectionBack,
  Removed,
  Error,
};

inline constexpr std::size_t kCueCount = 17;

// "VoiceJoin", ...; "?" for a number outside the table.
std::string_view cue_name(std::uint8_t cue);

// The sound kind under which the user turns the cue off, as its settings name
// ("voice", "people", "mic", "ptt", "messages", "screens", "connection", "alerts").
std::string_view cue_kind_name(SoundCue cue);

struct SoundRequest {
  std::uint8_t cue = 0;               // a SoundCue number
  std::optional<std::string> device;  // "alsa:<name>"; absent: the default output
  float volume = 0.8F;                // gain applied to every sample
};

}  // namespace pilsar::sounds
