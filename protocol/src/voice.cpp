/*
 * Encodes and parses voice packets, with every multi-byte field big-endian. A client packet is a
 * kind byte, a 16-bit sequence and a 32-bit timestamp, followed by the Opus data. The relayed
 * layout written by encode_relayed_voice_packet is kind, 32-bit ssrc, sequence and timestamp,
 * followed by the Opus data.
 */
#include "pilsar/protocol/voice.hpp"

namespace pilsar::protocol {

namespace {
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Big-endian: the bytes 0x01 0x02 read as 0x0102, which is 258.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }
}  // namespace

Bytes encode_voice_packet(std::span<const std::uint8_t> opus, std::uint16_t sequence, std::uint32_t timestamp) {
  Bytes out;
  out.reserve(VOICE_HEADER_LEN + opus.size());
  out.push_back(VOICE_KIND);
  put16(out, sequence);
  put32(out, timestamp);
  out.insert(out.end(), opus.begin(), opus.end());
  return out;
}

std::optional<RelayedVoicePacket> parse_relayed_voice_packet(std::span<const std::uint8_t> d) {
  // Rejects anything shorter than the header or carrying more than MAX_OPUS_PACKET payload bytes,
  // so the fixed-offset reads below stay in bounds.
  if (d.size() < RELAYED_VOICE_HEADER_LEN || d.size() > RELAYED_VOICE_HEADER_LEN + MAX_OPUS_PACKET)
    return std::nullopt;
  if (d[0] != VOICE_KIND && d[0] != SCREEN_AUDIO_KIND) return std::nullopt;
  // The payload span points into d, so it stays valid only as long as d's storage does.
  return RelayedVoicePacket{d[0], get32(&d[1]), get16(&d[5]), d.subspan(RELAYED_VOICE_HEADER_LEN)};
}

std::optional<VoicePacket> parse_voice_packet(std::span<const std::uint8_t> d) {
  if (d.size() < VOICE_HEADER_LEN || d.size() > VOICE_HEADER_LEN + MAX_OPUS_PACKET) return std::nullopt;
  if (d[0] != VOICE_KIND) return std::nullopt;
  // Offsets follow encode_voice_packet: sequence at byte 1, timestamp at byte 3.
  return VoicePacket{get16(&d[1]), get32(&d[3]), d.subspan(VOICE_HEADER_LEN)};
}

Bytes encode_relayed_voice_packet(std::uint8_t kind, std::uint32_t ssrc, std::uint16_t sequence,
                                  std::uint32_t timestamp, std::span<const std::uint8_t> opus) {
  Bytes out;
  out.reserve(RELAYED_VOICE_HEADER_LEN + opus.size());
  out.push_back(kind);
  put32(out, ssrc);
  put16(out, sequence);
  put32(out, timestamp);
  out.insert(out.end(), opus.begin(), opus.end());
  return out;
}

}  // namespace pilsar::protocol
