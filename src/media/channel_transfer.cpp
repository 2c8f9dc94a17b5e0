// The transfers over a channel's QUIC connection.
#include "media/transfer.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "net/media_connection.hpp"
#include "pilsar/quic/blocking.hpp"
#include "pilsar/quic/frame.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

namespace pilsar::media {

namespace {

using namespace asio::experimental::awaitable_operators;

class QuicTransferStream final : public TransferStream {
 public:
  explicit QuicTransferStream(quic::BlockingStream stream) : stream_(std::move(stream)) {}
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    return stream_.read_some(out);
  }
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> data) override {
    return stream_.write_all(data);
  }
  std::expected<void, std::string> finish() override { return stream_.finish(); }

 private:
  quic::BlockingStream stream_;
};

// Runs `op` for at most `limit`; nothing when the time ran out (the wait is cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto either = std::move(op) || std::move(wait);
  auto r = co_await std::move(either);
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// Runs `op` while `progress()` keeps moving; nothing once it stood still for
// `limit` (the wait is cancelled). A large write or the wait for the reply to
// it may take longer than `limit` as long as the peer keeps taking bytes.
asio::awaitable<void> stood_still(std::chrono::milliseconds limit, std::function<std::uint64_t()> progress) {
  using Clock = std::chrono::steady_clock;
  // Checked a few times per window, so a stall is seen at most an eighth late.
  const auto step = std::max(limit / 8, std::chrono::milliseconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t seen = progress();
  auto moved = Clock::now();
  for (;;) {
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moved);
    if (left <= std::chrono::milliseconds::zero()) co_return;
    timer.expires_after(std::min(step, left));
    auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(wait);
    if (ec) co_return;
    if (const std::uint64_t now = progress(); now != seen) {
      seen = now;
      moved = Clock::now();
    }
  }
}

template <class T>
asio::awaitable<std::optional<T>> while_moving(std::chrono::milliseconds limit, std::function<std::uint64_t()> progress,
                                               asio::awaitable<T> op) {
  auto watch = stood_still(limit, std::move(progress));
  auto either = std::move(op) || std::move(watch);
  auto r = co_await std::move(either);
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// Hands the result over exactly once; a download the runtime drops unfinished
// (the program is closing) still answers, and gives its permit back.
class Outcome {
 public:
  Outcome(std::function<void(DownloadResult)> done, std::shared_ptr<Permits> permits)
      : done_(std::move(done)), permits_(std::move(permits)) {}
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() { give(std::unexpected(transfer_failed_text(quic::runtime_stopped().text))); }
  void give(DownloadResult r) {
    if (permits_) std::exchange(permits_, nullptr)->release();
    if (done_) std::exchange(done_, nullptr)(std::move(r));
  }

 private:
  std::function<void(DownloadResult)> done_;
  std::shared_ptr<Permits> permits_;
};

// Every awaited operation is a named local: this compiler mishandles
// temporaries that live across a co_await.
asio::awaitable<DownloadResult> download(std::shared_ptr<const net::MediaConnection> mc, Attachment attachment,
                                         std::uint64_t limit, std::chrono::milliseconds stall) {
  using protocol::MediaRequest;
  auto open_op = mc->connection->open_bidi();
  auto opened = co_await within(stall, std::move(open_op));
  if (!opened) co_return std::unexpected(stalled_text());
  if (!*opened) co_return std::unexpected(transfer_failed_text(opened->error().text));
  quic::Stream stream = std::move(**opened);
  const auto fail = [&stream](std::string text) -> DownloadResult {
    stream.reset(0);
    stream.stop_sending(0);
    return std::unexpected(std::move(text));
  };
  const MediaRequest request(MediaRequest::Download{attachment.id});
  auto write_op = quic::write_frame(stream, request);
  auto written = co_await within(stall, std::move(write_op));
  if (!written) co_return fail(stalled_text());
  if (!*written) co_return fail(transfer_error_text(written->error()));
  (void)stream.finish();
  auto reply_op = quic::read_frame<protocol::MediaReply>(stream);
  auto reply = co_await within(stall, std::move(reply_op));
  if (!reply) co_return fail(stalled_text());
  auto size = file_reply_size(*reply, limit);
  if (!size) co_return fail(size.error());
  // Room grows with what arrives, never past the announced size.
  constexpr std::size_t CHUNK = 64 * 1024;
  Bytes body;
  body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, 1 << 20)));
  std::vector<std::uint8_t> buf(CHUNK);
  while (body.size() < *size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, *size - body.size()));
    const std::span<std::uint8_t> into(buf.data(), want);
    auto read_op = stream.read_some(into);
    auto n = co_await within(stall, std::move(read_op));
    if (!n) co_return fail(stalled_text());
    if (!*n) co_return fail(transfer_failed_text(n->error().text));
    if (**n == 0) co_return fail(transfer_failed_text("cut short"));
    body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
  }
  co_return checked_body(std::move(body), attachment);
}

asio::awaitable<void> run_download(std::shared_ptr<const net::MediaConnection> mc, Attachment attachment,
                                   std::uint64_t limit, std::chrono::milliseconds stall,
                                   std::shared_ptr<Outcome> outcome) {
  auto op = download(std::move(mc), std::move(attachment), limit, stall);
  auto result = co_await std::move(op);
  outcome->give(std::move(result));
}

// The upload's exchange. The peer acknowledging the file's bytes is its
// progress: a server that stops reading, or never answers once it has them,
// ends the upload after `stall` without any.
asio::awaitable<UploadResult> upload(std::shared_ptr<const net::MediaConnection> mc, std::shared_ptr<Bytes> bytes,
                                     protocol::ImageKind kind, std::chrono::milliseconds stall) {
  using protocol::MediaRequest;
  auto open_op = mc->connection->open_bidi();
  auto opened = co_await within(stall, std::move(open_op));
  if (!opened) co_return std::unexpected(stalled_text());
  if (!*opened) co_return std::unexpected(transfer_failed_text(opened->error().text));
  quic::Stream stream = std::move(**opened);
  const auto fail = [&stream](std::string text) -> UploadResult {
    stream.reset(0);
    stream.stop_sending(0);
    return std::unexpected(std::move(text));
  };
  const auto acknowledged = [stream]() { return stream.acknowledged(); };
  const MediaRequest request(MediaRequest::Upload{bytes->size(), kind});
  auto write_op = quic::write_frame(stream, request);
  auto written = co_await while_moving(stall, acknowledged, std::move(write_op));
  if (!written) co_return fail(stalled_text());
  if (!*written) co_return fail(transfer_error_text(written->error()));
  // A server that refuses early stops reading; its reply tells why. One that
  // took nothing for the whole window gets no end of a file it never had.
  auto body_op = stream.write_all(*bytes);
  auto body = co_await while_moving(stall, acknowledged, std::move(body_op));
  if (!body) stream.reset(0);
  (void)stream.finish();
  auto reply_op = quic::read_frame<protocol::MediaReply>(stream);
  auto reply = co_await while_moving(stall, acknowledged, std::move(reply_op));
  if (!reply) co_return fail(stalled_text());
  auto stored = stored_attachment(*reply, *bytes);
  if (!stored) co_return fail(stored.error());
  co_return std::pair{std::move(*stored), std::move(*bytes)};
}

asio::awaitable<quic::Result<UploadResult>> run_upload(std::shared_ptr<const net::MediaConnection> mc,
                                                       std::shared_ptr<Bytes> bytes, protocol::ImageKind kind,
                                                       std::chrono::milliseconds stall) {
  auto op = upload(std::move(mc), std::move(bytes), kind, stall);
  auto result = co_await std::move(op);
  co_return quic::Result<UploadResult>(std::in_place, std::move(result));
}

}  // namespace

UploadResult upload_channel_file(Bytes bytes, protocol::ImageKind kind, std::shared_ptr<net::MediaSlot> slot,
                                 std::chrono::milliseconds stall) {
  if (!slot) return std::unexpected(tr("Not connected", "Sin conexión"));
  auto conn = slot->get();
  if (!conn) return std::unexpected(conn.error());
  const auto mc = *conn;
  auto owned = std::make_shared<Bytes>(std::move(bytes));
  // A runtime that stops under the transfer must end in a text, never escape.
  try {
    auto r = quic::run_blocking<UploadResult>(mc->executor, [=] { return run_upload(mc, owned, kind, stall); });
    if (!r) return std::unexpected(transfer_failed_text(r.error().text));
    return std::move(*r);
  } catch (const std::exception& e) {
    return std::unexpected(transfer_failed_text(e.what()));
  }
}

std::expected<std::unique_ptr<TransferStream>, std::string> open_transfer_stream(const net::MediaSlot& slot) {
  auto conn = slot.get();
  if (!conn) return std::unexpected(conn.error());
  const auto mc = *conn;
  auto opened = quic::run_blocking<quic::Stream>(
      mc->executor, [mc]() -> asio::awaitable<quic::Result<quic::Stream>> { return mc->connection->open_bidi(); });
  if (!opened) return std::unexpected(transfer_failed_text(opened.error().text));
  return std::make_unique<QuicTransferStream>(quic::BlockingStream(std::move(*opened), mc->executor));
}

void start_channel_download(const ChannelMedia& channel, std::shared_ptr<Permits> permits,
                            const Attachment& attachment, std::function<void(DownloadResult)> done) {
  std::expected<std::shared_ptr<const net::MediaConnection>, std::string> conn =
      std::unexpected(tr("Not connected", "Sin conexión"));
  if (channel.slot) conn = channel.slot->get();
  if (!conn) {
    done(std::unexpected(conn.error()));
    return;
  }
  const std::uint64_t limit = download_limit(channel, attachment);
  permits->acquire_async([=, mc = *conn, done = std::move(done)](bool granted) mutable {
    if (!granted) {
      done(std::unexpected(transfer_failed_text("cancelled")));
      return;
    }
    auto outcome = std::make_shared<Outcome>(std::move(done), permits);
    asio::co_spawn(mc->executor, run_download(mc, attachment, limit, channel.stall_limit, std::move(outcome)),
                   asio::detached);
  });
}

}  // namespace pilsar::media
