#pragma once
// A signed-in device, the fake account service, a test channel server and the
// network runtime, with short time limits.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel_server/channel_server.hpp"
#include "fake_account/fake_account.hpp"
#include "net/session.hpp"
#include "net/stream.hpp"

namespace pilsar::net::test {

using namespace std::chrono_literals;

inline SessionSettings fast_settings() {
  SessionSettings s;
  // Long enough for a loaded sanitizer run; tests of the limits shorten them.
  s.connect_timeout = 5000ms;
  s.hello_timeout = 5000ms;
  s.backoff_second = 10ms;
  s.close_linger = 500ms;
  return s;
}

struct Harness {
  explicit Harness(bool ipv6 = false) : server(testing::ChannelServerOptions{ipv6, {fake.auth_key()}}) {
    fake.set_device_key(device.public_key);
  }

  SessionConfig config(std::optional<protocol::Fingerprint> pin = std::nullopt) {
    SessionConfig c{server.host(), identity, std::nullopt, std::nullopt, {}, {}, {}, {}, server.port(), pin};
    c.use_slots(slots);
    return c;
  }

  // Close reasons the server saw, without the silent closes of dropped connections.
  std::vector<std::string> close_reasons() const {
    std::vector<std::string> out;
    for (auto& r : server.close_reasons())
      if (!r.empty()) out.push_back(r);
    return out;
  }

  std::size_t certificate_requests() const { return fake.requests("POST", "/v1/certificate").size(); }

  testing::FakeAccount fake;
  store::DeviceKey device = store::DeviceKey::generate();
  account::AccountIdentity identity{*account::AccountClient::make(fake.base_url(), ""), fake.token(), device};
  testing::ChannelServer server;
  ChannelSlots slots = ChannelSlots::make();
  std::vector<CommandSender> kept;  // before the runtime: outlives no stream
  NetRuntime runtime{2, 1};
};

// The next event, or a failure after `limit`.
inline NetEvent next_event(EventReceiver& events, std::chrono::milliseconds limit = 5000ms) {
  auto e = events.recv_for(limit);
  if (!e) {
    ADD_FAILURE() << "no event within " << limit.count() << " ms";
    return NetEvent{NetEvent::Failed{JoinFailure{JoinFailure::Unreachable{"test: no event"}}}};
  }
  return std::move(*e);
}

// Events up to and including the first that matches, as debug texts. The
// command queues of Connected events are kept open in `keep`.
template <class Kind>
inline std::vector<std::string> events_until(EventReceiver& events, std::vector<CommandSender>& keep,
                                             std::chrono::milliseconds limit = 5000ms) {
  std::vector<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto e = next_event(events, limit);
    seen.push_back(e.fmt_debug());
    if (auto* c = e.get_if<NetEvent::Connected>()) keep.push_back(c->commands);
    if (e.is<Kind>() || e.is<NetEvent::Failed>()) break;
  }
  return seen;
}

// One session on a private runtime, for its outcome.
struct SessionRunner {
  SessionRunner() {
    thread = std::thread([this] { io.run(); });
  }
  ~SessionRunner() {
    work.reset();
    io.stop();
    thread.join();
    blocking.join();
  }

  SessionOutcome run(const SessionConfig& config, std::optional<protocol::Fingerprint> pin,
                     SessionSettings settings = fast_settings()) {
    auto strand = asio::make_strand(io);
    events = EventOut::make(strand, kEventQueueCapacity);
    receiver.emplace(events.pipe);
    SessionEnv env{io.get_executor(), blocking.get_executor(), settings};
    Credentials credentials{config.invite, config.password};
    auto fut = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<SessionOutcome> {
          co_return co_await run_channel_session(config, credentials, events, pin, env);
        },
        asio::use_future);
    if (fut.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "session did not end";
      io.stop();
      return SessionOutcome{SessionOutcome::Retry{"test: hung"}};
    }
    return fut.get();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking{1};
  std::thread thread;
  EventOut events;
  std::optional<EventReceiver> receiver;
};

}  // namespace pilsar::net::test
