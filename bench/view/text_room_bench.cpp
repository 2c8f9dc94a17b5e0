// The real text room view over a room of 5000 messages of mixed markup at
// 1280 x 720: the cost of a rebuild plus redraw (goal: under 2 ms), of a
// scroll step (rows out of view are never built), and the resident memory of
// the process with the room on screen.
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
    for (std::int64_t i = 1; i <= 5000; ++i) {
      protocol::Message m;
      m.id = i;
      m.room_id = kRoom;
      m.author_id = ids[std::size_t(i / 3 % 3)];
      m.created_at = start + i * 40'000;
      m.body = kBodies[i % 4];
      if (i % 17 == 0) m.edited_at = m.created_at + 1000;
      h.messages[i] = std::move(m);
    }
    e.selected_room = kRoom;
    a.channels.push_back(std::move(e));
    entry = &a.channels.back();
    harness.theme(a.palette);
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
    std::printf("resident memory with the 5000-message room on screen: %.1f MiB\n", double(resident_kib()) / 1024.0);
  }
  benchmark::Shutdown();
  return 0;
}
