/*
 * Batched UDP sending and receiving on one socket descriptor. send gives a whole run of packets to
 * the kernel in one sendmsg with a UDP_SEGMENT control message. On the first refusal it clears
 * gso_, so that run and every later one goes through send_each, which builds one mmsghdr per
 * packet and pushes them with sendmmsg. receive drains up to SLOTS datagrams per call with a
 * non-blocking recvmmsg into a reused buffer. It splits coalesced reads at the UDP_GRO segment
 * size and passes each packet to the sink.
 */
#include "udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace pilsar::quic::detail {

UdpIo::UdpIo(int fd) : fd_(fd) {
  int on = 1;
  // gro_ only records whether the kernel took the option; receive splits any datagram that arrives
  // with a UDP_GRO control message.
  gro_ = ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void UdpIo::send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                 std::size_t seg) {
  if (len == 0) return;
  // A run no longer than one segment, or a socket that has refused offload, goes out as separate
  // messages.
  if (len <= seg || !gso_) {
    send_each(to, tolen, data, len, seg);
    return;
  }
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel cuts the buffer into seg-byte datagrams: len 3000 with seg 1200 goes out as 1200,
  // 1200 and 600.
  const auto seg16 = static_cast<std::uint16_t>(seg);
  std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
  for (;;) {
    if (::sendmsg(fd_, &msg, 0) >= 0) return;
    if (errno == EINTR) continue;
    // No offload on this path (or kernel): from now on one packet a message.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      gso_ = false;
      send_each(to, tolen, data, len, seg);
    }
    // Any other error, a full buffer (EAGAIN) among them, drops the run without a retry.
    return;
  }
}

void UdpIo::send_each(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                      std::size_t seg) {
  std::array<mmsghdr, UDP_BATCH_SEGMENTS> msgs{};
  std::array<iovec, UDP_BATCH_SEGMENTS> iov{};
  std::size_t count = 0;
  // At most UDP_BATCH_SEGMENTS packets are queued; len 3000 with seg 1200 gives count 3 and a
  // 600-byte last iovec.
  for (std::size_t off = 0; off < len && count < msgs.size(); off += seg, ++count) {
    iov[count] = iovec{const_cast<std::uint8_t*>(data + off), std::min(seg, len - off)};
    msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    msgs[count].msg_hdr.msg_namelen = tolen;
    msgs[count].msg_hdr.msg_iov = &iov[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < count) {
    // sendmmsg returns how many messages went out, so the next pass starts at the first unsent
    // one.
    const int n = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(count - done), 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full buffer, or a hard error with no packet after the failing one, ends the call and drops
    // what is left.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && done + 1 < count) {
      ++done;  // one unsendable packet (an unreachable address) does not hold back the rest
      continue;
    }
    return;
  }
}

bool UdpIo::receive(const Sink& sink) {
  // The 8 slots of 64 KiB are allocated once and reused, so the data pointer given to the sink is
  // valid only until the next receive.
  if (!slots_) slots_.reset(new std::uint8_t[SLOTS * SLOT_BYTES]);
  std::array<mmsghdr, SLOTS> msgs{};
  std::array<iovec, SLOTS> iov{};
  std::array<sockaddr_storage, SLOTS> from{};
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, SLOTS> control{};
  for (std::size_t i = 0; i < SLOTS; ++i) {
    iov[i] = iovec{slots_.get() + i * SLOT_BYTES, SLOT_BYTES};
    auto& h = msgs[i].msg_hdr;
    h.msg_name = &from[i];
    // Set on each call because recvmmsg replaces it with the sender's real address length, which
    // goes to the sink.
    h.msg_namelen = sizeof from[i];
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i].bytes;
    h.msg_controllen = sizeof control[i].bytes;
  }
  int n;
  do {
    n = ::recvmmsg(fd_, msgs.data(), SLOTS, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // Other errors (an ICMP report) leave the socket usable, maybe with more queued.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  for (int i = 0; i < n; ++i) {
    const auto& h = msgs[i].msg_hdr;
    const std::size_t len = msgs[i].msg_len;
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet we take
    std::size_t seg = len;
    // With no UDP_GRO message seg stays len, so the datagram reaches the sink whole.
    for (auto* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
      if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) seg = static_cast<std::size_t>(size);
      }
    }
    const std::uint8_t* data = slots_.get() + static_cast<std::size_t>(i) * SLOT_BYTES;
    // A coalesced 3000-byte read with a GRO size of 1200 reaches the sink as 1200, 1200 and 600; a
    // zero-length datagram makes no sink call.
    for (std::size_t off = 0; off < len; off += seg)
      sink(data + off, std::min(seg, len - off), from[i], h.msg_namelen);
  }
  // The kernel stops short of the slots only where the next read would block
  // (or failed, in which case the next call reports it).
  return static_cast<std::size_t>(n) < SLOTS;
}

}  // namespace pilsar::quic::detail
