#pragma once
// What the voice encoder needs of a connection: queue one unreliable datagram
// from any thread without blocking. A QUIC connection implements it.
#include <cstdint>
#include <span>

namespace pilsar::quic {

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // False when the datagram was not queued (closed, too large, no room);
  // voice ignores the failure.
  virtual bool send_datagram(std::span<const std::uint8_t> data) = 0;
};

}  // namespace pilsar::quic
