/*
 * Checks the log module: parse_filter turns comma-separated directives into target/level pairs or
 * rejects the whole text, and level_for picks a target's level from those pairs. install applies a
 * filter and a colour choice to this module's calls and to spdlog's default logger alike, and
 * format_line lays out one record. The install tests capture standard output around the same eight
 * candidate records and count substrings in it.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/local/stdout_capture.hpp"

namespace pilsar::log {
namespace {

using L = Level;
using test::StdoutCapture;

TEST(LogFilter, ParsesDirectives) {
  struct Case {
    const char* text;
    std::optional<std::vector<Directive>> want;
  };
  const Case cases[] = {
      {"", std::vector<Directive>{}},
      {"info", std::vector<Directive>{{"", L::info}}},
      {"warn,pilsar_client=info", std::vector<Directive>{{"", L::warn}, {"pilsar_client", L::info}}},
      {" pilsar_client::net = DEBUG , error ", std::vector<Directive>{{"pilsar_client::net", L::debug}, {"", L::error}}},
      {"off", std::vector<Directive>{{"", std::nullopt}}},
      {"pilsar_client=off,", std::vector<Directive>{{"pilsar_client", std::nullopt}}},
      {"verbose", std::nullopt},
      {"pilsar_client=loud", std::nullopt},
      {"=info", std::nullopt},
      {"a=b=c", std::nullopt},
      {"info,bogus", std::nullopt},
      {"pilsar client=info", std::nullopt},
  };
  // A nullopt want means the whole text is rejected, even when only one directive is bad. Empty
  // text gives no directives, a trailing comma is ignored, spaces are trimmed, levels match in any
  // case, and "off" becomes a directive with no level.
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.text), c.want) << c.text;
}

// The longest matching prefix decides, so pilsar_client::net::quic gets net's trace over
// pilsar_client's info. A target that matches nothing takes the bare default, or nullopt (nothing
// logged) when there is none.
TEST(LogFilter, MostSpecificPrefixWins) {
  const auto f = *parse_filter("warn,pilsar_client=info,pilsar_client::net=trace,pilsar_client::store=off");
  EXPECT_EQ(level_for(f, "pilsar_client::app"), L::info);
  EXPECT_EQ(level_for(f, "pilsar_client::net::quic"), L::trace);
  EXPECT_EQ(level_for(f, "pilsar_client::store"), std::nullopt);
  EXPECT_EQ(level_for(f, "ngtcp2"), L::warn);
  EXPECT_EQ(level_for(*parse_filter("pilsar_client=info"), "other"), std::nullopt);
}

// Installs a filter, logs one record per level for two targets and through spdlog,
// and returns what reached standard output.
std::string run_with(std::optional<std::string_view> filter, std::optional<std::string_view> no_color) {
  install(filter, no_color);
  StdoutCapture cap;
  for (auto target : {"pilsar_client::store", "somelib"}) {
    debug(target, "d {}", 1);
    info(target, "i {}", 2);
    warn(target, "w {}", 3);
  }
  spdlog::info("lib info");
  spdlog::error("lib error");
  return cap.text();
}

int count(const std::string& s, std::string_view what) {
  int n = 0;
  // Searching again one past each hit counts overlapping matches too.
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(LogInstall, DefaultWhenUnsetOrBad) {
  for (std::optional<std::string_view> filter : {std::optional<std::string_view>{}, std::optional<std::string_view>{"info,nonsense"}}) {
    const auto out = run_with(filter, "1");
    // Four lines: info and warn for pilsar_client::store, only warn for somelib, and only the
    // error from spdlog. A bad filter gives this same default, not its valid part.
    EXPECT_EQ(count(out, "\n"), 4) << out;
    EXPECT_EQ(count(out, "pilsar_client::store: i 2"), 1);
    EXPECT_EQ(count(out, "pilsar_client::store: w 3"), 1);
    EXPECT_EQ(count(out, "somelib: w 3"), 1);
    EXPECT_EQ(count(out, "somelib: i 2"), 0);
    EXPECT_EQ(count(out, "lib error"), 1);
    EXPECT_EQ(count(out, "lib info"), 0);
  }
}

TEST(LogInstall, EmptyFilterLogsNothing) { EXPECT_EQ(run_with("", std::nullopt), ""); }

TEST(LogInstall, ExplicitFilterReachesLibraries) {
  const auto out = run_with("debug,pilsar_client=warn", "1");
  EXPECT_EQ(count(out, "pilsar_client::store:"), 1);
  // debug lets through somelib's three records and spdlog's info, while pilsar_client=warn leaves
  // the store target only its warning.
  EXPECT_EQ(count(out, "somelib:"), 3);
  EXPECT_EQ(count(out, "lib info"), 1);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(LogInstall, ColoursUnlessNoColorIsNonEmpty) {
  EXPECT_NE(run_with("warn", std::nullopt).find("\x1b["), std::string::npos);
  EXPECT_NE(run_with("warn", "").find("\x1b["), std::string::npos);
  EXPECT_EQ(run_with("warn", "1").find("\x1b["), std::string::npos);
}

TEST(LogFormat, LineHoldsTimeLevelTargetMessage) {
  const auto line = format_line("pilsar_client::net", L::warn, "lost", false);
  // 2026-01-02T03:04:05.123456Z  WARN pilsar_client::net: lost
  ASSERT_EQ(line.size(), 27 + 1 + 5 + 1 + 19 + 1 + 4);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_EQ(line.substr(27), "  WARN pilsar_client::net: lost");
}

}  // namespace
}  // namespace pilsar::log
