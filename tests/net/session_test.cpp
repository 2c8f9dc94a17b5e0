// The channel session against a real channel server over loopback QUIC.
#include <functional>

#include <pilsar/protocol/voice.hpp>

#include "harness.hpp"
#include "log/log.hpp"
#include "support/local/stdout_capture.hpp"
#include "net/voice_sink.hpp"
#include "screen/hub.hpp"

namespace pilsar::net::test {
namespace {

using protocol::ClientMessage;
using protocol::ServerMessage;

ServerMessage pong(std::uint64_t n) { return ServerMessage{ServerMessage::Pong{n}}; }
ClientMessage typing(std::int64_t room) { return ClientMessage{ClientMessage::Typing{room}}; }

// The screen slot is read under its mutex and counts as attached only when both a session and an
// endpoint are set; either one missing means detached.
bool screen_attached(Harness& h) {
  std::lock_guard lock(h.slots.screen->mu);
  return h.slots.screen->session != nullptr && h.slots.screen->endpoint.has_value();
}

// The bool parameter is passed to Harness to choose an IPv6 (true) or IPv4 loopback server.
class Connected : public ::testing::TestWithParam<bool> {};

// Follows one stream through its whole life: handshake, slots filled, traffic both ways, voice
// relay, then the application releasing its queue.
TEST_P(Connected, HelloRequestsMessagesVoiceAndBye) {
  Harness h(GetParam());
  auto config = h.config();
  config.invite = "inv-1";
  config.password = "pw";
  // Before any stream has run, the media slot holds no connection.
  EXPECT_FALSE(h.slots.media->get().has_value());
  auto stream = start_channel_stream(h.runtime, config, fast_settings());
  auto& events = stream.events();

  // Connecting always comes first; Connected then carries the version, features, welcome and
  // certificate fingerprint exactly as the test server sent them.
  EXPECT_TRUE(next_event(events).is<NetEvent::Connecting>());
  auto connected = next_event(events);
  auto* c = connected.get_if<NetEvent::Connected>();
  ASSERT_NE(c, nullptr) << connected.fmt_debug();
  EXPECT_EQ(c->version, "0.9.0");
  EXPECT_EQ(c->features, (std::vector<std::string>{"signed-messages", "profile-refresh"}));
  EXPECT_EQ(c->welcome.server_name, "Test channel");
  // The fingerprint reported is the server certificate's, which is the value a later pin is
  // compared with.
  EXPECT_EQ(c->fingerprint, h.server.fingerprint());

  // The server records each hello; this one must carry a valid certificate and proof, plus the
  // invite and password taken from the config.
  auto hellos = h.server.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_TRUE(hellos[0].certificate_ok);
  EXPECT_TRUE(hellos[0].proof_ok);
  EXPECT_EQ(hellos[0].hello.invite, "inv-1");
  EXPECT_EQ(hellos[0].hello.password, "pw");
  EXPECT_EQ(hellos[0].hello.client_version, "0.3.10");
  EXPECT_EQ(hellos[0].hello.features.size(), 13u);

  // The slots are filled right after the event, one after the other.
  ASSERT_TRUE(h.server.wait_for([&](auto&) {
    // The slots are filled after the Connected event has been sent, so the test polls with
    // wait_for instead of checking at once.
    return h.slots.voice.has_connection() && h.slots.media->get().has_value() && screen_attached(h);
  }));
  EXPECT_TRUE(h.slots.media->get().has_value());
  EXPECT_TRUE(screen_attached(h));

  // Requests and server messages both ways, in order, many at once. The
  // server's burst is more than both queues hold while nothing is read, so
  // the session waits on a full event queue with requests arriving meanwhile.
  constexpr int kCount = 1000;
  std::vector<ServerMessage> burst;
  for (int i = 0; i < kCount; ++i) burst.push_back(pong(static_cast<std::uint64_t>(i)));
  ASSERT_TRUE(h.server.send(burst));
  // Requests are sent from another thread while this thread sleeps, so both directions stay busy
  // while no events are read; an ASSERT inside the lambda returns only from the lambda.
  std::thread requests([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(c->commands.send(typing(i)));
  });
  // The pause lets both queues fill up before the reads begin, forcing the session to wait on its
  // full event queue.
  std::this_thread::sleep_for(100ms);
  // Each pong arrives as its own Server event, in the server's order.
  for (int i = 0; i < kCount; ++i) {
    auto e = next_event(events);
    auto* s = e.get_if<NetEvent::Server>();
    ASSERT_NE(s, nullptr) << e.fmt_debug();
    ASSERT_EQ(s->message, pong(static_cast<std::uint64_t>(i)));
  }
  requests.join();
  // The server must end up with all kCount requests, in the order they were sent.
  ASSERT_TRUE(h.server.wait_for([&](auto& s) { return s.messages().size() == kCount; }));
  auto seen = h.server.messages();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], typing(i));

  // Voice out through the transport, relayed back to the engine in the sink.
  audio::AudioEngine engine;
  engine.shared = std::make_shared<audio::AudioShared>();
  set_voice_sink(*h.slots.voice_sink, engine);
  h.server.set_relay_ssrc(4242);
  const std::vector<std::uint8_t> opus(40, 0x5a);
  auto heard = [&] {
    std::lock_guard lock(engine.shared->peers_mutex);
    return engine.shared->peers.contains(4242);
  };
  ASSERT_TRUE(h.server.wait_for([&](auto&) {
    // A packet is sent on every poll, so a packet that never arrives doesn't stall the wait.
    h.slots.voice.send(protocol::encode_voice_packet(opus, 1, 960));
    return heard();
  }));

  // The application lets go of the queue: "bye", and the stream ends.
  c->commands.reset();
  auto last = next_event(events);
  EXPECT_EQ(last.fmt_debug(), R"(Failed(Unreachable("closed")))");
  EXPECT_TRUE(h.server.wait_for([](auto& s) { return !s.close_reasons().empty(); }));
  EXPECT_EQ(h.server.close_reasons(), std::vector<std::string>{"bye"});
  EXPECT_EQ(h.slots.media->get().error(), "Not connected");
  EXPECT_FALSE(h.slots.voice.has_connection());
  EXPECT_FALSE(screen_attached(h));
  // No event follows within 2 s, and the receiver reports that the stream has ended.
  EXPECT_FALSE(events.recv_for(2000ms).has_value());
  EXPECT_TRUE(events.ended());
}

// Names the two instances ipv4 and ipv6 after their parameter.
INSTANTIATE_TEST_SUITE_P(Loopback, Connected, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ipv6" : "ipv4"; });

// With no listener and no pin, the stream tries three times, waiting 1 s and then 2 s, and gives
// up with the last reason.
TEST(Stream, UnreachableUnpinnedChannelGivesUpAfterThreeAttempts) {
  Harness h;
  auto config = h.config();
  {
    // The server takes a port and is destroyed at the end of the block, leaving that port with
    // nothing answering.
    testing::ChannelServer gone;  // a port where nothing answers any more
    config.port = gone.port();
  }
  auto settings = fast_settings();
  // A 200 ms connect limit makes each attempt fail quickly with "timed out".
  settings.connect_timeout = 200ms;
  log::install(std::nullopt, "1");
  // Stdout is captured so the WARN records written by the installed logger can be counted.
  pilsar::test::StdoutCapture out;
  auto stream = start_channel_stream(h.runtime, config, settings);
  EXPECT_EQ(events_until<NetEvent::Failed>(stream.events(), h.kept),
            (std::vector<std::string>{"Connecting", "Retrying(1000ms)", "Connecting", "Retrying(2000ms)",
                                      "Connecting", R"(Failed(Unreachable("timed out")))"}));
  // One record per failed attempt, naming the reason and the host.
  const std::string logged = out.text();
  std::size_t records = 0;
  const std::string record = "WARN pilsar_client::net: connection failed: timed out host=127.0.0.1\n";
  // Each match moves the search one past its start, so every occurrence of the full line, newline
  // included, is counted.
  for (std::size_t at = 0; (at = logged.find(record, at)) != std::string::npos; ++at) ++records;
  EXPECT_EQ(records, 3u) << logged;
}

// Each case sets up the harness and an optional pin, then names the failure expected, the close
// reasons the server should see and the number of hellos it should receive.
TEST(Stream, FatalFailuresEndTheStreamAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::optional<protocol::Fingerprint> pin;
    std::string failed;
    std::vector<std::string> close_reasons;
    std::size_t hellos;
  };
  const protocol::Fingerprint other{{1, 2, 3}};
  const std::vector<Case> cases = {
      {"pin mismatch", [](Harness&) {}, other, "Failed(IdentityChanged)", {}, 0},
      {"newer server", [](Harness& h) { h.server.set_hello_protocol(3); }, {}, "Failed(ClientTooOld)", {"version"}, 0},
      {"older server", [](Harness& h) { h.server.set_hello_protocol(1); }, {}, "Failed(ServerTooOld)", {"version"}, 0},
      {"rejected",
       [](Harness& h) {
         // A WrongPassword rejection comes after the one hello and is fatal, with no close reason
         // recorded.
         h.server.set_reply(ServerMessage{ServerMessage::Rejected{{protocol::RejectReason::WrongPassword}}});
       },
       {},
       "Failed(Rejected(WrongPassword))",
       {},
       1},
      {"session expired",
       [](Harness& h) {
         // A 401 from the certificate endpoint becomes SessionExpired before any connection, so no
         // hello is sent.
         h.fake.set_reply("POST", "/v1/certificate",
                          testing::Reply::json(401, R"({"error":"unauthorized","message":"gone"})"));
       },
       {},
       "Failed(SessionExpired)",
       {},
       0},
      {"email unverified",
       [](Harness& h) {
         // A 403 with the email_unverified error code becomes EmailUnverified, again before any
         // hello.
         h.fake.set_reply("POST", "/v1/certificate",
                          testing::Reply::json(403, R"({"error":"email_unverified","message":"x"})"));
       },
       {},
       "Failed(EmailUnverified)",
       {},
       0},
      {"removed",
       [](Harness& h) { h.server.set_script({pong(1), ServerMessage{ServerMessage::Removed{true}}, pong(2)}); },
       {},
       "Failed(Removed { banned: true })",
       {"bye"},
       1},
      {"signed in elsewhere",
       [](Harness& h) { h.server.set_script({ServerMessage{ServerMessage::SignedInElsewhere{}}}); },
       {},
       "Failed(SignedInElsewhere)",
       {"bye"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case keeps server scripts and fake replies from carrying over.
    Harness h;
    c.arrange(h);
    log::install(std::nullopt, "1");
    pilsar::test::StdoutCapture out;
    auto stream = start_channel_stream(h.runtime, h.config(c.pin), fast_settings());
    auto seen = events_until<NetEvent::Failed>(stream.events(), h.kept);
    // Fatal failures must not write the "connection failed" record, which belongs to attempts that
    // are retried.
    EXPECT_EQ(out.text().find("connection failed"), std::string::npos) << out.text();
    // Nothing retried; a message before the removal still arrives, none after it.
    std::vector<std::string> expected{"Connecting", c.failed};
    // Removed and SignedInElsewhere arrive after the Welcome, so a Connected event comes before
    // the failure; on removal the scripted pong before it is delivered and the one after it is
    // not.
    if (c.name == std::string("removed") || c.name == std::string("signed in elsewhere"))
      expected.insert(expected.begin() + 1, "Connected(" + h.server.fingerprint().fmt_display() + ")");
    if (c.name == std::string("removed")) expected.insert(expected.begin() + 2, "Server(Pong(1))");
    EXPECT_EQ(seen, expected);
    // The wait happens only when a close is expected; otherwise the check below runs at once that
    // the server saw no reason.
    if (!c.close_reasons.empty()) {
      EXPECT_TRUE(h.server.wait_for([&](auto&) { return !h.close_reasons().empty(); }));
    }
    EXPECT_EQ(h.close_reasons(), c.close_reasons);
    // A pin mismatch and a version failure stop before any hello is sent (0); the other cases send
    // exactly one.
    EXPECT_EQ(h.server.hellos().size(), c.hellos);
  }
}

// A CertificateExpired rejection is retried with a new certificate; once the reply is cleared, the
// second attempt connects, and the account service has seen two certificate requests.
TEST(Stream, ExpiredCertificateIsFetchedAgain) {
  Harness h;
  h.server.set_reply(ServerMessage{ServerMessage::Rejected{{protocol::RejectReason::CertificateExpired}}});
  auto stream = start_channel_stream(h.runtime, h.config(), fast_settings());
  EXPECT_EQ(events_until<NetEvent::Retrying>(stream.events(), h.kept),
            (std::vector<std::string>{"Connecting", "Retrying(1000ms)"}));
  // nullopt restores the normal reply, a Welcome.
  h.server.set_reply(std::nullopt);
  auto seen = events_until<NetEvent::Connected>(stream.events(), h.kept);
  EXPECT_EQ(seen.back(), "Connected(" + h.server.fingerprint().fmt_display() + ")");
  EXPECT_EQ(h.certificate_requests(), 2u);
}

TEST(Stream, ReconnectsAfterRestartWithoutCredentialsAndPinsTheCertificate) {
  Harness h;
  auto config = h.config();
  config.invite = "inv-1";
  auto stream = start_channel_stream(h.runtime, config, fast_settings());
  auto& events = stream.events();
  // Two events are expected here: Connecting, then Connected.
  ASSERT_EQ(events_until<NetEvent::Connected>(events, h.kept).size(), 2u);

  // A restart with the same certificate drops the session; the stream retries after 1 s and
  // reconnects to the same pinned identity.
  h.server.restart();
  auto seen = events_until<NetEvent::Connected>(events, h.kept);
  // At least Retrying, Connecting and Connected appear; more attempts can come in while the server
  // is still restarting.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "Retrying(1000ms)");
  EXPECT_EQ(seen.back(), "Connected(" + h.server.fingerprint().fmt_display() + ")");
  auto hellos = h.server.hellos();
  ASSERT_GE(hellos.size(), 2u);
  // Only the first hello carries the invite, because reaching the server dropped the credentials
  // for later attempts.
  EXPECT_EQ(hellos.front().hello.invite, "inv-1");
  EXPECT_EQ(hellos.back().hello.invite, std::nullopt);

  // Another certificate on the same address is no longer trusted.
  h.server.restart(/*new_certificate=*/true);
  seen = events_until<NetEvent::Failed>(events, h.kept);
  EXPECT_EQ(seen.back(), "Failed(IdentityChanged)");
}

// Bytes after the Welcome that can't be read end the session with a retry, not a fatal failure,
// and the stream then connects again.
TEST(Stream, GarbageAfterTheWelcomeEndsTheSessionAndItRetries) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"unknown variant", {0, 0, 0, 1, 0xee}},
      {"oversized frame", {0x00, 0x10, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto stream = start_channel_stream(h.runtime, h.config(), fast_settings());
    auto& events = stream.events();
    ASSERT_EQ(events_until<NetEvent::Connected>(events, h.kept).size(), 2u);
    // The pong sent before the bad bytes is still delivered before the Retrying event.
    ASSERT_TRUE(h.server.send(pong(5)));
    ASSERT_TRUE(h.server.send_raw(c.bytes));
    EXPECT_EQ(events_until<NetEvent::Retrying>(events, h.kept), (std::vector<std::string>{"Server(Pong(5))", "Retrying(1000ms)"}));
    EXPECT_EQ(events_until<NetEvent::Connected>(events, h.kept).back(),
              "Connected(" + h.server.fingerprint().fmt_display() + ")");
  }
}

// The user's texts name no reason ("Offline. Retrying in 1 s."), so every
// failed or dropped session says why in the log, at WARN.
TEST(Stream, EveryFailureLogsItsReason) {
  // Each case breaks the session either before the stream starts or once it is connected, then
  // lists text parts that must appear in the WARN log.
  struct Case {
    const char* name;
    std::function<void(Harness&)> before;  // before the stream starts
    std::function<void(Harness&)> after;   // once connected
    std::vector<std::string> logged;       // parts of the record
  };
  const std::string net = "WARN pilsar_client::net: ";
  const Case cases[] = {
      {"garbage after the welcome", nullptr, [](Harness& h) { ASSERT_TRUE(h.server.send_raw({0, 0, 0, 1, 0xee})); },
       {net + "connection dropped: undecodable server message: "}},
      {"oversized frame after the welcome", nullptr,
       [](Harness& h) { ASSERT_TRUE(h.server.send_raw({0x00, 0x10, 0x00, 0x01})); },
       {net + "connection dropped: reading the control stream: frame of 1048577 bytes exceeds the limit",
        "host=127.0.0.1"}},
      {"server closes", nullptr, [](Harness& h) { h.server.close_client("maintenance"); },
       {net + "connection dropped: ", "maintenance", "host=127.0.0.1"}},
      {"certificate 503",
       [](Harness& h) { h.fake.set_reply("POST", "/v1/certificate", testing::Reply{503, "busy"}); }, nullptr,
       {net + R"(connection failed: certificate: Network("HTTP 503 Service Unavailable") host=127.0.0.1)"}},
      {"certificate garbage",
       [](Harness& h) { h.fake.set_reply("POST", "/v1/certificate", testing::Reply::json(200, "garbage")); },
       nullptr, {net + R"(connection failed: certificate: Network("error decoding response body") host=127.0.0.1)"}},
      {"unreadable hello", [](Harness& h) { h.server.set_mode(testing::HelloMode::Garbage); }, nullptr,
       {net + "connection failed: unreadable hello host=127.0.0.1"}},
      {"rejected hello",
       [](Harness& h) {
         h.server.set_reply(ServerMessage{ServerMessage::Rejected{{protocol::RejectReason::WrongPassword}}});
       },
       nullptr, {net + "connection given up: Rejected(WrongPassword) host=127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.before) c.before(h);
    log::install(std::nullopt, "1");
    // The capture is held in an optional so it can be ended before the checks; otherwise failure
    // messages would be swallowed by the capture.
    std::optional<pilsar::test::StdoutCapture> out(std::in_place);
    auto stream = start_channel_stream(h.runtime, h.config(), fast_settings());
    // Cases with an after step first wait for Connected, so the break happens in an established
    // session.
    if (c.after) {
      ASSERT_EQ(events_until<NetEvent::Connected>(stream.events(), h.kept).size(), 2u);
      c.after(h);
    }
    // Collecting stops at the first Retrying or Failed event; the rejected case ends with Failed
    // and logs "given up".
    const auto seen = events_until<NetEvent::Retrying>(stream.events(), h.kept);
    const std::string logged = out->text();
    out.reset();  // failures below print where they are seen
    ASSERT_FALSE(seen.empty());
    // Each part is searched for separately, so text between the parts, such as decoder details, is
    // free to vary.
    for (const auto& part : c.logged) EXPECT_NE(logged.find(part), std::string::npos) << part << " in " << logged;
  }
}

// Runs run_channel_session directly on a SessionRunner so its outcome can be checked; every hello
// fault here must give a Retry with its exact text.
TEST(Session, HelloFailuresAreRetriedWithTheirReason) {
  struct Case {
    const char* name;
    testing::HelloMode mode;
    std::optional<ServerMessage> reply;
    std::string text;  // exact, or a prefix when it ends with "*"
  };
  const Case cases[] = {
      {"stream closed", testing::HelloMode::CloseStream, {}, "closed during handshake"},
      {"oversized hello", testing::HelloMode::OversizedFrame, {}, "frame of 1048577 bytes exceeds the limit"},
      {"unreadable hello", testing::HelloMode::Garbage, {}, "unreadable hello"},
      {"silent server", testing::HelloMode::Silent, {}, "handshake timed out"},
      {"pong reply", testing::HelloMode::Normal, pong(9), "unexpected Pong(9)"},
      {"too many attempts",
       testing::HelloMode::Normal,
       ServerMessage{ServerMessage::Rejected{{protocol::RejectReason::TooManyAttempts}}},
       "too many attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.set_mode(c.mode);
    h.server.set_reply(c.reply);
    SessionRunner runner;
    auto settings = fast_settings();
    // A silent server is cut off only by the hello limit, which is shortened to 300 ms to keep the
    // case quick.
    if (c.mode == testing::HelloMode::Silent) settings.hello_timeout = 300ms;
    auto outcome = runner.run(h.config(), std::nullopt, settings);
    EXPECT_EQ(outcome.fmt_debug(), "Retry(\"" + c.text + "\")");
  }
}

// Closing in the middle of the hello must give a retry; the exact text is not fixed.
TEST(Session, ServerClosingMidHelloIsRetried) {
  Harness h;
  h.server.set_mode(testing::HelloMode::CloseMidHello);
  SessionRunner runner;
  auto outcome = runner.run(h.config(), std::nullopt);
  EXPECT_TRUE(outcome.is<SessionOutcome::Retry>()) << outcome.fmt_debug();
}

TEST(Stream, ScreenFramesFromTheServerReachTheirWatcher) {
  Harness h;
  // A small bounded queue, holding 4 items, is registered under the mutex as the watcher for key
  // 0x01020304 before the stream starts.
  auto [tx, rx] = notify::bounded_queue<std::vector<std::uint8_t>>(4);
  {
    std::lock_guard lock(h.slots.screen->mu);
    h.slots.screen->watchers.emplace(0x01020304u, tx);
  }
  auto stream = start_channel_stream(h.runtime, h.config(), fast_settings());
  ASSERT_EQ(events_until<NetEvent::Connected>(stream.events(), h.kept).size(), 2u);
  // The frame helper sets the kind byte and then bytes 1 to 4, so each frame is addressed to the
  // watcher registered under 0x01020304.
  auto frame = [](std::uint8_t kind, std::size_t size) {
    std::vector<std::uint8_t> f(size, 0x33);
    f[0] = kind;
    f[1] = 1, f[2] = 2, f[3] = 3, f[4] = 4;
    return f;
  };
  // Of the three frames sent, only the third, kind 1 and 70000 bytes long, may reach the watcher.
  ASSERT_TRUE(h.server.send_uni(frame(1, 13)));      // too short: dropped
  ASSERT_TRUE(h.server.send_uni(frame(2, 20)));      // another kind: dropped
  ASSERT_TRUE(h.server.send_uni(frame(1, 70000)));   // a frame
  std::optional<std::vector<std::uint8_t>> got;
  // The one frame arrives whole within 5 s, and nothing else is left in the queue.
  ASSERT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s, got), notify::RecvStatus::item);
  EXPECT_EQ(got->size(), 70000u);
  EXPECT_FALSE(rx.try_recv());
}

// Ending the stream's scope must still send "bye" even while the session is blocked on a full
// event queue.
TEST(Stream, DroppingTheStreamClosesWithBye) {
  Harness h;
  {
    auto stream = start_channel_stream(h.runtime, h.config(), fast_settings());
    ASSERT_EQ(events_until<NetEvent::Connected>(stream.events(), h.kept).size(), 2u);
    // With the event queue full, the session waits on it; dropping still ends it.
    std::vector<ServerMessage> burst(kEventQueueCapacity + 10, pong(1));
    ASSERT_TRUE(h.server.send(burst));
    // The short sleep lets the burst arrive and fill the queue before the stream is dropped.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(h.server.wait_for([](auto& s) { return !s.close_reasons().empty(); }));
  EXPECT_EQ(h.server.close_reasons(), std::vector<std::string>{"bye"});
  // The media slot is cleared as the session ends, which can happen after the close reaches the
  // server, so the test waits for it.
  EXPECT_TRUE(h.server.wait_for([&](auto&) { return !h.slots.media->get().has_value(); }));
}

// With a silent server and a 60 s hello limit, only dropping the stream can end this session in
// time.
TEST(Stream, DroppingTheStreamInterruptsAStalledHello) {
  Harness h;
  h.server.set_mode(testing::HelloMode::Silent);
  auto settings = fast_settings();
  settings.hello_timeout = 60s;
  {
    auto stream = start_channel_stream(h.runtime, h.config(), settings);
    ASSERT_TRUE(next_event(stream.events()).is<NetEvent::Connecting>());
    // Waiting for the server to see the connection makes sure the drop lands during the hello, not
    // before the connection exists.
    ASSERT_TRUE(h.server.wait_for([](auto& s) { return s.connections() == 1; }));
  }
  // The connection goes long before the hello's time limit.
  EXPECT_TRUE(h.server.wait_for([](auto& s) { return !s.close_reasons().empty(); }));
}

// Dropping a stream is how the application ends it (a channel removed, an
// entry replaced on reconnecting, signing out), at any moment of its life.
// Every drop must end in order and leave the runtime sound for the next one.
TEST(Stream, DroppingStreamsAtAnyMomentEndsEachInOrder) {
  Harness h;
  // Each session meets a burst bigger than its event queue, so messages are
  // flowing (and the session may wait on a full queue) when it is dropped.
  std::vector<ServerMessage> script;
  // Every session gets kEventQueueCapacity plus 40 pongs after its Welcome, more than the event
  // queue holds.
  for (std::uint64_t i = 0; i < kEventQueueCapacity + 40; ++i) script.push_back(pong(i));
  h.server.set_script(script);
  const std::vector<std::uint8_t> opus(40, 0x5a);
  // i % 5 chooses when each stream is dropped: 0 at once, 1 after Connecting plus 0 to 6 ms, 2
  // right after Connected, 3 after traffic with some events read, and 4 after traffic plus 0 to 3
  // ms.
  constexpr int kCycles = 50;
  // Counts the sessions that reached Connected; only those are required to close with "bye".
  std::size_t welcomed = 0;
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE(i);
    auto stream = start_channel_stream(h.runtime, h.config(), fast_settings());
    auto& events = stream.events();
    switch (i % 5) {
      case 0:  // at once, while the certificate is fetched or the connection starts
        break;
      case 1: {  // during the QUIC or hello handshake
        ASSERT_TRUE(next_event(events).is<NetEvent::Connecting>());
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        break;
      }
      default: {  // right after the Welcome, with messages and requests flowing
        ASSERT_EQ(events_until<NetEvent::Connected>(events, h.kept).size(), 2u);
        ++welcomed;
        // The request queue stays open: the drop alone ends the session.
        auto& commands = h.kept.back();
        if (i % 5 == 2) break;
        for (int k = 0; k < 20; ++k) {
          ASSERT_TRUE(commands.send(typing(k)));
          h.slots.voice.send(protocol::encode_voice_packet(opus, static_cast<std::uint16_t>(k), 960u * k));
          (void)h.server.send_datagram(protocol::encode_voice_packet(opus, static_cast<std::uint16_t>(k), 0));
          // Reading an event now and then in case 3 frees queue space, so the drop can land while
          // the session is running rather than waiting.
          if (i % 5 == 3) (void)events.try_recv();
        }
        if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
        break;
      }
    }
  }
  // Every welcomed session said "bye", and with all of them over the slots are empty.
  EXPECT_TRUE(h.server.wait_for([&](auto&) { return h.close_reasons().size() >= welcomed; }, 20s));
  for (const auto& reason : h.close_reasons()) EXPECT_EQ(reason, "bye");
  // Once every session is over, the voice, media and screen slots all have to be empty again.
  EXPECT_TRUE(h.server.wait_for([&](auto&) { return !h.slots.voice.has_connection(); }));
  EXPECT_EQ(h.slots.media->get().error(), "Not connected");
  EXPECT_FALSE(screen_attached(h));
}

}  // namespace
}  // namespace pilsar::net::test
