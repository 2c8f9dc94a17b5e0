/*
 * Implements the locked operations of ScreenHub and the coroutines that deliver incoming screen
 * frames to watch windows. Session, direct-viewer and layer changes all take the hub's mutex.
 * apply_layer_mask combines the server's wanted layers and the direct viewer's layer into the own
 * share's mask, and runs only under that lock. screen_session_task spawns a detached reader for
 * each accepted stream; the reader looks up the frame's share id among the watchers and passes the
 * bytes to that sender.
 */
#include "screen/hub.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace pilsar::screen {

void close_with_bye(std::shared_ptr<quic::Connection> connection) {
  if (connection) connection->close(0, "bye");
}

void ScreenHub::attach_session(std::shared_ptr<quic::Connection> connection, std::optional<quic::Endpoint> ep) {
  std::shared_ptr<quic::Connection> old;
  std::optional<quic::Endpoint> old_ep;
  std::lock_guard lock(mu);
  // The old connection and endpoint move into locals declared before the lock, so they are
  // destroyed only after the lock is released.
  old = std::exchange(session, std::move(connection));
  old_ep = std::exchange(endpoint, std::move(ep));
}

std::optional<quic::Endpoint> ScreenHub::snapshot() {
  std::lock_guard lock(mu);
  return endpoint;
}

void ScreenHub::apply_layer_mask() {
  if (!own_share) return;
  // 255, the initial and reset value, sends layer 0 only. Example: wanted 0b10 with a direct
  // viewer on layer 2 gives 0b110.
  std::uint8_t mask = wanted_layers == 255 ? 1 : wanted_layers;
  // Taking the layer modulo 8 keeps the shift within the eight bits of the mask.
  if (direct) mask |= static_cast<std::uint8_t>(1u << (direct_layer % 8));
  own_share->first->layer_mask = mask;
}

void ScreenHub::set_connection(std::shared_ptr<quic::Connection> connection) {
  std::lock_guard lock(mu);
  // The previous direct viewer is closed while the lock is held. A new connection gets a fresh
  // counter starting at zero and starts on layer 0.
  close_with_bye(std::move(direct));
  direct_counter = connection ? std::make_shared<std::atomic<std::uint64_t>>(0) : nullptr;
  direct = std::move(connection);
  direct_layer = 0;
  if (own_share) {
    apply_layer_mask();
    // The own share is asked for a keyframe after every change of direct viewer, including its
    // removal.
    own_share->first->keyframe_requested = true;
  }
}

void ScreenHub::update_wanted_layers(std::uint8_t mask) {
  std::lock_guard lock(mu);
  wanted_layers = mask;
  apply_layer_mask();
}

void ScreenHub::direct_viewer_request(std::optional<std::uint8_t> layer) {
  std::lock_guard lock(mu);
  if (!layer) {
    if (own_share) own_share->first->keyframe_requested = true;
    return;
  }
  const std::uint8_t count = own_share ? own_share->second : 0;
  // The granted layer is capped at the own share's highest layer, and is 0 when there is no own
  // share or it has no layers. Example: 3 layers and a request for 5 grant 2.
  const std::uint8_t highest = count == 0 ? 0 : static_cast<std::uint8_t>(count - 1);
  const std::uint8_t granted = std::min(*layer, highest);
  // Without a direct viewer the layer is not recorded, but a keyframe is still requested.
  if (direct) direct_layer = granted;
  if (own_share) {
    apply_layer_mask();
    own_share->first->keyframe_requested = true;
  }
}

asio::awaitable<void> screen_stream_reader(std::shared_ptr<ScreenHub> hub, quic::Stream stream) {
  auto data = co_await stream.read_to_end(kMaxScreenFrame);
  // A frame needs at least 14 bytes and a first byte of 1; bytes 1 to 4 hold the share id in
  // big-endian order.
  if (!data || data->size() < 14 || (*data)[0] != 1) co_return;
  const std::uint32_t share_id = (std::uint32_t{(*data)[1]} << 24) | (std::uint32_t{(*data)[2]} << 16) |
                                 (std::uint32_t{(*data)[3]} << 8) | std::uint32_t{(*data)[4]};
  FrameSender sender;
  {
    std::lock_guard lock(hub->mu);
    // The sender is copied under the lock and used after the lock is released, so the send never
    // runs while the hub's mutex is held.
    if (auto it = hub->watchers.find(share_id); it != hub->watchers.end()) sender = it->second;
  }
  // Never waits: a full queue or a closed window drops the frame.
  if (sender) sender.send(std::move(*data));
}

asio::awaitable<void> screen_session_task(std::shared_ptr<ScreenHub> hub, std::shared_ptr<quic::Connection> conn) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto stream = co_await conn->accept_uni();
    // An absent stream ends the loop, and with it the task.
    if (!stream) co_return;
    asio::co_spawn(ex, screen_stream_reader(hub, std::move(*stream)), asio::detached);
  }
}

}  // namespace pilsar::screen
