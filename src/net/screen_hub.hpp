#pragma once
// A channel's screen-share meeting point: the current session's connection and
// endpoint, the watch windows' frame queues, the own share and its direct
// viewer. One lock guards it all, held only for short non-waiting work.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notify/queue.hpp"

namespace pilsar::quic {
class Connection;
class Endpoint;
}  // namespace pilsar::quic

namespace pilsar::net {

// The largest screen frame stream: 2 MiB and 14 bytes.
inline constexpr std::size_t kMaxScreenFrame = 2097166;
inline constexpr std::size_t kMinScreenFrame = 14;
inline constexpr std::uint8_t kScreenFrameKind = 1;

// Shared state of one own share or one watch window.
struct ScreenState {
  std::mutex error_mutex;
  std::optional<std::string> error;
  std::mutex status_mutex;
  std::optional<std::string> status;
  std::atomic<bool> stop{false};
  std::atomic<bool> keyframe_requested{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint8_t> layer_mask{1};
  std::atomic<std::uint8_t> wanted_layer{255};
};

using FrameSender = notify::Sender<std::vector<std::uint8_t>>;

class ScreenHub {
 public:
  ScreenHub();
  ~ScreenHub();

  // The session's connection and endpoint after its Welcome; none at its end.
  // Watchers, the own share and the direct connection stay as they are.
  void attach_session(std::shared_ptr<quic::Connection> connection, const quic::Endpoint* endpoint);
  void detach_session();
  // A copy of the session's endpoint, for a direct connection on it.
  std::shared_ptr<quic::Endpoint> snapshot() const;
  // Replaces the direct viewer connection; the old one is closed with "bye".
  void set_connection(std::shared_ptr<quic::Connection> connection);
  // The layers the server asks the own share to send.
  void update_wanted_layers(std::uint8_t mask);
  // A direct viewer's keyframe request (nothing) or layer request (the layer).
  void direct_viewer_request(std::optional<std::uint8_t> layer);

  // Screen code: watch windows and the own share.
  void add_watcher(std::uint32_t share_id, FrameSender sender);
  void remove_watcher(std::uint32_t share_id);
  void set_own_share(std::shared_ptr<ScreenState> state, std::uint8_t layers);
  // Empties the own share and forgets the server's wanted layers.
  void clear_own_share();

  // For readers: the watcher queue of a share, if any.
  std::optional<FrameSender> watcher(std::uint32_t share_id) const;
  bool has_session() const;
  std::uint8_t wanted_layers() const;
  std::uint8_t direct_layer() const;

 private:
  void apply_layer_mask();  // lock held

  mutable std::mutex mu_;
  std::shared_ptr<quic::Connection> session_;
  std::map<std::uint32_t, FrameSender> watchers_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::optional<std::pair<std::shared_ptr<ScreenState>, std::uint8_t>> own_share_;
  std::shared_ptr<quic::Connection> direct_;
  std::shared_ptr<std::atomic<std::uint64_t>> direct_counter_;
  std::uint8_t direct_layer_ = 0;
  std::uint8_t wanted_layers_ = 255;
};

// The hub's look-up of one finished stream: kind, share id and the queue
// offer. Anything it cannot use is dropped silently.
void deliver_screen_frame(const ScreenHub& hub, std::vector<std::uint8_t> data);

}  // namespace pilsar::net
