/*
 * Reassembles one sender's voice. push files each packet by its extended sequence number. pop,
 * called once per 20 ms block, hands out the next frame, either decoded by Opus or concealed when
 * it is missing. Both methods share next, highest, last_arrival and the queue, and every pop
 * reuses the same output buffer.
 */
#include "audio/jitter.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "log/log.hpp"

namespace pilsar::audio {

namespace {
constexpr auto kResetAfter = std::chrono::milliseconds(120);
constexpr std::size_t kStartPackets = 3;
constexpr std::size_t kMaxQueued = 12;
}  // namespace

// Example: with a highest of 131071, s = 0 is +1 in 16-bit terms and extends to 131072, the new
// highest. Then s = 65534 is -2 and gives 131070, leaving the highest unchanged. Starting at 65536
// + s keeps steps back from the first number above zero.
std::uint64_t extend_sequence(std::optional<std::uint64_t>& highest, std::uint16_t s) {
  if (!highest) {
    highest = 65536 + static_cast<std::uint64_t>(s);
    return *highest;
  }
  const std::uint64_t h = *highest;
  const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(s - static_cast<std::uint16_t>(h)));
  const std::uint64_t e = h + static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
  if (e > h) highest = e;
  return e;
}

JitterBuffer::JitterBuffer(std::uint8_t ch, Clock::time_point now)
    : last_arrival(now), channels(ch), out_(static_cast<std::size_t>(kFrameSamples) * ch) {
  int err = 0;
  decoder_ = opus_decoder_create(static_cast<opus_int32>(kVoiceRate), ch, &err);
  if (decoder_ == nullptr || err != OPUS_OK) {
    log::error("pilsar_client::audio", "opus decoder: {}", opus_strerror(err));
    std::abort();
  }
}

// The decoder pointer is taken and nulled in the source, so only one destructor frees it.
JitterBuffer::JitterBuffer(JitterBuffer&& o) noexcept
    : next(o.next),
      highest(o.highest),
      last_arrival(o.last_arrival),
      channels(o.channels),
      queue(std::move(o.queue)),
      started(o.started),
      decoder_(std::exchange(o.decoder_, nullptr)),
      out_(std::move(o.out_)) {}

JitterBuffer::~JitterBuffer() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

void JitterBuffer::push(std::uint16_t sequence, std::span<const std::uint8_t> packet, Clock::time_point now) {
  const std::uint64_t e = extend_sequence(highest, sequence);
  last_arrival = now;
  // Packets behind the playout point are dropped; a duplicate still ahead replaces the stored one.
  if (next && e < *next) return;  // late
  queue.insert_or_assign(e, std::vector<std::uint8_t>(packet.begin(), packet.end()));
  // No pop comes while the speaker takes no sound (the mix thread waits on it). A pop
  // of more than kMaxQueued keeps only the newest three, so the oldest past one more
  // than that can go now and the queue stays bounded.
  while (queue.size() > kMaxQueued + 1) queue.erase(queue.begin());
}

JitterPop JitterBuffer::pop(Clock::time_point now) {
  const std::size_t n = queue.size();
  if (!started) {
    if (n < kStartPackets) return {};
    started = true;
    // Playout starts at the lowest queued sequence once three packets are in.
    next = queue.begin()->first;
  }
  // With 13 or more queued, e.g. keys 100 to 112, playout skips to the newest three, 110 to 112.
  if (n > kMaxQueued) {
    auto keep = std::prev(queue.end(), static_cast<std::ptrdiff_t>(kStartPackets));
    next = keep->first;
    queue.erase(queue.begin(), keep);
  }
  if (!next) return {};

  if (auto it = queue.find(*next); it != queue.end()) {
    const std::vector<std::uint8_t> packet = std::move(it->second);
    queue.erase(it);
    ++*next;
    // An empty packet is passed as null, which Opus treats as a lost frame.
    const int r = opus_decode_float(decoder_, packet.empty() ? nullptr : packet.data(),
                                    static_cast<opus_int32>(packet.size()), out_.data(), kFrameSamples, 0);
    // The frame starts as zeros: whatever the decoder did not write stays silent.
    const std::size_t written = r < 0 ? 0 : static_cast<std::size_t>(r) * channels;
    std::fill(out_.begin() + static_cast<std::ptrdiff_t>(written), out_.end(), 0.0F);
    return {r >= 0 ? JitterPop::Kind::Decoded : JitterPop::Kind::Concealed, out_};
  }
  // Missing: conceal, unless the sender has gone quiet.
  if (queue.empty() && now > last_arrival && now - last_arrival > kResetAfter) {
    started = false;
    next.reset();
    return {};
  }
  ++*next;
  const int r = opus_decode_float(decoder_, nullptr, 0, out_.data(), kFrameSamples, 0);
  const std::size_t written = r < 0 ? 0 : static_cast<std::size_t>(r) * channels;
  std::fill(out_.begin() + static_cast<std::ptrdiff_t>(written), out_.end(), 0.0F);
  return {JitterPop::Kind::Concealed, out_};
}

}  // namespace pilsar::audio
