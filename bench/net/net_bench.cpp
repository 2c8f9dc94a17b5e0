// Loopback figures of the channel session: connect-to-Welcome time, and the
// rate of server messages through to NetEvent::Server, beside the rate of the
// same frames read straight off a raw QUIC stream in the same run.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <pilsar/protocol/frame.hpp>
#include <pilsar/quic/config.hpp>
#include <pilsar/quic/endpoint.hpp>
#include <pilsar/quic/frame.hpp>

#include "channel_server/channel_server.hpp"
#include "fake_account/fake_account.hpp"
#include "net/stream.hpp"

namespace {

using namespace pilsar;
using Clock = std::chrono::steady_clock;
using protocol::ServerMessage;

// Fresh sessions timed for connect-to-Welcome; with 20 sorted times the printed median is
// times[10].
constexpr int kConnects = 20;
// Message count shared by the raw and the session runs, so their rates cover the same frames.
constexpr int kMessages = 20000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Ids and timestamps step by one and each body ends in its number, so frames differ slightly in
// size.
std::vector<ServerMessage> typical_messages() {
  std::vector<ServerMessage> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    protocol::Message m;
    m.id = i;
    m.room_id = 1;
    m.body = "a typical chat line of a few dozen characters, number " + std::to_string(i);
    m.created_at = 1700000000 + i;
    out.push_back(ServerMessage{ServerMessage::MessageCreated{m}});
  }
  return out;
}

// Encodes every message again just to total the frame bytes; callers compute it after the timing
// has stopped, so it never adds to a measured span.
std::size_t framed_bytes(const std::vector<ServerMessage>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += protocol::encode_frame(m)->size();
  return n;
}

void session_figures(const std::vector<ServerMessage>& messages) {
  testing::FakeAccount fake;
  auto device = store::DeviceKey::generate();
  fake.set_device_key(device.public_key);
  account::AccountIdentity identity{*account::AccountClient::make(fake.base_url(), ""), fake.token(), device};
  testing::ChannelServer server({false, {fake.auth_key()}});
  net::NetRuntime runtime(2, 1);
  auto slots = net::ChannelSlots::make();
  net::SessionConfig config{server.host(), identity, {}, {}, {}, {}, {}, {}, server.port(), server.fingerprint()};
  config.use_slots(slots);

  std::vector<double> times;
  std::vector<net::CommandSender> keep;
  // Each pass starts a new stream and waits up to 10 s per event for Connected; a timeout or
  // Failed aborts the whole run.
  for (int i = 0; i < kConnects; ++i) {
    const auto start = Clock::now();
    auto stream = net::start_channel_stream(runtime, config);
    for (;;) {
      auto e = stream.events().recv_for(std::chrono::seconds(10));
      if (!e) std::abort();
      if (e->is<net::NetEvent::Connected>()) break;
      if (e->is<net::NetEvent::Failed>()) std::abort();
    }
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("connect to Welcome:     median %6.2f ms, best %6.2f ms, worst %6.2f ms (%d runs)\n",
              times[times.size() / 2], times.front(), times.back(), kConnects);

  // A separate session for throughput; its command sender is stored in `keep` and stays alive
  // until the function returns.
  auto stream = net::start_channel_stream(runtime, config);
  for (;;) {
    auto e = stream.events().recv_for(std::chrono::seconds(10));
    if (!e) std::abort();
    if (auto* c = e->get_if<net::NetEvent::Connected>()) {
      keep.push_back(c->commands);
      break;
    }
  }
  // The clock starts before the sender thread, so the time includes the server sending all 20,000
  // messages; any non-Server event or a 10 s gap aborts.
  const auto start = Clock::now();
  std::thread sender([&] { server.send(messages); });
  int got = 0;
  while (got < kMessages) {
    auto e = stream.events().recv_for(std::chrono::seconds(10));
    if (!e || !e->is<net::NetEvent::Server>()) std::abort();
    ++got;
  }
  // Seconds are taken once the last event arrives, before the join.
  const double secs = ms_since(start) / 1000;
  sender.join();
  std::printf("session messages:       %8.0f messages/s, %6.1f MB/s (%d through NetEvent::Server)\n",
              kMessages / secs, framed_bytes(messages) / secs / 1e6, kMessages);
}

// The same frames over a bare QUIC stream, read and decoded in a loop.
void raw_figures(const std::vector<ServerMessage>& messages) {
  // Two threads run the context; the work guard keeps run() from returning while they are idle.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  // Binds the server on loopback port 0, pins the client to the self-signed certificate's
  // fingerprint, completes the handshake, then the server opens a bidirectional stream.
  auto run = [&]() -> asio::awaitable<double> {
    auto ex = co_await asio::this_coro::executor;
    auto cert = quic::self_signed_certificate();
    auto server = quic::Endpoint::bind(ex, {asio::ip::make_address("127.0.0.1"), 0}).value();
    server.set_server_config(quic::quic_server_endpoint(cert.certificate_der, cert.private_key_der).value());
    auto client = quic::Endpoint::bind_for(ex, server.local_endpoint()).value();
    client.set_default_client_config(quic::quic_client_config(quic::Fingerprint::of_der(cert.certificate_der)));
    auto cconn = client.connect(server.local_endpoint(), "localhost").value();
    if (!co_await cconn->handshake()) std::abort();
    auto sconn = (co_await server.accept()).value();
    auto out = (co_await sconn->open_bidi()).value();
    // Timing starts only after the connection and stream are set up, as in the session run, where
    // it starts after Connected.
    const auto start = Clock::now();
    asio::co_spawn(
        ex,
        [&out, &messages]() -> asio::awaitable<void> {
          // A detached coroutine writes every frame, stopping at the first failed write, while
          // this coroutine reads them.
          for (const auto& m : messages)
            if (!co_await quic::write_frame(out, m)) co_return;
        },
        asio::detached);
    auto in = (co_await cconn->accept_bidi()).value();
    for (int got = 0; got < kMessages; ++got) {
      auto payload = co_await quic::read_frame_payload(in);
      // Aborts on a read error, on an empty payload and on a frame that does not decode.
      if (!payload || !*payload || !protocol::decode_server_message(**payload)) std::abort();
    }
    co_return ms_since(start) / 1000;
  };
  // The future blocks the main thread until the coroutine returns its seconds.
  const double secs = asio::co_spawn(io, run(), asio::use_future).get();
  std::printf("raw quic stream frames: %8.0f messages/s, %6.1f MB/s (baseline, same frames)\n", kMessages / secs,
              framed_bytes(messages) / secs / 1e6);
  // Releasing the guard, stopping the context and joining the threads must all happen before `io`
  // goes out of scope.
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace

int main() {
  const auto messages = typical_messages();
  // Both runs take the same message vector, so their MB/s figures divide the same byte total.
  raw_figures(messages);
  session_figures(messages);
  return 0;
}
