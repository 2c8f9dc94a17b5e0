// The real text room view over a room at the bound of messages held per room
// (20,000, of mixed markup) at 1280 x 720: the cost of a rebuild plus redraw,
// of a key press in the composer with its update, rebuild and redraw (goal
// for both: under 2 ms, whatever the room's size), of a scroll step (rows out
// of view are never built), and the resident memory of the process with the
// room on screen; and the update's cost of one more message in that room.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "app/core.hpp"
#include "app_driver/app_driver.hpp"
#include "ui/headless.hpp"
#include "view/channel_parts.hpp"

namespace {

using namespace pilsar;

constexpr std::int64_t kRoom = 1;
constexpr std::int64_t kMessages = 20000;

// Stores through the room's own bookkeeping where there is one (the bench is
// also built against the code before it, for runs that compare the two).
template <class History>
void store(History& h, protocol::Message m) {
  if constexpr (requires { h.put(m); }) h.put(std::move(m));
  else h.messages[m.id] = std::move(m);
}

const char* const kBodies[] = {
    "a short line of chat",
    "**bold** and *italic* with `inline code` and https://example.org/page.",
    "@bob did you see this? a longer message that wraps onto a second line in a column of this width, "
    "with words and an emoji 🎉 for good measure",
    "مرحبا بالعالم — 你好，世界 — mixed scripts in one message",
};

struct Room {
  test::AppDriver driver;
  app::ChannelEntry* entry = nullptr;
  ui::Harness harness{1280, 720};

  Room() {
    app::App& a = driver.app();
    app::ChannelEntry e;
    e.server.id = 1;
    e.status.value = app::ChannelStatus::Connected{};
    e.commands.emplace();
    e.connection.emplace();
    auto& c = *e.connection;
    const char* names[] = {"alice", "bob", "carol"};
    std::vector<app::Uuid> ids;
    for (int i = 0; i < 3; ++i) {
      protocol::Member m;
      m.user_id = *app::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000" + std::to_string(i + 1));
      m.username = m.display_name = names[i];
      c.members.upsert(m);
      ids.push_back(m.user_id);
    }
    c.you = c.members.at(ids[0]);
    c.rooms.push_back(protocol::Room{.id = kRoom, .kind = protocol::RoomKind::Text, .name = "general"});
    auto& h = c.messages[kRoom];
    h.requested = true;
    h.has_more = true;
    const std::int64_t start = 1'700'000'000'000;
    for (std::int64_t i = 1; i <= kMessages; ++i) {
      protocol::Message m;
      m.id = i;
      m.room_id = kRoom;
      m.author_id = ids[std::size_t(i / 3 % 3)];
      m.created_at = start + i * 40'000;
      m.body = kBodies[i % 4];
      if (i % 17 == 0) m.edited_at = m.created_at + 1000;
      store(h, std::move(m));
    }
    e.selected_room = kRoom;
    a.channels.push_back(std::move(e));
    entry = &a.channels.back();
    a.view_channel = 1;
    harness.theme(a.palette);
    // Messages the view emits go to the application, as the runner does.
    harness.update([this](const ui::Msg& m) -> ui::Task {
      if (const auto* message = std::any_cast<app::Message>(&m)) return driver.app().update(*message);
      return {};
    });
    rebuild();
    harness.frame();
  }
  void rebuild() {
    harness.view([this] { return view::view_text_room(driver.app(), *entry, *entry->connection); });
  }
};

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_RebuildAndRedraw(benchmark::State& state) {
  Room room;
  for (auto _ : state) {
    room.rebuild();
    room.harness.frame();
  }
  state.counters["rss_MiB"] = double(resident_kib()) / 1024.0;
}
BENCHMARK(BM_RebuildAndRedraw)->Unit(benchmark::kMillisecond);

void BM_KeyPress(benchmark::State& state) {
  Room room;
  auto composer = room.harness.find_id("composer");
  if (!composer) {
    state.SkipWithError("no composer");
    return;
  }
  room.harness.click(composer->x + 10, composer->y + composer->h / 2);
  room.harness.frame();
  int n = 0;
  for (auto _ : state) {
    room.harness.type("a");
    room.harness.frame();
    if (++n % 40 == 0) room.entry->composer.clear();  // the next key press shows it
  }
}
BENCHMARK(BM_KeyPress)->Unit(benchmark::kMillisecond);

// A new message in the room at its bound: stored, laid out, the oldest dropped.
void BM_NewMessageAtTheBound(benchmark::State& state) {
  Room room;
  app::App& a = room.driver.app();
  const auto& held = room.entry->connection->messages.at(kRoom).messages;
  protocol::Message m = held.rbegin()->second;
  for (auto _ : state) {
    ++m.id;
    m.created_at += 40'000;
    benchmark::DoNotOptimize(
        app::handle_server_message(a, *room.entry, protocol::ServerMessage::MessageCreated{m, std::nullopt}));
  }
  state.counters["held"] = double(held.size());
}
BENCHMARK(BM_NewMessageAtTheBound)->Unit(benchmark::kMicrosecond);

void BM_ScrollStep(benchmark::State& state) {
  Room room;
  int step = 0;
  for (auto _ : state) {
    room.harness.wheel(640, 300, (step++ % 40) < 20 ? 1.0f : -1.0f);
    room.harness.frame();
  }
}
BENCHMARK(BM_ScrollStep)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  {
    Room room;
    std::printf("resident memory with the %lld-message room on screen: %.1f MiB\n", static_cast<long long>(kMessages),
                double(resident_kib()) / 1024.0);
  }
  benchmark::Shutdown();
  return 0;
}
