#pragma once
// Voice datagrams. The client sends a 7-byte header (kind 1, sequence,
// timestamp) before each Opus packet and receives an 11-byte header (kind,
// ssrc, sequence, 4 unread bytes) from the server.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pilsar/protocol/encoding.hpp"

namespace pilsar::protocol {

inline constexpr std::size_t VOICE_HEADER_LEN = 7;
inline constexpr std::size_t RELAYED_VOICE_HEADER_LEN = 11;
inline constexpr std::size_t MAX_OPUS_PACKET = 1000;
inline constexpr std::uint8_t VOICE_KIND = 1;         // a participant's voice (mono)
inline constexpr std::uint8_t SCREEN_AUDIO_KIND = 2;  // a shared screen's audio (stereo)

// A datagram the client sends; `payload` points into the datagram.
struct VoicePacket {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;  // 48 kHz samples
  std::span<const std::uint8_t> payload;
};

// A datagram the client receives; `payload` points into the datagram.
struct RelayedVoicePacket {
  std::uint8_t kind = VOICE_KIND;
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;
  std::span<const std::uint8_t> payload;
};

Bytes encode_voice_packet(std::span<const std::uint8_t> opus, std::uint16_t sequence, std::uint32_t timestamp);

// nullopt (drop it) unless the datagram is 11 to 1011 bytes long and its
// kind is 1 or 2.
std::optional<RelayedVoicePacket> parse_relayed_voice_packet(std::span<const std::uint8_t> datagram);

// The server side, for servers and tests: `timestamp` fills the 4 bytes the
// client does not read.
std::optional<VoicePacket> parse_voice_packet(std::span<const std::uint8_t> datagram);
Bytes encode_relayed_voice_packet(std::uint8_t kind, std::uint32_t ssrc, std::uint16_t sequence,
                                  std::uint32_t timestamp, std::span<const std::uint8_t> opus);

}  // namespace pilsar::protocol
