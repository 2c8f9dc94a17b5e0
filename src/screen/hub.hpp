#pragma once
// The per-channel meeting point of screen sharing: the channel session's connection
// and endpoint, the watch windows' frame queues, the own share and its direct viewer.
// One lock guards everything; it is held only for short, non-waiting work.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "notify/queue.hpp"
#include "pilsar/quic/endpoint.hpp"
#include "screen/state.hpp"

namespace pilsar::screen {

using FrameSender = notify::Sender<std::vector<std::uint8_t>>;

// The largest screen frame stream: 2 MiB and 14 bytes.
inline constexpr std::size_t kMaxScreenFrame = 2097166;

struct ScreenHub {
  std::mutex mu;
  std::shared_ptr<quic::Connection> session;
  std::map<std::uint32_t, FrameSender> watchers;
  std::optional<quic::Endpoint> endpoint;
  std::optional<std::pair<std::shared_ptr<ScreenState>, std::uint8_t>> own_share;  // state, layer count
  std::shared_ptr<quic::Connection> direct;
  std::shared_ptr<std::atomic<std::uint64_t>> direct_counter;
  std::uint8_t direct_layer = 0;
  std::uint8_t wanted_layers = 255;

  // The session's connection and endpoint after its welcome; none when it ends.
  void attach_session(std::shared_ptr<quic::Connection> connection, std::optional<quic::Endpoint> ep);
  // A copy of the session's endpoint, for a direct connection.
  std::optional<quic::Endpoint> snapshot();
  // Replaces the direct viewer connection; an old one is closed with "bye".
  void set_connection(std::shared_ptr<quic::Connection> connection);
  // The layers the server asks the own share to send.
  void update_wanted_layers(std::uint8_t mask);
  // A keyframe request (nothing) or a layer request (the layer) of the direct viewer.
  void direct_viewer_request(std::optional<std::uint8_t> layer);

 private:
  void apply_layer_mask();  // with the lock held
};

// Accepts the streams opened on a connection and reads each into its watcher's
// queue; ends when the connection does.
asio::awaitable<void> screen_session_task(std::shared_ptr<ScreenHub> hub, std::shared_ptr<quic::Connection> conn);
asio::awaitable<void> screen_stream_reader(std::shared_ptr<ScreenHub> hub, quic::Stream stream);

// Closes a connection with code 0 and "bye"; an absent one is ignored.
void close_with_bye(std::shared_ptr<quic::Connection> connection);

}  // namespace pilsar::screen
