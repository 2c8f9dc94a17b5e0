// An x between digits in a message and its link is drawn as the letter that
// was typed, in the real client against the local services: the line reads
// apart from the same line typed with a multiplication sign, and its
// "code 976x" is drawn as it is where no digit follows the x. Screenshots in
// both themes, in English and in Spanish, land in the build directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/text_cache.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::ClientOptions;
using pilsar::test::LocalServices;
using pilsar::test::sign_in_all;

// Where things sit in the 1280 x 720 window (read off the screenshots).
constexpr int kComposerX = 800, kComposerY = 670;
constexpr int kLineX = 310, kLineW = 700;  // clear of the avatar to past the end of the lines
constexpr int kBand = 14;                       // rows read around a line's middle
constexpr int kTypedY = 250, kTimesY = 272, kBareY = 294;  // middles of the three lines

using Columns = std::vector<std::array<double, 3>>;

Columns line_columns(Client& c, int middle) {
  return c.window().column_averages(kLineX, middle - kBand / 2, kLineW, kBand).value_or(Columns{});
}

// The first column with ink, against the background at the far right.
int first_ink(const Columns& cols) {
  for (std::size_t i = 0; i < cols.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k)
      if (std::abs(cols[i][k] - cols.back()[k]) > 8) return int(i);
  return -1;
}

// The largest difference of one channel over `width` columns from each line's first ink.
double largest_difference(const Columns& a, const Columns& b, int width) {
  const int sa = first_ink(a), sb = first_ink(b);
  if (sa < 0 || sb < 0 || sa + width > int(a.size()) || sb + width > int(b.size())) return 1e9;
  double most = 0;
  for (int i = 0; i < width; ++i)
    for (std::size_t k = 0; k < 3; ++k)
      most = std::max(most, std::abs(a[std::size_t(sa + i)][k] - b[std::size_t(sb + i)][k]));
  return most;
}

void send(Client& c, const std::string& text) {
  c.click(kComposerX, kComposerY);
  c.settle(200ms);
  c.type(text);
  c.settle(200ms);
  c.key("Return");
  c.settle();
}

struct Look {
  const char* theme;
  const char* lang;
};

class ExactTextWindow : public testing::TestWithParam<Look> {};

TEST_P(ExactTextWindow, AnXBetweenDigitsIsDrawnAsTyped) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  ClientOptions how;
  how.theme = GetParam().theme;
  how.lang = GetParam().lang;
  auto people = sign_in_all(*services, {{"alice", how}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  alice.settle(1000ms);

  // Links on loopback: their previews are refused without a request leaving the machine.
  send(alice, "code 976x5 https://127.0.0.1:9/size3x4");
  send(alice, "code 976\u00d75 https://127.0.0.1:9/size3\u00d74");
  send(alice, "code 976x");
  alice.settle(500ms);

  // "code 976x" up to the x's ink, two pixels short of where the 5 may start.
  pilsar::ui::TextCache texts;
  const auto& prefix =
      texts.layout("code 976x", pilsar::ui::Font::regular(), 14, 1.3f, -1, pilsar::ui::Align::Start);
  const auto& line = texts.layout("code 976x5 https://127.0.0.1:9/size3x4", pilsar::ui::Font::regular(), 14,
                                  1.3f, -1, pilsar::ui::Align::Start);
  const int prefix_w = int(std::floor(prefix.ink.w)) - 2;
  const int line_w = int(std::floor(line.ink.w));
  ASSERT_GT(prefix_w, 40);

  // A line is drawn faint until the server has it: read until the three settle.
  double same = 1e9, apart = 0;
  for (int tries = 0; tries < 20; ++tries) {
    const Columns typed = line_columns(alice, kTypedY), times = line_columns(alice, kTimesY),
                  bare = line_columns(alice, kBareY);
    ASSERT_EQ(typed.size(), std::size_t(kLineW));
    ASSERT_EQ(times.size(), std::size_t(kLineW));
    ASSERT_EQ(bare.size(), std::size_t(kLineW));
    same = largest_difference(typed, bare, prefix_w);
    apart = largest_difference(typed, times, line_w);
    if (same <= 12) break;
    alice.settle(300ms);
  }
  alice.shot(std::string("exact-text-window-") + GetParam().theme);
  std::printf("prefix %d px differs by %.1f; the line with \u00d7 by %.1f\n", prefix_w, same, apart);
  EXPECT_LE(same, 12) << "the x of \"976x5\" is drawn as the x of \"976x\"";
  EXPECT_GT(apart, 40) << "the line typed with x reads apart from the one typed with \u00d7";
  EXPECT_EQ(alice.close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Looks, ExactTextWindow,
                         testing::Values(Look{"dark", "en_US.UTF-8"}, Look{"light", "es_ES.UTF-8"}),
                         [](const testing::TestParamInfo<Look>& i) { return std::string(i.param.theme); });

}  // namespace
