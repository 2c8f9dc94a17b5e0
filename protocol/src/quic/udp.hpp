#pragma once
// Batched UDP I/O for the QUIC endpoint. A system call per packet costs more
// than the packet's crypto, so packets go out several to a call (segmentation
// offload, else sendmmsg) and come in several to a call (coalesced receive and
// recvmmsg). Where the kernel lacks an offload it falls back by itself.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace pilsar::quic::detail {

// Largest run of packets handed to one send: the kernel's segment limit and
// the 16-bit UDP length bound the batch.
inline constexpr std::size_t UDP_BATCH_SEGMENTS = 64;
inline constexpr std::size_t UDP_BATCH_BYTES = 65000;

class UdpIo {
 public:
  // Turns on coalesced receive where the kernel has it.
  explicit UdpIo(int fd);

  // Sends `len` bytes of packets laid back to back, each `seg` bytes long but
  // the last, which may be shorter. A full socket buffer drops them, which
  // QUIC recovers like any loss.
  void send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
            std::size_t seg);

  using Sink = std::function<void(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                                  socklen_t fromlen)>;
  // Reads one batch of what is queued and hands each packet to `sink`.
  // True when the queue was found empty, false when more may be waiting.
  bool receive(const Sink& sink);

  bool gso() const { return gso_; }
  bool gro() const { return gro_; }

 private:
  static constexpr std::size_t SLOTS = 8;
  static constexpr std::size_t SLOT_BYTES = 65536;  // a coalesced read fills up to 64 KiB
  void send_each(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                 std::size_t seg);

  int fd_;
  bool gso_ = true;  // until the kernel refuses it once
  bool gro_ = false;
  std::unique_ptr<std::uint8_t[]> slots_;  // allocated at the first read
};

}  // namespace pilsar::quic::detail
