/*
 * Maps sound cues to their names for log lines and to the settings kind under which the user turns
 * them off.
 */
#include "sounds/cue.hpp"

#include <array>

namespace pilsar::sounds {

namespace {
constexpr std::array<std::string_view, kCueCount> kNames = {
    "VoiceJoin", "VoiceLeave", "PersonJoin", "PersonLeave",    "Mute",           "Unmute",
    "Deafen",    "Undeafen",   "PttDown",    "PttUp",          "Message",        "ShareStart",
    "ShareEnd",  "ConnectionLost", "ConnectionBack", "Removed", "Error"};
constexpr std::array<std::string_view, kCueCount> kKinds = {
    "voice",    "voice",   "people",     "people",     "mic",    "mic",    "mic",   "mic",   "ptt",
    "ptt",      "messages", "screens",   "screens",    "connection", "connection", "alerts", "alerts"};
}  // namespace

// Takes a raw number so that a log line can name any byte; numbers past the table give "?".
std::string_view cue_name(std::uint8_t cue) { return cue < kCueCount ? kNames[cue] : "?"; }

// There is no range check here, so the argument must be a SoundCue enumerator, whose values run
// from 0 to 16.
std::string_view cue_kind_name(SoundCue cue) { return kKinds[static_cast<std::size_t>(cue)]; }

}  // namespace pilsar::sounds
