// The real client in its window against hostile services on loopback: an
// account service that answers sign-in with a friends list nested 60,000
// brackets deep or never ending (the client stays within 100 MB of its memory
// before signing in and a close request still ends it), and an update service
// that sends its manifest a byte a second (a close request ends the client
// within 3 s all the same). Figures are printed for the record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_account/test_http_server.hpp"
#include "local/temp_dir.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pilsar::test::Client;
using pilsar::test::ClientOptions;
using pilsar::test::read_text;
using pilsar::test::TempDir;
using pilsar::testing::RecordedRequest;
using pilsar::testing::Reply;
using pilsar::testing::TestHttpServer;

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

Reply hostile_account(const RecordedRequest& r, bool endless) {
  if (r.method == "POST" && r.path() == "/v1/login")
    return Reply::json(200, R"({"session_token":"t-1","user":{"id":"6f1c0a52-3b7e-4d2a-9c1e-2f4b5a6d7e80",)"
                            R"("email":"ana@example.org","username":"ana","display_name":"Ana","avatar_url":null}})");
  if (r.path() == "/v1/friends") {
    if (!endless) return Reply::json(200, std::string(60000, '[') + std::string(60000, ']'));
    Reply reply = Reply::json(200, std::string(64 << 10, '['));
    reply.endless = true;
    return reply;
  }
  return Reply::json(404, R"({"error":"not_found","message":"no such thing"})");
}

// The client with every service address pointed at `service`.
ClientOptions against(const TestHttpServer& service, const std::filesystem::path& log) {
  ClientOptions o;
  o.saved_channel = false;
  o.command = {PILSAR_CLIENT_EXE};
  o.output = log;
  o.env = {{"PILSAR_AUTH_URL", service.base_url()},
           {"PILSAR_WEB_URL", service.base_url()},
           {"PILSAR_AVATAR_URL", service.base_url() + "/avatars"},
           {"PILSAR_UPDATE_URL", service.base_url() + "/update.json"},
           {"PILSAR_LOG", "info"},
           {"NO_COLOR", "1"}};
  return o;
}

class HostileAccount : public ::testing::TestWithParam<bool> {};

TEST_P(HostileAccount, FriendsListAfterSignInLeavesMemoryAndCloseBounded) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  const bool endless = GetParam();
  TestHttpServer service([endless](const RecordedRequest& r) { return hostile_account(r, endless); });
  TempDir logs;
  const auto log = logs.path / "client.out";
  Client client(against(service, log));
  ASSERT_TRUE(client.ok()) << read_text(log);
  client.settle();
  const long before_kb = status_kb(client.pid(), "VmRSS");
  ASSERT_GT(before_kb, 0);

  client.submit_sign_in("ana@example.org", "secret");
  // The friends list is asked for once signed in; its failure is logged.
  const auto end = Clock::now() + 90s;
  while (Clock::now() < end && read_text(log).find("friends not loaded") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  const std::string text = read_text(log);
  ASSERT_NE(text.find("friends not loaded"), std::string::npos) << text;
  const long peak_kb = status_kb(client.pid(), "VmHWM");
  ASSERT_GT(peak_kb, 0);

  const auto closing = Clock::now();
  const int status = client.close();
  const auto close_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing).count();
  std::printf("%s friends list: RSS before sign-in %ld MB, peak %ld MB, %llu body bytes sent, close took %lld ms\n",
              endless ? "endless" : "nested", before_kb / 1024, peak_kb / 1024,
              static_cast<unsigned long long>(service.body_bytes_sent()), static_cast<long long>(close_ms));
  EXPECT_LT(peak_kb - before_kb, 100 * 1024) << "peak " << peak_kb << " kB against " << before_kb << " kB";
  // Within the harness's own limit, which kills a client that does not end.
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, HostileAccount, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Endless" : "Nested"; });

// The update check (5 s after start) meets a manifest that comes a byte a
// second and would take an hour: the transfer is cancelled when the window
// closes, so the client ends within 3 s, by itself (not by the end's own time
// limit, which logs that it ended without waiting).
TEST(StalledUpdate, ClosingTheWindowEndsTheClientWithinThreeSeconds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  TestHttpServer service([](const RecordedRequest& r) {
    if (r.path() != "/update.json") return Reply::json(404, R"({"error":"not_found","message":"no such thing"})");
    Reply manifest = Reply::json(200, std::string(4096, ' '));
    manifest.drip = 1s;
    return manifest;
  });
  TempDir logs;
  const auto log = logs.path / "client.out";
  Client client(against(service, log));
  ASSERT_TRUE(client.ok()) << read_text(log);
  const auto asked = [&service] {
    for (const auto& r : service.requests())
      if (r.path() == "/update.json") return true;
    return false;
  };
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end && !asked()) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(asked()) << read_text(log);
  std::this_thread::sleep_for(1500ms);  // the first bytes of the manifest came
  ASSERT_GT(service.body_bytes_sent(), 0u);

  const auto closing = Clock::now();
  const int status = client.close();
  const auto close_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing).count();
  std::printf("stalled update check: the client ended %lld ms after the close request\n",
              static_cast<long long>(close_ms));
  EXPECT_EQ(status, 0) << "-2: still running 10 s after the close request\n" << read_text(log);
  EXPECT_LT(close_ms, 3000);
  EXPECT_EQ(read_text(log).find("ending without waiting"), std::string::npos) << read_text(log);
}

}  // namespace
