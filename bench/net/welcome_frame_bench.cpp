// Welcome to the first frame of the channel screen: a real session over
// loopback delivers the server's Welcome (a channel of 12 rooms and 300
// members); the figure is the time the interface thread then spends on it:
// App::update with the Connected event, the view build, layout and drawing of
// one 1280 x 720 frame. The first run meets cold text caches, as the first
// channel after start does; the rest are warm.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app_driver/app_driver.hpp"
#include "common/busy_welcome.hpp"
#include "channel_server/channel_server.hpp"
#include "fake_account/fake_account.hpp"
#include "net/stream.hpp"
#include "ui/headless.hpp"

namespace {

using namespace pilsar;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 30;
constexpr std::uint64_t kChannel = 7;

const char* kSession =
    R"({"session_token":"tok","user":{"id":"00000000-0000-4000-8000-000000000001","email":"a@b.c",)"
    R"("username":"u1","display_name":"Member 1","avatar_url":null}})";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

protocol::Welcome lounge() {
  std::vector<protocol::Member> members;
  for (std::uint32_t i = 1; i <= 300; ++i) {
    protocol::Member m;
    m.user_id.bytes[0] = std::uint8_t(i >> 8);
    m.user_id.bytes[15] = std::uint8_t(i);
    m.username = "u" + std::to_string(i);
    m.display_name = "Member " + std::to_string(i);
    m.online = i % 3 != 0;
    members.push_back(m);
  }
  return bench::busy_welcome("The Lounge", std::move(members), 8, 4, {2, 3, 4, 5, 6, 7});
}

}  // namespace

int main() {
  testing::FakeAccount fake;
  auto device = store::DeviceKey::generate();
  fake.set_device_key(device.public_key);
  account::AccountIdentity identity{*account::AccountClient::make(fake.base_url(), ""), fake.token(), device};
  testing::ChannelServer server({false, {fake.auth_key()}});
  server.set_welcome(lounge());
  net::NetRuntime runtime(2, 1);

  test::DriverOptions o;
  o.session_json = kSession;
  o.run_performs = false;
  test::AppDriver driver(o);
  app::App& app = driver.app();
  ui::Harness harness(1280, 720);

  std::vector<double> times;
  double cold = 0;
  for (int run = 0; run < kRuns; ++run) {
    // The channel waits in Connecting with its banner on screen, as after sign-in.
    std::erase_if(app.channels, [](const app::ChannelEntry& e) { return e.id() == kChannel; });
    app::ChannelEntry entry;
    entry.server.id = kChannel;
    entry.server.name = "The Lounge";
    entry.server.host = server.host();
    entry.server.port = server.port();
    entry.flags.saved = true;
    app.channels.push_back(std::move(entry));
    app.view_channel = kChannel;
    harness.view([&] { return app.view(); });
    harness.frame();

    auto slots = net::ChannelSlots::make();
    net::SessionConfig config{server.host(), identity, {}, {}, {}, {}, {}, {}, server.port(), server.fingerprint()};
    config.use_slots(slots);
    auto stream = net::start_channel_stream(runtime, config);
    std::optional<net::NetEvent> connected;
    while (!connected) {
      auto e = stream.events().recv_for(std::chrono::seconds(10));
      if (!e || e->is<net::NetEvent::Failed>()) {
        std::fprintf(stderr, "the session did not come up\n");
        return 1;
      }
      if (e->is<net::NetEvent::Connected>()) connected = std::move(*e);
    }

    const auto start = Clock::now();
    driver.send(app::msg::ChannelEvent{kChannel, std::move(*connected), 0});
    const double update_ms = ms_since(start);
    harness.view([&] { return app.view(); });
    const double view_ms = ms_since(start) - update_ms;
    harness.frame();
    const double ms = ms_since(start);
    if (run == 0) {
      cold = ms;
      std::printf("first run: update %.2f ms, view %.2f ms, layout and drawing %.2f ms\n", update_ms, view_ms,
                  ms - update_ms - view_ms);
    } else {
      times.push_back(ms);
    }
    if (!app.entry(kChannel) || !app.entry(kChannel)->connected()) {
      std::fprintf(stderr, "the Welcome did not connect the channel\n");
      return 1;
    }
    driver.take_effects();
  }
  std::sort(times.begin(), times.end());
  std::printf("Welcome to first frame: first %6.2f ms (cold text), then median %6.2f ms, best %6.2f ms, "
              "worst %6.2f ms (%d runs; goal 50 ms)\n",
              cold, times[times.size() / 2], times.front(), times.back(), kRuns - 1);
  return 0;
}
