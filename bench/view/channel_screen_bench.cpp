// The channel screen of a channel of 5,000 members, half of them online, at
// 1280 x 720, the channel set up by its Welcome through App::update as a
// server sends it: the cost of a rebuild plus redraw with the offline members
// folded and shown (goal: at most 2 ms; the same screen with 50 members shows
// what the rest of the screen takes), of a scroll step down the member list,
// and of App::update for a member who renames or goes offline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "app/core.hpp"
#include "app_driver/app_driver.hpp"
#include "common/busy_welcome.hpp"
#include "notify/queue.hpp"
#include "ui/headless.hpp"

namespace {

using namespace pilsar;

constexpr std::uint64_t kChannel = 7;
constexpr std::uint32_t kMembers = 5000;
constexpr std::uint32_t kFew = 50;

const char* const kNames[] = {"Ana", "bob", "Émile", "zoë", "Carla", "dmitri", "Øyvind", "eve", "Fran", "Ülle"};

protocol::Member member(std::uint32_t i, std::uint32_t of = kMembers) {
  protocol::Member m;
  m.user_id.bytes[0] = 0x10;
  m.user_id.bytes[14] = std::uint8_t(i >> 8);
  m.user_id.bytes[15] = std::uint8_t(i);
  m.username = "user" + std::to_string(i);
  m.display_name = std::string(kNames[i % 10]) + " " + std::to_string(i * 7919 % of);
  m.online = i % 2 == 0;
  m.role = i % 97 == 0 ? protocol::Role::Admin : protocol::Role::Member;
  return m;
}

protocol::Welcome welcome(std::uint32_t count) {
  std::vector<protocol::Member> members;
  for (std::uint32_t i = 0; i < count; ++i) members.push_back(member(i, count));
  std::vector<std::size_t> in_voice;
  for (std::size_t i = 1; i <= 12; ++i) in_voice.push_back(i * 2);
  return bench::busy_welcome("The Stadium", std::move(members), 4, 2, in_voice);
}

struct Screen {
  test::AppDriver driver{[] {
    test::DriverOptions o;
    o.session_json = test::kSession;
    o.run_performs = false;
    return o;
  }()};
  notify::Receiver<protocol::ClientMessage> commands;
  ui::Harness harness{1280, 720};

  explicit Screen(bool offline_shown, std::uint32_t members = kMembers) {
    app::App& a = driver.app();
    app::ChannelEntry e;
    e.server.id = kChannel;
    e.server.name = "The Stadium";
    e.flags.saved = true;
    a.channels.push_back(std::move(e));
    a.view_channel = kChannel;
    auto [tx, rx] = notify::unbounded_queue<protocol::ClientMessage>();
    commands = std::move(rx);
    driver.send(app::msg::ChannelEvent{
        kChannel, net::NetEvent{net::NetEvent::Connected{"0.3.10", {}, welcome(members), std::move(tx), {}}}, 0});
    app::ChannelEntry* entry = a.entry(kChannel);
    if (!entry || !entry->connection) {
      std::fprintf(stderr, "the Welcome did not connect the channel\n");
      std::abort();
    }
    // A few messages in the open room, so the text room is not empty.
    auto& room = entry->connection->messages[*entry->selected_room];
    room.requested = true;
    for (std::int64_t i = 1; i <= 30; ++i) {
      protocol::Message m;
      m.id = i;
      m.room_id = *entry->selected_room;
      m.author_id = member(std::uint32_t(i % 7) * 2).user_id;
      m.created_at = 1'700'000'000'000 + i * 60'000;
      m.body = "a line of chat number " + std::to_string(i);
      room.messages[i] = std::move(m);
    }
    entry->flags.show_offline = offline_shown;
    harness.theme(a.palette);
    rebuild();
    harness.frame();
  }
  void rebuild() {
    harness.view([this] { return driver.app().view(); });
  }
};

void BM_RebuildAndRedraw(benchmark::State& state) {
  Screen screen(state.range(1) != 0, static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    screen.rebuild();
    screen.harness.frame();
  }
}
BENCHMARK(BM_RebuildAndRedraw)
    ->ArgNames({"members", "offline_shown"})
    ->Args({kFew, 0})
    ->Args({kMembers, 0})
    ->Args({kMembers, 1})
    ->Unit(benchmark::kMillisecond);

// The wheel over the member list, down and back up, with the frame it takes.
void BM_ScrollMembers(benchmark::State& state) {
  Screen screen(true);
  int step = 0;
  for (auto _ : state) {
    screen.harness.wheel(120, 500, (step++ % 400) < 200 ? -3.0f : 3.0f);
    screen.harness.frame();
  }
}
BENCHMARK(BM_ScrollMembers)->Unit(benchmark::kMillisecond);

// A member renames (arg 0) or goes offline and back (arg 1): App::update only.
void BM_MemberChanges(benchmark::State& state) {
  Screen screen(false);
  std::uint32_t n = 0;
  for (auto _ : state) {
    protocol::Member m = member(2 * (n % 2000) + 2);
    if (state.range(0) == 0) m.display_name = "renamed " + std::to_string(n);
    else m.online = n % 4 < 2 ? false : true;
    ++n;
    screen.driver.send(app::msg::ChannelEvent{
        kChannel, net::NetEvent{net::NetEvent::Server{protocol::ServerMessage{protocol::server_message::MemberUpserted{m}}}},
        screen.driver.app().entry(kChannel)->generation});
  }
}
BENCHMARK(BM_MemberChanges)->ArgName("presence")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
