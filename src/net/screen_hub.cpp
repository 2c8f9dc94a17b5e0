/*
 * Keeps a channel's screen-share state behind one lock: the session connection and endpoint copy,
 * the direct viewer connection, the watch queues keyed by share id, and the own share with its
 * layer count. The layer calls rebuild the own share's mask through apply_layer_mask. Frame
 * delivery looks up a queue under the lock but offers the frame only after the lock is released.
 */
#include "net/screen_hub.hpp"

#include <pilsar/quic/endpoint.hpp>

namespace pilsar::net {

ScreenHub::ScreenHub() = default;
ScreenHub::~ScreenHub() = default;

// The replaced connection and endpoint move into locals declared outside the locked block, so they
// are released only after the lock is let go.
void ScreenHub::attach_session(std::shared_ptr<quic::Connection> connection, const quic::Endpoint* endpoint) {
  auto ep = endpoint ? std::make_shared<quic::Endpoint>(*endpoint) : nullptr;
  std::shared_ptr<quic::Connection> old_session;
  std::shared_ptr<quic::Endpoint> old_endpoint;
  {
    std::lock_guard lock(mu_);
    old_endpoint = std::exchange(endpoint_, std::move(ep));
    old_session = std::exchange(session_, std::move(connection));
  }
}

void ScreenHub::detach_session() { attach_session(nullptr, nullptr); }

std::shared_ptr<quic::Endpoint> ScreenHub::snapshot() const {
  std::lock_guard lock(mu_);
  return endpoint_ ? std::make_shared<quic::Endpoint>(*endpoint_) : nullptr;
}

// Each connection gets a fresh counter, and there is none without a connection. The layer falls
// back to 0; with an own share, the mask is rebuilt and a keyframe is requested.
void ScreenHub::set_connection(std::shared_ptr<quic::Connection> connection) {
  std::lock_guard lock(mu_);
  if (direct_) direct_->close(0, "bye");  // never waits
  direct_counter_ = connection ? std::make_shared<std::atomic<std::uint64_t>>(0) : nullptr;
  direct_ = std::move(connection);
  direct_layer_ = 0;
  if (own_share_) {
    apply_layer_mask();
    own_share_->first->keyframe_requested = true;
  }
}

void ScreenHub::update_wanted_layers(std::uint8_t mask) {
  std::lock_guard lock(mu_);
  wanted_layers_ = mask;
  if (own_share_) apply_layer_mask();
}

void ScreenHub::direct_viewer_request(std::optional<std::uint8_t> layer) {
  std::lock_guard lock(mu_);
  if (!layer) {
    if (own_share_) own_share_->first->keyframe_requested = true;
    return;
  }
  const std::uint8_t layers = own_share_ ? own_share_->second : 0;
  // Example: an own share with 3 layers and a request for layer 5 stores 2. With no own share, or
  // 0 layers, the layer is 0. Without a direct connection nothing is stored.
  const std::uint8_t capped = layers == 0 ? 0 : std::min<std::uint8_t>(*layer, static_cast<std::uint8_t>(layers - 1));
  if (direct_) direct_layer_ = capped;
  if (own_share_) {
    apply_layer_mask();
    own_share_->first->keyframe_requested = true;
  }
}

void ScreenHub::add_watcher(std::uint32_t share_id, FrameSender sender) {
  std::lock_guard lock(mu_);
  watchers_[share_id] = std::move(sender);
}

void ScreenHub::remove_watcher(std::uint32_t share_id) {
  std::lock_guard lock(mu_);
  watchers_.erase(share_id);
}

void ScreenHub::set_own_share(std::shared_ptr<ScreenState> state, std::uint8_t layers) {
  std::lock_guard lock(mu_);
  own_share_.emplace(std::move(state), layers);
}

void ScreenHub::clear_own_share() {
  std::lock_guard lock(mu_);
  own_share_.reset();
  // 255 means the server has made no request; apply_layer_mask reads it as layer 0 only.
  wanted_layers_ = 255;
}

std::optional<FrameSender> ScreenHub::watcher(std::uint32_t share_id) const {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(share_id);
  if (it == watchers_.end()) return std::nullopt;
  return it->second;
}

bool ScreenHub::has_session() const {
  std::lock_guard lock(mu_);
  return session_ != nullptr;
}

std::uint8_t ScreenHub::wanted_layers() const {
  std::lock_guard lock(mu_);
  return wanted_layers_;
}

std::uint8_t ScreenHub::direct_layer() const {
  std::lock_guard lock(mu_);
  return direct_layer_;
}

void ScreenHub::apply_layer_mask() {
  // Example: wanted 0b011 with direct layer 2 gives 0b111, and wanted 255 with no direct viewer
  // gives 1. The modulo keeps the shift inside one byte.
  std::uint8_t mask = wanted_layers_ == 255 ? 1 : wanted_layers_;
  if (direct_) mask |= static_cast<std::uint8_t>(1u << (direct_layer_ % 8));
  own_share_->first->layer_mask = mask;
}

void deliver_screen_frame(const ScreenHub& hub, std::vector<std::uint8_t> data) {
  if (data.size() < kMinScreenFrame || data.size() > kMaxScreenFrame || data[0] != kScreenFrameKind) return;
  // Bytes 1 to 4 hold the share id, most significant byte first: 00 00 01 02 gives 258.
  const std::uint32_t share_id = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                                 (std::uint32_t{data[3]} << 8) | std::uint32_t{data[4]};
  auto sender = hub.watcher(share_id);  // the hub's lock is released here
  if (sender) sender->send(std::move(data));
}

}  // namespace pilsar::net
