#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fake_account/test_http_server.hpp"
#include "http/async.hpp"
#include "http/http.hpp"
#include "local/scoped_env.hpp"
#include "local/stdout_capture.hpp"
#include "log/log.hpp"

namespace pilsar::http {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestHttpServer;

Client make_client(ClientOptions o = {}) {
  if (o.user_agent.empty()) o.user_agent = "test-agent/1";
  if (!o.timeout) o.timeout = std::chrono::seconds(5);
  auto c = Client::make(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

Reply echo(const RecordedRequest& r) {
  Reply reply = Reply::json(200, r.method + " " + r.target);
  reply.headers.emplace_back("X-Seen-Body", r.body);
  return reply;
}

TEST(HttpClient, SendsMethodsHeadersAndBodies) {
  TestHttpServer server(echo);
  auto client = make_client();
  struct Case {
    Method method;
    std::optional<std::string> body;
    std::string expected_length;  // "" when no Content-Length is sent
  };
  const Case cases[] = {
      {Method::Get, std::nullopt, ""},
      {Method::Post, std::string(R"({"a":1})"), "7"},
      {Method::Post, std::nullopt, "0"},
      {Method::Put, std::nullopt, "0"},
      {Method::Delete, std::nullopt, ""},
      {Method::Delete, std::string("x"), "1"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    Request req{.method = c.method, .url = server.base_url() + "/p?q=1", .headers = {}, .body = c.body, .cancel = {}};
    req.header("X-Custom", "v1");
    auto res = client.send(req);
    ASSERT_TRUE(res.has_value()) << method_name(c.method) << ": " << res.error().detail;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(method_name(c.method)) + " /p?q=1");
    EXPECT_EQ(res->url, server.base_url() + "/p?q=1");
    EXPECT_EQ(res->peer_ip, "127.0.0.1");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, method_name(c.method));
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    EXPECT_EQ(*seen[0].header("user-agent"), "test-agent/1");
    EXPECT_EQ(*seen[0].header("x-custom"), "v1");
    const std::string* length = seen[0].header("content-length");
    EXPECT_EQ(length ? *length : "", c.expected_length) << method_name(c.method);
    // libcurl's form-encoded default must never be claimed for our bodies.
    EXPECT_EQ(seen[0].header("content-type"), nullptr) << method_name(c.method);
    EXPECT_EQ(seen[0].header("expect"), nullptr);
  }
}

TEST(HttpClient, ReusesConnectionsAndIsSafeAcrossThreads) {
  TestHttpServer server(echo);
  auto client = make_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send({.url = server.base_url() + "/a"}).has_value());
  EXPECT_EQ(server.connections_accepted(), 1u);

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t, copy = client] {
      for (int i = 0; i < 5; ++i) {
        auto r = copy.send({.url = server.base_url() + "/t" + std::to_string(t)});
        if (r && r->body == "GET /t" + std::to_string(t)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 30);
  EXPECT_LE(server.connections_accepted(), 7u);
}

TEST(HttpClient, ErrorsCarryTheirTexts) {
  std::string closed_url;
  {
    TestHttpServer gone(echo);
    closed_url = gone.base_url() + "/x";
  }
  auto client = make_client();
  struct Case {
    Request request;
    ErrorKind kind;
    std::string text;
  };
  Request bad_header{.url = closed_url};
  bad_header.header("Authorization", "Bearer a\r\nInjected: 1");
  const Case cases[] = {
      {{.url = "not an address"}, ErrorKind::Builder, "builder error"},
      {{.url = "/v1/me"}, ErrorKind::Builder, "builder error"},
      {{.url = "ftp://127.0.0.1/x"}, ErrorKind::Builder, "builder error"},
      {bad_header, ErrorKind::Builder, "builder error"},
      {{.url = closed_url}, ErrorKind::Send, "error sending request for url (" + closed_url + ")"},
  };
  for (const auto& c : cases) {
    auto r = client.send(c.request);
    ASSERT_FALSE(r.has_value()) << c.request.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.request.url;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(reason_phrase(502), "Bad Gateway");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(HttpClient, TotalTimeLimitCoversASlowReply) {
  TestHttpServer server([](const RecordedRequest&) {
    Reply r = Reply::json(200, "{}");
    r.delay = std::chrono::seconds(5);
    return r;
  });
  auto client = make_client({.timeout = std::chrono::milliseconds(200)});
  auto r = client.send({.url = server.base_url() + "/slow"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Send);
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_EQ(r.error().text(), "error sending request for url (" + server.base_url() + "/slow)");
}

// A send on a thread of its own, so a transfer that never ends is seen as such:
// the server is stopped under it before the thread is waited for.
struct Running {
  std::unique_ptr<TestHttpServer> server;
  std::future<Result> result;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  Running(TestHttpServer::Handler handler, const Client& client, const std::string& path)
      : server(std::make_unique<TestHttpServer>(std::move(handler))),
        result(std::async(std::launch::async, [client, url = server->base_url() + path] {
          return client.send(Request{.url = url});
        })) {}
  ~Running() {
    server.reset();
    if (result.valid()) result.wait();
  }
  // The result when the send ended within `limit`; the elapsed time in `took`.
  std::optional<Result> within(std::chrono::milliseconds limit, std::chrono::milliseconds& took) {
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return result.get();
  }
};

TEST(HttpClient, AServerThatGoesQuietEndsTheTransferAfterTheStallLimit) {
  using namespace std::chrono_literals;
  // No total limit to speak of: only the stall rule can end these.
  auto client = make_client({.timeout = 120s, .stall = 1000ms});
  struct Case {
    const char* name;
    Reply reply;
    bool ends_in_error;
    ErrorKind kind;
  };
  Reply silent = Reply::json(200, "{}");
  silent.delay = 120s;  // accepts, reads the request, says nothing
  Reply quiet_body = Reply::json(200, "{\"a\":");
  quiet_body.hold = true;  // the head and part of the body, then nothing
  Reply too_slow = Reply::json(200, "{}");
  too_slow.drip = 1600ms;  // a byte now and then, but rarer than the limit allows
  Reply slow_but_alive = Reply::json(200, "{\"ab\":123}");
  slow_but_alive.drip = 250ms;  // 2.5 s in all, more than the limit, never quiet that long
  const Case cases[] = {
      {"silent", silent, true, ErrorKind::Send},
      {"quiet body", quiet_body, true, ErrorKind::Body},
      {"too slow", too_slow, true, ErrorKind::Body},
      {"slow but alive", slow_but_alive, false, ErrorKind::Send},
  };
  for (const auto& c : cases) {
    Running run([reply = c.reply](const RecordedRequest&) { return reply; }, client, "/quiet");
    std::chrono::milliseconds took{};
    auto r = run.within(10s, took);
    ASSERT_TRUE(r.has_value()) << c.name << ": still running after 10 s, the stall rule did not end it";
    if (!c.ends_in_error) {
      ASSERT_TRUE(r->has_value()) << c.name << ": " << r->error().detail;
      EXPECT_EQ((*r)->body, c.reply.body) << c.name;
      continue;
    }
    ASSERT_FALSE(r->has_value()) << c.name;
    EXPECT_EQ(r->error().kind, c.kind) << c.name;
    EXPECT_TRUE(r->error().timed_out) << c.name;
    EXPECT_EQ(r->error().detail, "no data for 1000 ms") << c.name;
    EXPECT_GE(took, 1000ms) << c.name;
    EXPECT_LT(took, 5000ms) << c.name;
  }
}

TEST(HttpClient, TheStopFlagCancelsTransfersInFlightAndLater) {
  using namespace std::chrono_literals;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Neither a total limit nor the stall rule would end a dripping reply soon.
  auto client = make_client({.timeout = 120s, .stall = std::nullopt, .stop = stop});
  auto other = make_client({.timeout = 120s});
  Reply drip = Reply::json(200, std::string(600, 'x'));
  drip.drip = 1000ms;
  Running run([drip](const RecordedRequest& r) { return r.path() == "/drip" ? drip : Reply::json(200, "{}"); },
              client, "/drip");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (run.server->requests().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(run.server->requests().size(), 1u);
  std::this_thread::sleep_for(1500ms);  // a byte or two of the body came

  const auto stopping = std::chrono::steady_clock::now();
  stop->store(true);
  std::chrono::milliseconds took{};
  auto r = run.within(10s, took);
  ASSERT_TRUE(r.has_value()) << "the transfer still runs after the stop";
  const auto after_stop = std::chrono::steady_clock::now() - stopping;
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(r->error().timed_out);
  EXPECT_LT(after_stop, 2s) << "a stop ends the transfer within about a second";

  // Later requests are refused before they reach the server; a client with
  // another flag is not touched.
  auto later = client.send({.url = run.server->base_url() + "/later"});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, ErrorKind::Cancelled);
  auto unaffected = other.send({.url = run.server->base_url() + "/other"});
  ASSERT_TRUE(unaffected.has_value()) << unaffected.error().detail;
  for (const auto& seen : run.server->requests()) EXPECT_NE(seen.path(), "/later");
}

TEST(HttpClient, RedirectsKeepCredentialsOnlyOnTheSameOrigin) {
  TestHttpServer other(echo);
  TestHttpServer server([&](const RecordedRequest& r) {
    auto to = [](int status, std::string where) {
      Reply reply = Reply::empty(status);
      reply.headers.emplace_back("Location", std::move(where));
      return reply;
    };
    if (r.path() == "/same") return to(302, "/landed");
    if (r.path() == "/see-other") return to(303, "/landed");
    if (r.path() == "/keep") return to(307, "/landed");
    if (r.path() == "/away") return to(308, other.base_url() + "/elsewhere");
    if (r.path() == "/loop") return to(302, "/loop");
    return echo(r);
  });
  auto client = make_client();
  struct Case {
    std::string path;
    TestHttpServer* lands_on;
    std::string final_method;
    bool keeps_body;
    bool keeps_token;
  };
  const Case cases[] = {
      {"/same", &server, "GET", false, true},
      {"/see-other", &server, "GET", false, true},
      {"/keep", &server, "POST", true, true},
      {"/away", &other, "POST", true, false},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    other.clear_requests();
    Request req{.method = Method::Post, .url = server.base_url() + c.path, .headers = {}, .body = "{}", .cancel = {}};
    req.header("Authorization", "Bearer secret-token").header("Content-Type", "application/json");
    req.header("Accept-Language", "es");
    auto r = client.send(req);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, 200);
    auto seen = c.lands_on->requests();
    ASSERT_FALSE(seen.empty());
    const auto& last = seen.back();
    EXPECT_EQ(r->url, c.lands_on->base_url() + last.target);
    EXPECT_EQ(last.method, c.final_method) << c.path;
    EXPECT_EQ(last.body, c.keeps_body ? "{}" : "") << c.path;
    EXPECT_EQ(last.header("authorization") != nullptr, c.keeps_token) << c.path;
    EXPECT_EQ(*last.header("accept-language"), "es");
  }

  auto looped = client.send({.url = server.base_url() + "/loop"});
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().kind, ErrorKind::Redirect);

  // A rule sees every address visited; Stop hands back the redirect reply.
  std::vector<std::string> seen_visited;
  auto ruled = make_client({.redirect = [&](const RedirectHop& hop) {
    seen_visited.assign(hop.visited.begin(), hop.visited.end());
    return hop.visited.size() < 2 ? RedirectAction::Follow : RedirectAction::Stop;
  }});
  auto stopped = ruled.send({.url = server.base_url() + "/loop"});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(seen_visited, (std::vector<std::string>{server.base_url() + "/loop", server.base_url() + "/loop"}));
}

TEST(HttpClient, StreamedBodiesCanBeStopped) {
  const std::string big(4 << 20, 'x');
  TestHttpServer server([&](const RecordedRequest&) {
    Reply r;
    r.body = big;
    return r;
  });
  auto client = make_client();

  std::size_t received = 0;
  int head_status = 0;
  BodyReader reader{[&](const Response& head) {
                      head_status = head.status;
                      return true;
                    },
                    [&](std::string_view chunk) {
                      received += chunk.size();
                      return received < 64 * 1024;
                    }};
  auto r = client.send({.url = server.base_url() + "/big"}, reader);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(head_status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_LT(received, big.size());

  // Read to the end, the same reader gets everything.
  received = 0;
  auto whole = client.send({.url = server.base_url() + "/big"},
                           BodyReader{nullptr, [&](std::string_view chunk) {
                                        received += chunk.size();
                                        return true;
                                      }});
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->stopped);
  EXPECT_EQ(received, big.size());

  // A cancel flag set before sending ends the request.
  Request cancelled{.url = server.base_url() + "/big"};
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  auto c = client.send(cancelled);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, ErrorKind::Cancelled);
}

TEST(HttpClient, BodiesOverTheirCapEndTheTransferWithABodyError) {
  constexpr std::uint64_t kCap = 1 << 20;
  constexpr std::uint64_t kErrorCap = 64 << 10;
  // Whatever the kernel buffers between the two ends, well short of an unbounded read.
  constexpr std::uint64_t kSlack = 16 << 20;
  const std::string chunk(64 << 10, 'x');
  TestHttpServer server([&](const RecordedRequest& r) {
    Reply reply;
    const std::string path = r.path();
    if (path.starts_with("/endless")) {
      reply.endless = true;
      reply.body = chunk;
    } else if (path == "/declared") {
      reply.body = std::string(kCap + 1, 'y');
    } else if (path == "/exact") {
      reply.body = std::string(kCap, 'z');
    } else if (path == "/error-page") {
      reply.status = 500;
      reply.body = std::string(kErrorCap + 1, 'e');
    } else if (path == "/moved") {
      reply.status = 302;
      reply.headers.emplace_back("Location", "/exact");
      reply.endless = true;
      reply.body = chunk;
    }
    if (path == "/endless-error") reply.status = 502;
    return reply;
  });
  auto client = make_client({.timeout = std::chrono::seconds(60)});
  struct Case {
    std::string path;
    Method method;
    bool streamed;
    int status;  // of the failed body; 0: the request succeeds
  };
  const Case cases[] = {
      {"/endless", Method::Get, false, 200},
      {"/endless", Method::Get, true, 200},
      {"/endless-error", Method::Get, false, 502},
      {"/declared", Method::Get, false, 200},
      {"/declared", Method::Get, true, 200},
      {"/error-page", Method::Get, false, 500},
      {"/moved", Method::Get, false, 302},
      {"/exact", Method::Get, false, 0},
      {"/declared", Method::Head, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.streamed ? " streamed" : "") + " " + method_name(c.method));
    const std::uint64_t sent_before = server.body_bytes_sent();
    Request request{.method = c.method, .url = server.base_url() + c.path};
    request.max_body = kCap;
    request.max_error_body = kErrorCap;
    std::uint64_t streamed = 0;
    BodyReader reader{nullptr, [&](std::string_view data) {
                        streamed += data.size();
                        return true;
                      }};
    auto r = c.streamed ? client.send(request, reader) : client.send(request);
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().detail;
      EXPECT_EQ(r->body.size(), c.method == Method::Head ? 0 : kCap);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Body) << r.error().detail;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().text(), "error reading response body from url (" + server.base_url() + c.path + ")");
    EXPECT_LE(streamed, kCap);
    if (c.path == "/declared") {
      EXPECT_EQ(streamed, 0u);  // refused by its length, before any byte
    }
    EXPECT_LE(server.body_bytes_sent() - sent_before, kCap + kSlack);
  }
}

TEST(HttpClient, AnEndlessReplyHeadFailsTheRequest) {
  TestHttpServer server([](const RecordedRequest&) {
    Reply r = Reply::json(200, "{}");
    for (int i = 0; i < 280; ++i) r.headers.emplace_back("X-Pad-" + std::to_string(i), std::string(1000, 'p'));
    return r;
  });
  auto client = make_client();
  auto r = client.send({.url = server.base_url() + "/head"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Send);
  EXPECT_EQ(r.error().detail, "reply head longer than 262144 bytes");
}

TEST(HttpClient, PeerFilterDecidesBeforeConnecting) {
  TestHttpServer server(echo);
  std::vector<PeerAddress> asked;
  auto refusing = make_client({.peer_filter = [&](const PeerAddress& p) {
    asked.push_back(p);
    return false;
  }});
  auto r = refusing.send({.url = server.base_url() + "/x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Send);
  EXPECT_EQ(server.connections_accepted(), 0u);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].ip, "127.0.0.1");
  EXPECT_EQ(asked[0].port, server.port());
  EXPECT_EQ(asked[0].bytes[0], 127);

  auto allowing = make_client({.peer_filter = [](const PeerAddress&) { return true; }});
  EXPECT_TRUE(allowing.send({.url = server.base_url() + "/x"}).has_value());
}

TEST(HttpClient, HttpsWithATrustedTestCa) {
  auto dir = std::filesystem::temp_directory_path() / ("pilsar-http-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = testing::make_test_ca(dir);
  {
    TestHttpServer server(echo, ca.server);
    auto trusted = make_client({.ca_file = ca.ca_file});
    auto ok = trusted.send({.url = server.base_url() + "/secure"});
    ASSERT_TRUE(ok.has_value()) << ok.error().detail;
    EXPECT_EQ(ok->body, "GET /secure");

    // The same server is refused by a client that does not trust the CA.
    auto other_dir = dir / "other";
    std::filesystem::create_directories(other_dir);
    auto stranger = make_client({.ca_file = testing::make_test_ca(other_dir).ca_file});
    auto refused = stranger.send({.url = server.base_url() + "/secure"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Send);
  }
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, SslCertFileChoosesTheTrustedRoots) {
  auto dir = std::filesystem::temp_directory_path() / ("pilsar-http-env-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "other");
  auto ca = testing::make_test_ca(dir);
  auto other = testing::make_test_ca(dir / "other");
  {
    TestHttpServer server(echo, ca.server);
    struct Case {
      const char* what;
      std::optional<std::string> env;  // SSL_CERT_FILE; nullopt: unset
      std::optional<std::string> own;  // the client's own ca_file
      bool reaches;
    };
    const Case cases[] = {
        {"the variable names the server's CA", ca.ca_file, std::nullopt, true},
        {"unset: the system's roots, which lack the test CA", std::nullopt, std::nullopt, false},
        {"empty counts as unset", std::string(), std::nullopt, false},
        {"another CA", other.ca_file, std::nullopt, false},
        {"a missing file never falls back to the system's roots", (dir / "missing.pem").string(), std::nullopt,
         false},
        {"the client's own file wins over the variable", other.ca_file, ca.ca_file, true},
        {"and the other way round", ca.ca_file, other.ca_file, false},
    };
    for (const auto& c : cases) {
      test::ScopedEnv env("SSL_CERT_FILE", c.env);
      auto client = make_client({.ca_file = c.own});
      auto reply = client.send({.url = server.base_url() + "/roots"});
      EXPECT_EQ(reply.has_value(), c.reaches) << c.what;
      if (reply) {
        EXPECT_EQ(reply->body, "GET /roots") << c.what;
      } else {
        EXPECT_EQ(reply.error().kind, ErrorKind::Send) << c.what;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, LoggedAddressesLeaveOutCredentialsAndQueries) {
  TestHttpServer server([](const RecordedRequest&) { return Reply::empty(204); });
  const std::string port = std::to_string(server.port());
  std::string logged;
  {
    log::install("pilsar_client::http=debug", "1");
    test::StdoutCapture out;
    auto client = make_client();
    const std::string url = "http://alice-login:hunter2@127.0.0.1:" + port + "/web/enter?code=one-time-77#frag";
    ASSERT_TRUE(client.send({.url = url}));
    ASSERT_FALSE(client.send({.url = "http://127.0.0.1:1/gone?token=tok-88"}));
    logged = out.text();
    log::install(std::nullopt, "1");
  }
  EXPECT_NE(logged.find("GET http://127.0.0.1:" + port + "/web/enter"), std::string::npos) << logged;
  EXPECT_NE(logged.find("GET http://127.0.0.1:1/gone failed"), std::string::npos) << logged;
  for (const char* secret : {"hunter2", "alice-login", "one-time-77", "frag", "tok-88", "?"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
  }
}

TEST(HttpClient, AsyncSendRunsOnThePoolAndResumesOnTheCaller) {
  TestHttpServer server(echo);
  auto client = make_client();
  asio::io_context io;
  asio::thread_pool pool(2);
  std::optional<Result> got;
  std::thread::id resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A named request: g++ 12 mishandles aggregate temporaries inside co_await.
        Request req{.url = server.base_url() + "/async"};
        got = co_await async_send(client, std::move(req), pool.get_executor(), asio::use_awaitable);
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  pool.join();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->body, "GET /async");
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace pilsar::http
