// Downloads and uploads against a small channel file server on loopback QUIC.
#include "media/transfer.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "net/media_connection.hpp"
#include "pilsar/protocol/helpers.hpp"
#include "pilsar/protocol/media.hpp"
#include "pilsar/quic/frame.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

using namespace pilsar;
using namespace std::chrono_literals;
using asio::awaitable;
using media::Bytes;
using protocol::ImageKind;
using protocol::MediaReply;
using protocol::MediaRequest;

namespace {

// Fills n bytes with i × 13 + seed, wrapping at 256. Seed 1 gives 1, 14, 27 and so on, so
// different seeds give different contents and different SHA-256 ids.
Bytes file_bytes(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

// Describes b as the server would: its SHA-256 hex as the id, the given kind, 1 and 1 in the next
// two fields, and the byte count. Downloads and upload replies are checked against this id.
protocol::Attachment attachment_of(const Bytes& b, ImageKind kind = ImageKind::Png) {
  return {protocol::sha256_hex(b), kind, 1, 1, b.size()};
}

// How the server answers one request.
struct Answer {
  std::optional<MediaReply> reply;  // none: finish without a reply
  Bytes body;                       // raw bytes after the reply
  bool read_upload = true;          // false: stop reading the upload and answer at once
  bool stall = false;               // true: keep the stream open and never answer (with
                                    // read_upload false: nor take the upload, nor stop it)
  std::chrono::milliseconds read_pause{0};  // a pause after each 256 KiB of the upload
};

// Runs a QUIC server and a client connected to it, both inside one io_context served by two
// threads. It publishes the client connection through slot, so the code under test finds it as it
// would a live channel. Every bidirectional stream the client opens is read as one MediaRequest
// and answered through handler_. The counters and gate are shared with test threads, which is why
// they are atomics and a shared_future.
class FileServer {
 public:
  using Handler = std::function<Answer(const MediaRequest&, const Bytes& uploaded)>;

  explicit FileServer(Handler handler) : handler_(std::move(handler)) {
    // The threads start before any endpoint exists. work_ is constructed earlier, so run() keeps
    // waiting instead of returning on an empty context.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    const auto cert = quic::self_signed_certificate();
    quic::ServerTlsOptions tls;
    // Lets the client open up to 8 bidirectional streams at once, enough for the concurrent
    // transfers in these tests.
    tls.transport.peer_bidi_streams = 8;
    ep_ = quic::Endpoint::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}).value();
    ep_.set_server_config(quic::quic_server_endpoint(cert.certificate_der, cert.private_key_der, tls).value());
    asio::co_spawn(io_, accept_loop(), asio::detached);

    client_ep_ = quic::Endpoint::bind_for(io_.get_executor(), ep_.local_endpoint()).value();
    // The client pins the fingerprint of the certificate just generated, so the handshake succeeds
    // with a self-signed certificate.
    client_ep_.set_default_client_config(quic::quic_client_config(quic::Fingerprint::of_der(cert.certificate_der)));
    auto conn = client_ep_.connect(ep_.local_endpoint(), "localhost").value();
    // The handshake runs on the io_context threads. The constructor blocks on its future for at
    // most 5 seconds.
    auto hs = asio::co_spawn(io_, conn->handshake(), asio::use_future);
    EXPECT_EQ(hs.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(hs.get());
    // Publishing into the slot is what makes the connection visible to the media functions. Until
    // then they see no connection.
    slot->set(std::make_shared<net::MediaConnection>(net::MediaConnection{conn, io_.get_executor()}));
  }

  // The runtime stops under whatever is running, as when the program quits.
  void stop_runtime() {
    // stop() makes run() return on both threads and leaves every coroutine suspended, with nothing
    // resumed. Clearing threads_ leaves the destructor nothing to join a second time.
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  ~FileServer() {
    // Emptying the slot first keeps new transfers from picking up a connection that is about to
    // close. Closing both endpoints with code 0 and reason bye ends accept_loop and the streams,
    // and releasing work_ lets run() return. io_ is declared before threads_, so it is destroyed
    // after the joins and takes any still-suspended coroutines with it.
    slot->set(nullptr);
    client_ep_.close(0, "bye");
    ep_.close(0, "bye");
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Tests read and swap the connection through this slot. Setting it to nullptr simulates a
  // session that has ended.
  std::shared_ptr<net::MediaSlot> slot = std::make_shared<net::MediaSlot>();
  // Atomic because test threads poll it while server coroutines increment it on the io threads.
  std::atomic<int> requests{0};
  std::atomic<int> in_flight{0};
  // The peak value of in_flight, raised by a compare-exchange loop in serve.
  std::atomic<int> most_in_flight{0};
  // Polled by serve before it writes an answer, so a test can hold replies back and count the
  // requests that arrive meanwhile.
  std::shared_future<void> gate;  // when set, answers wait for it

 private:
  // Spawns one connection_loop for each accepted connection. A failed accept, as when ep_ closes,
  // ends the loop.
  awaitable<void> accept_loop() {
    for (;;) {
      auto conn = co_await ep_.accept();
      if (!conn) co_return;
      asio::co_spawn(io_, connection_loop(*conn), asio::detached);
    }
  }

  // Each incoming bidirectional stream carries one request and gets its own serve coroutine, so
  // requests on one connection are answered concurrently.
  awaitable<void> connection_loop(std::shared_ptr<quic::Connection> conn) {
    for (;;) {
      auto s = co_await conn->accept_bidi();
      if (!s) co_return;
      asio::co_spawn(io_, serve(std::move(*s)), asio::detached);
    }
  }

  awaitable<void> serve(quic::Stream s) {
    auto req = co_await quic::read_frame<MediaRequest>(s);
    // A stream whose request frame is absent or unreadable ends here and is not counted.
    if (!req || !*req) co_return;
    ++requests;
    const int now = ++in_flight;
    // On failure, compare_exchange_weak reloads m with the current peak, so the loop ends once the
    // peak is at least now. With peak 1 and now 2 it stores 2; with peak 2 and now 1 it never
    // tries.
    for (int m = most_in_flight; now > m && !most_in_flight.compare_exchange_weak(m, now);) {}
    Bytes uploaded;
    const auto* up = (*req)->get_if<MediaRequest::Upload>();
    // The handler is asked first with nothing uploaded, to learn whether to read the upload at
    // all. If the upload is read, the handler is asked again with the bytes and that answer
    // replaces the first, so a handler can run twice for one upload.
    Answer answer = handler_(**req, uploaded);
    if (up != nullptr && answer.read_upload) {
      auto all = co_await read_upload(s, up->size + 16, answer.read_pause);
      // If the read fails, uploaded stays empty and the handler still runs a second time with it.
      if (all) uploaded = std::move(*all);
      answer = handler_(**req, uploaded);
    } else if (up != nullptr && !answer.stall) {
      // Asks the client to stop sending, so an early refusal does not wait for the whole upload. A
      // stalling answer skips this and leaves the client blocked on flow control.
      s.stop_sending(0);
    }
    if (answer.stall) {
      // An hour outlasts every test, so the stream stays open until the server is torn down.
      // as_tuple keeps a cancelled wait from throwing, and in_flight only drops if the timer
      // really fires.
      asio::steady_timer forever(io_, 1h);
      co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      --in_flight;
      co_return;
    }
    if (gate.valid()) {
      asio::steady_timer t(io_);
      // A shared_future cannot be awaited on the executor, so readiness is polled with a 5 ms
      // timer, which leaves the io threads free for other streams.
      while (gate.wait_for(0s) != std::future_status::ready) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    if (answer.reply) (void)co_await quic::write_frame(s, *answer.reply);
    // Write errors are ignored, so a client that has gone away still lets serve run to its end.
    // The body follows the reply frame raw, and finishing the send side marks its end, so a short
    // body reaches the client as a cut-short file.
    if (!answer.body.empty()) (void)co_await s.write_all(answer.body);
    (void)s.finish();
    --in_flight;
    // Keep the stream until the client has read everything.
    asio::steady_timer linger(io_, 200ms);
    // The wait keeps serve and its stream alive for a while after finishing.
    co_await linger.async_wait(asio::use_awaitable);
  }

  // Without a pause, reads the whole upload in one call. Otherwise it reads into a 256 KiB buffer,
  // appends each piece, and sleeps for pause each time the buffer fills, which slows the client
  // through flow control. It ends at the stream's end or once more than limit bytes are collected.
  // The check runs before appending, so the last piece can take the total past limit.
  awaitable<quic::Result<Bytes>> read_upload(quic::Stream& s, std::size_t limit, std::chrono::milliseconds pause) {
    if (pause == 0ms) co_return co_await s.read_to_end(limit);
    Bytes out;
    std::vector<std::uint8_t> buf(256 * 1024);
    asio::steady_timer t(io_);
    for (std::size_t piece = 0;;) {
      auto n = co_await s.read_some(std::span(buf).subspan(piece));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0 || out.size() > limit) co_return out;
      out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(piece),
                 buf.begin() + static_cast<std::ptrdiff_t>(piece + *n));
      piece += *n;
      // piece counts the bytes in the current buffer round. Only a full 256 KiB round triggers the
      // pause.
      if (piece < buf.size()) continue;
      piece = 0;
      t.expires_after(pause);
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  Handler handler_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  quic::Endpoint ep_;
  quic::Endpoint client_ep_;
};

// The announced size is separate from body, so tests can announce more or fewer bytes than they
// send.
Answer file_answer(const Bytes& body, std::uint64_t size) {
  return {MediaReply(MediaReply::File{size, ImageKind::Png}), body};
}

struct TempCache {
  // The process id and a counter give each instance its own directory, so tests in one process,
  // and parallel processes, never share a cache.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pilsar-transfer-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  cache::DiskCache cache = cache::DiskCache::open(dir, 1 << 20);
  ~TempCache() {
    std::error_code ec;  // a cache writer may still be finishing
    std::filesystem::remove_all(dir, ec);
  }
  static inline std::atomic<int> n{0};
};

}  // namespace

TEST(Download, ServerAnswers) {
  const Bytes good = file_bytes(3000);
  const auto att = attachment_of(good);
  const std::uint64_t limit = 5000;  // max_upload; larger than the attachment's size
  struct Case { const char* what; Answer answer; std::optional<std::string> error; };
  Bytes longer = good;
  longer.insert(longer.end(), {9, 9, 9});
  Bytes wrong = good;
  wrong[0] ^= 1;
  // Bytes beyond the announced size do not count, so the longer body still yields the good file.
  // An announced size above the limit is refused. One equal to the limit is accepted and then
  // fails, because only 3000 bytes follow. InvalidInput passes the server's message through, and a
  // Stored reply to a download is unexpected.
  const std::vector<Case> cases = {
      {"the file", file_answer(good, good.size()), std::nullopt},
      {"more bytes than announced", file_answer(longer, good.size()), std::nullopt},
      {"size above the limit", file_answer(good, limit + 1), "Transfer failed: too large"},
      {"size exactly the limit, cut short", file_answer(good, limit), "Transfer failed: cut short"},
      {"fewer bytes than announced", file_answer(Bytes(good.begin(), good.end() - 1), good.size()),
       "Transfer failed: cut short"},
      {"wrong bytes", file_answer(wrong, wrong.size()), "Transfer failed: the file doesn't match its id"},
      {"not found", {MediaReply(MediaReply::Error{protocol::ErrorCode::NotFound, "gone"}), {}},
       "The image is no longer there"},
      {"invalid input", {MediaReply(MediaReply::Error{protocol::ErrorCode::InvalidInput, "bad id"}), {}}, "bad id"},
      {"stored reply", {MediaReply(MediaReply::Stored{att}), {}}, "Transfer failed: unexpected reply"},
      {"no reply", {std::nullopt, {}}, "Transfer failed: unexpected reply"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps one case's stream state out of the next. The handler also
    // checks which id was requested.
    FileServer server([&](const MediaRequest& req, const Bytes&) {
      EXPECT_EQ(req.get_if<MediaRequest::Download>()->id, att.id);
      return c.answer;
    });
    auto stream = media::open_transfer_stream(*server.slot);
    ASSERT_TRUE(stream) << stream.error();
    auto r = media::download_over(**stream, att, limit);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, good) << c.what;
    }
  }
}

TEST(Download, CachesGoodFilesOnlyAndServesHitsOffline) {
  const Bytes good = file_bytes(2000);
  const auto att = attachment_of(good, ImageKind::Gif);
  TempCache tmp;
  media::Permits permits(2);
  Bytes served = good;
  FileServer server([&](const MediaRequest&, const Bytes&) { return file_answer(served, served.size()); });
  media::ChannelMedia channel{"prefix", server.slot, 100};

  served[5] ^= 1;  // a bad copy first: refused, logged, nothing cached
  // With logging installed this way, the failure line reaches stdout, where CaptureStdout collects
  // it.
  log::install(std::nullopt, "1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(media::fetch_channel_file(channel, tmp.cache, permits, att), std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "INFO pilsar_client::gallery: attachment fetch failed: Transfer failed: the file doesn't match its id"),
            std::string::npos);
  // The cache key is the channel prefix, a dash, the id and an extension taken from the kind, here
  // .gif.
  EXPECT_FALSE(std::filesystem::exists(tmp.dir / ("prefix-" + att.id + ".gif")));

  served = good;
  EXPECT_EQ(media::fetch_channel_file(channel, tmp.cache, permits, att), good);
  const auto key = tmp.dir / ("prefix-" + att.id + ".gif");
  // The good copy is returned before its cache entry is on disk, so the test polls for up to 400 ×
  // 5 ms = 2 s.
  for (int i = 0; i < 400 && !std::filesystem::exists(key); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(key));

  // Offline now: the cache answers without a permit or a connection.
  server.slot->set(nullptr);
  permits.close();
  EXPECT_EQ(media::fetch_channel_file(channel, tmp.cache, permits, att), good);
  // Two requests were made, for the refused bad copy and for the good one. The third call never
  // reached the server.
  EXPECT_EQ(server.requests, 2);
}

TEST(Download, NotConnectedInBothLanguages) {
  TempCache tmp;
  media::Permits permits(2);
  const auto att = attachment_of(file_bytes(10));
  media::ChannelMedia channel{"p", std::make_shared<net::MediaSlot>(), 100};
  log::install(std::nullopt, "1");
  // Language 0 gives the English text and 1 the Spanish, and the log line carries whichever is
  // active.
  for (auto [lang, text] : {std::pair{0, "Not connected"}, {1, "Sin conexión"}}) {
    UI_LANGUAGE = static_cast<std::uint8_t>(lang);
    testing::internal::CaptureStdout();
    EXPECT_EQ(media::fetch_channel_file(channel, tmp.cache, permits, att), std::nullopt);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(std::string("attachment fetch failed: ") + text),
              std::string::npos);
  }
  // Restores English for later tests.
  UI_LANGUAGE = 0;
}

TEST(Download, AtMostTwoAtOnce) {
  std::promise<void> open;
  std::vector<Bytes> files = {file_bytes(100, 1), file_bytes(100, 2), file_bytes(100, 3)};
  FileServer server([&](const MediaRequest& req, const Bytes&) {
    for (const auto& f : files)
      if (protocol::sha256_hex(f) == req.get_if<MediaRequest::Download>()->id) return file_answer(f, f.size());
    return Answer{};
  });
  // Holding the gate keeps the first two downloads in flight, so the third can only start once one
  // of them returns its permit.
  server.gate = open.get_future().share();
  TempCache tmp;
  media::Permits permits(2);
  media::ChannelMedia channel{"p", server.slot, 1000};
  std::vector<std::future<std::optional<Bytes>>> runs;
  for (const auto& f : files)
    runs.push_back(std::async(std::launch::async, [&, att = attachment_of(f)] {
      return media::fetch_channel_file(channel, tmp.cache, permits, att);
    }));
  for (int i = 0; i < 400 && server.requests < 2; ++i) std::this_thread::sleep_for(5ms);
  // The extra 100 ms gives a third request time to arrive if the permit limit did not hold it
  // back.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests, 2);  // the third waits for a permit
  open.set_value();
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].get(), files[i]);
  // The peak never went above the number of permits.
  EXPECT_EQ(server.most_in_flight, 2);
  // Waits for each file to appear in the cache before tmp removes the directory.
  for (const auto& f : files) {
    const auto key = tmp.dir / media::media_cache_key("p", protocol::sha256_hex(f), ImageKind::Png);
    for (int i = 0; i < 400 && !std::filesystem::exists(key); ++i) std::this_thread::sleep_for(5ms);
  }
}

TEST(Upload, ServerAnswers) {
  const Bytes bytes = file_bytes(4000);
  const auto stored = attachment_of(bytes, ImageKind::Jpeg);
  auto misnamed = stored;
  misnamed.id = protocol::sha256_hex(file_bytes(3));
  struct Case { const char* what; Answer answer; std::optional<std::string> error; };
  // For the stored case the handler runs twice, and received ends up holding the full upload. In
  // the refused-early case read_upload is false, so the server answers before taking the file and
  // tells the client to stop sending, and the rate-limit code maps to its own text.
  const std::vector<Case> cases = {
      {"stored", {MediaReply(MediaReply::Stored{stored}), {}}, std::nullopt},
      {"stored under another id", {MediaReply(MediaReply::Stored{misnamed}), {}},
       "Transfer failed: the server named the file wrong"},
      {"a file reply", file_answer({}, 0), "Transfer failed: unexpected reply"},
      {"no reply", {}, "Transfer failed: unexpected reply"},
      {"refused early", {MediaReply(MediaReply::Error{protocol::ErrorCode::RateLimited, "slow"}), {}, false},
       "Too many images, wait a moment"},
  };
  for (const auto& c : cases) {
    Bytes received;
    FileServer server([&](const MediaRequest& req, const Bytes& uploaded) {
      const auto* up = req.get_if<MediaRequest::Upload>();
      EXPECT_EQ(up->size, bytes.size());
      EXPECT_EQ(up->kind, ImageKind::Jpeg);
      received = uploaded;
      return c.answer;
    });
    auto r = media::upload_channel_file(bytes, ImageKind::Jpeg, server.slot);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->first, stored);
      // The result pairs the server's attachment with the bytes that were sent.
      EXPECT_EQ(r->second, bytes);
      EXPECT_EQ(received, bytes);
    }
  }
  // An empty slot fails at once, without opening any stream.
  EXPECT_EQ(media::upload_channel_file(bytes, ImageKind::Jpeg, std::make_shared<net::MediaSlot>()).error(),
            "Not connected");
}

// A server that stops taking the file, or never answers once it has it, ends
// the upload with the download's stall text; one that keeps reading, however
// slowly, is waited for past the window.
TEST(Upload, SilentServerEndsInItsTimeSlowReaderIsWaitedFor) {
  // Passed to upload_channel_file as the silence window. Every case, the answered one included,
  // takes at least this long.
  constexpr auto stall = 600ms;
  const Bytes small = file_bytes(4000, 11);
  const Bytes large = file_bytes(6 << 20, 12);       // past the flow-control window and the send buffer
  const Bytes slow = file_bytes(7 << 19, 13);        // 3.5 MiB, read in 14 pieces 100 ms apart
  struct Case { const char* what; const Bytes& bytes; Answer answer; std::uint8_t lang; std::optional<std::string> error; };
  const std::vector<Case> cases = {
      {"takes the file, never answers", small, {.stall = true}, 0, "Transfer failed: no answer from the server"},
      {"the same in Spanish", small, {.stall = true}, 1, "Falló la transferencia: el servidor no responde"},
      {"stops reading, never answers", large, {.read_upload = false, .stall = true}, 0,
       "Transfer failed: no answer from the server"},
      {"reads slowly, then answers", slow,
       {.reply = MediaReply(MediaReply::Stored{attachment_of(slow)}), .read_pause = 100ms}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::future<media::UploadResult> run;  // outlives the server, whose end ends a hung upload
    Bytes received;
    FileServer server([&](const MediaRequest&, const Bytes& uploaded) {
      received = uploaded;
      return c.answer;
    });
    UI_LANGUAGE = c.lang;
    const auto began = std::chrono::steady_clock::now();
    // A thread of its own lets the test bound the wait at 5 seconds instead of hanging on a stuck
    // upload. The slot is captured as a shared_ptr copy.
    run = std::async(std::launch::async, [&c, slot = server.slot, stall] {
      return media::upload_channel_file(c.bytes, ImageKind::Png, slot, stall);
    });
    const auto status = run.wait_for(5s);
    const auto took = std::chrono::steady_clock::now() - began;
    // Reset before the asserts, so a failing case does not leave Spanish for later tests.
    UI_LANGUAGE = 0;
    ASSERT_EQ(status, std::future_status::ready) << c.what << ": still uploading";
    const auto r = run.get();
    // The slow case pauses 100 ms after each of its 14 full 256 KiB rounds, about 1.4 s in all.
    // That is well past the 600 ms window, so a server that keeps reading is not cut off.
    EXPECT_GE(took, stall) << c.what;
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->first, attachment_of(c.bytes)) << c.what;
      EXPECT_EQ(received, c.bytes) << c.what;
    }
  }
}

TEST(TransferTexts, Table) {
  using protocol::ErrorCode;
  struct Case { ErrorCode code; const char* en; const char* es; };
  // InvalidInput shows the server's own message in both languages.
  const Case cases[] = {
      {ErrorCode::Forbidden, "You can't attach images here", "No puedes adjuntar imágenes aquí"},
      {ErrorCode::NotFound, "The image is no longer there", "La imagen ya no está"},
      {ErrorCode::InvalidInput, "server says", "server says"},
      {ErrorCode::RateLimited, "Too many images, wait a moment", "Demasiadas imágenes, espera un momento"},
      {ErrorCode::Internal, "The server had an error", "El servidor tuvo un error"},
  };
  for (const auto& c : cases) {
    UI_LANGUAGE = 0;
    EXPECT_EQ(media::media_error_text(c.code, "server says"), c.en);
    UI_LANGUAGE = 1;
    EXPECT_EQ(media::media_error_text(c.code, "server says"), c.es);
  }
  // UI_LANGUAGE is still 1 here, so the Spanish prefix is used.
  EXPECT_EQ(media::transfer_failed_text("cut short"), "Falló la transferencia: cut short");
  UI_LANGUAGE = 0;
  // A protocol error is formatted after the same Transfer failed prefix.
  EXPECT_EQ(media::transfer_error_text(protocol::ProtocolError::frame_too_large(2000000)),
            "Transfer failed: frame of 2000000 bytes exceeds the limit");
  std::array<std::uint8_t, 32> fp{};
  EXPECT_EQ(media::media_prefix(fp), "AAAAAAAAAAAAAAAA");
  // FB FF BF encodes as "-_-_": skipped, not counted; the five zero bytes give "AAAAAAA".
  for (std::size_t i = 0; i < 27; ++i) fp[i] = std::array<std::uint8_t, 3>{0xFB, 0xFF, 0xBF}[i % 3];
  EXPECT_EQ(media::media_prefix(fp), "AAAAAAA");
  // The cache key is the prefix, a dash, the id and the kind's extension.
  EXPECT_EQ(media::media_cache_key("abc", "00ff", ImageKind::Webp), "abc-00ff.webp");
}

TEST(Slot, EmptiedSlotLeavesAnOpenStreamWorking) {
  const Bytes good = file_bytes(500);
  FileServer server([&](const MediaRequest&, const Bytes&) { return file_answer(good, good.size()); });
  auto stream = media::open_transfer_stream(*server.slot);
  ASSERT_TRUE(stream);
  server.slot->set(nullptr);  // the session ended; the connection itself is still up
  // The stream opened before the slot was emptied keeps working without it.
  EXPECT_EQ(media::download_over(**stream, attachment_of(good), 1000), good);
  UI_LANGUAGE = 1;
  // An emptied slot reports Not connected in the active language.
  EXPECT_EQ(server.slot->get().error(), "Sin conexión");
  UI_LANGUAGE = 0;
  EXPECT_EQ(media::open_transfer_stream(*server.slot).error(), "Not connected");
}

namespace {

// The result of a started download, waited for by the test.
struct Started {
  // The callback fulfils p. start captures this, so a Started must outlive the download it starts.
  std::promise<media::DownloadResult> p;
  std::future<media::DownloadResult> f = p.get_future();
  void start(const media::ChannelMedia& channel, std::shared_ptr<media::Permits> permits, const protocol::Attachment& a) {
    // The download is only started here, and its result arrives later through the callback.
    media::start_channel_download(channel, std::move(permits), a, [this](media::DownloadResult r) { p.set_value(std::move(r)); });
  }
};

}  // namespace

TEST(Download, StalledServerEndsInItsTimeAndHoldsNothingElseUp) {
  const Bytes good = file_bytes(3000, 4);
  const Bytes cached = file_bytes(500, 5);
  const Bytes stalled_a = file_bytes(10, 6), stalled_b = file_bytes(10, 7);
  FileServer server([&](const MediaRequest& req, const Bytes&) {
    const auto& id = req.get_if<MediaRequest::Download>()->id;
    if (id == protocol::sha256_hex(good)) return file_answer(good, good.size());
    return Answer{.stall = true};
  });
  TempCache tmp;
  auto permits = std::make_shared<media::Permits>(2);
  // The fourth field, 400 ms, is how long downloads on this channel wait without an answer. The
  // permits allow two downloads at once.
  media::ChannelMedia channel{"p", server.slot, 10000, 400ms};
  // Seeds the cache directly, so this attachment is a hit without any request.
  tmp.cache.write(media::media_cache_key("p", protocol::sha256_hex(cached), ImageKind::Png), cached);

  // Both permits go to streams that never answer; the good file queues for one.
  Started a, b, fine;
  const auto began = std::chrono::steady_clock::now();
  a.start(channel, permits, attachment_of(stalled_a));
  b.start(channel, permits, attachment_of(stalled_b));
  fine.start(channel, permits, attachment_of(good));

  // No thread was held: cache hits still answer meanwhile.
  EXPECT_EQ(media::fetch_channel_file(channel, tmp.cache, *permits, attachment_of(cached)), cached);
  // The stalled download has not ended, yet the cache hit above was answered without waiting for
  // it.
  EXPECT_EQ(a.f.wait_for(0s), std::future_status::timeout);
  for (int i = 0; i < 400 && server.requests < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.requests, 2);  // the third waits for a permit

  for (auto* s : {&a, &b}) {
    ASSERT_EQ(s->f.wait_for(10s), std::future_status::ready);
    auto r = s->f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Transfer failed: no answer from the server");
  }
  // The stalled downloads ended no earlier than the 400 ms window.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  ASSERT_EQ(fine.f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fine.f.get(), good);  // it got a permit once the stalled ones gave theirs back

  UI_LANGUAGE = 1;
  EXPECT_EQ(media::stalled_text(), "Falló la transferencia: el servidor no responde");
  UI_LANGUAGE = 0;
}

TEST(Download, ClosedPermitsAndNoConnectionAnswerAtOnce) {
  const auto att = attachment_of(file_bytes(10));
  auto permits = std::make_shared<media::Permits>(2);
  Started offline;
  // An empty slot answers at once, without any stream.
  offline.start({"p", std::make_shared<net::MediaSlot>(), 100}, permits, att);
  EXPECT_EQ(offline.f.get().error(), "Not connected");

  Started x, y, queued;  // outlive the server, which answers them when it goes
  FileServer server([&](const MediaRequest&, const Bytes&) { return Answer{.stall = true}; });
  // A 60 s window keeps timeouts out of this test.
  media::ChannelMedia channel{"p", server.slot, 100, 60s};
  x.start(channel, permits, att);
  y.start(channel, permits, att);
  queued.start(channel, permits, att);
  permits->close();  // the queued one is told at once, the running ones keep their streams
  ASSERT_EQ(queued.f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(queued.f.get().error(), "Transfer failed: cancelled");
  // x still holds its permit and its stream.
  EXPECT_EQ(x.f.wait_for(0s), std::future_status::timeout);
}

TEST(Quit, TransfersEndWhenTheRuntimeStops) {
  const Bytes bytes = file_bytes(2000, 9);
  // Held in a unique_ptr, so the test can stop its runtime first and destroy the server later.
  auto server = std::make_unique<FileServer>([&](const MediaRequest&, const Bytes&) { return Answer{.stall = true}; });
  auto permits = std::make_shared<media::Permits>(2);
  media::ChannelMedia channel{"p", server->slot, 10000, 60s};
  Started started;
  started.start(channel, permits, attachment_of(bytes));
  // Both of these are blocking calls, so each runs on its own thread.
  auto upload = std::async(std::launch::async, [&] { return media::upload_channel_file(bytes, ImageKind::Png, server->slot); });
  auto download = std::async(std::launch::async, [&]() -> std::expected<Bytes, std::string> {
    auto stream = media::open_transfer_stream(*server->slot);
    if (!stream) return std::unexpected(stream.error());
    return media::download_over(**stream, attachment_of(bytes), 10000);
  });
  std::this_thread::sleep_for(300ms);  // all three wait on the server now
  // Stops run() underneath all three transfers. Each must notice that the runtime stopped instead
  // of waiting forever.
  server->stop_runtime();
  ASSERT_EQ(upload.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(download.wait_for(5s), std::future_status::ready);
  const auto up = upload.get();
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().find("the network runtime stopped"), std::string::npos) << up.error();
  const auto down = download.get();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().find("the network runtime stopped"), std::string::npos) << down.error();
  // The started download is answered when the stopped runtime goes away, and its permit returns.
  server.reset();
  ASSERT_EQ(started.f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(started.f.get().error(), "Transfer failed: the network runtime stopped");
  // After the stopped download ends, a permit can be taken again.
  EXPECT_TRUE(media::PermitGuard(*permits));
  EXPECT_TRUE(media::PermitGuard(*permits));
}

// Quitting closes each channel's connection with "bye" before anything stops:
// transfers on it, waiting on a server that never answers, end then and there.
TEST(Quit, TransfersEndWhenTheirConnectionIsClosed) {
  const Bytes bytes = file_bytes(2000, 10);
  FileServer server([&](const MediaRequest&, const Bytes&) { return Answer{.stall = true}; });
  auto permits = std::make_shared<media::Permits>(2);
  media::ChannelMedia channel{"p", server.slot, 10000, 60s};
  Started started;
  started.start(channel, permits, attachment_of(bytes));
  auto upload =
      std::async(std::launch::async, [&] { return media::upload_channel_file(bytes, ImageKind::Png, server.slot); });
  std::this_thread::sleep_for(300ms);  // both wait on the server now
  ASSERT_EQ(upload.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(started.f.wait_for(0s), std::future_status::timeout);
  // Closes the connection from the client side with code 0 and reason bye, as quitting does.
  server.slot->get().value()->connection->close(0, "bye");
  ASSERT_EQ(upload.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(started.f.wait_for(5s), std::future_status::ready);
  // Both transfers end in failure. The exact text is not checked here.
  EXPECT_FALSE(upload.get());
  EXPECT_FALSE(started.f.get());
}
