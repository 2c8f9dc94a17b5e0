/*
 * Carries out single-image transfers over a channel's connection and turns their failures into
 * user texts. A download takes a permit, opens a stream from the channel's slot and sends the
 * request. It then checks the reply's size against a limit, reads exactly that many bytes and
 * verifies them against the attachment id. Permits serves blocking callers, which sleep on the
 * condition variable, and asynchronous ones, which wait as queued callbacks that release() serves
 * first.
 */
#include "media/transfer.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "pilsar/protocol/helpers.hpp"
#include "pilsar/protocol/media.hpp"

#include <algorithm>

namespace pilsar::media {

// Blocked threads get a permit only through free_. While callbacks are queued, release() hands
// permits to them instead, so these threads keep sleeping.
bool Permits::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || free_ > 0; });
  if (closed_) return false;
  --free_;
  return true;
}

void Permits::acquire_async(std::function<void(bool)> granted) {
  bool ok = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && free_ == 0) {
      queued_.push_back(std::move(granted));
      return;
    }
    if (!closed_) {
      --free_;
      ok = true;
    }
  }
  // The callback runs after the lock is dropped, so it may itself call release() or
  // acquire_async() without deadlocking on mu_. Once closed it gets false without taking a permit.
  granted(ok);
}

void Permits::release() {
  std::function<void(bool)> next;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !queued_.empty()) {
      // The permit passes straight to the first queued download.
      next = std::move(queued_.front());
      queued_.pop_front();
    } else {
      ++free_;
    }
  }
  // next runs outside the lock for the same reason. Its permit was never counted back into free_,
  // so there is nothing to notify.
  if (next) {
    next(true);
    return;
  }
  cv_.notify_one();
}

void Permits::close() {
  std::deque<std::function<void(bool)>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting.swap(queued_);
  }
  cv_.notify_all();
  // Queued callbacks are failed outside the lock. Blocked acquire() calls wake through notify_all
  // and see closed_.
  for (auto& w : waiting) w(false);
}

// Only letters and digits are kept, so '-' and '_' of the URL-safe alphabet are skipped. The
// result is shorter than 16 if the encoding runs out first.
std::string media_prefix(std::span<const std::uint8_t, 32> fingerprint) {
  std::string out;
  for (char c : protocol::base64url_encode(fingerprint)) {
    if (out.size() == 16) break;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
  }
  return out;
}

std::string media_cache_key(std::string_view prefix, std::string_view id, protocol::ImageKind kind) {
  return fmt::format("{}-{}.{}", prefix, id, image_kind_extension(kind));
}

std::string transfer_failed_text(std::string_view error) {
  return trf("Transfer failed: {}", "Falló la transferencia: {}", error);
}

std::string transfer_error_text(const protocol::ProtocolError& error) {
  return transfer_failed_text(error.fmt_display());
}

// Internal, and any code value outside the listed cases, fall to the generic server text below.
// InvalidInput shows the server's own message.
std::string media_error_text(protocol::ErrorCode code, std::string_view message) {
  using protocol::ErrorCode;
  switch (code) {
    case ErrorCode::Forbidden: return tr("You can't attach images here", "No puedes adjuntar imágenes aquí");
    case ErrorCode::NotFound: return tr("The image is no longer there", "La imagen ya no está");
    case ErrorCode::InvalidInput: return std::string(message);
    case ErrorCode::RateLimited: return tr("Too many images, wait a moment", "Demasiadas imágenes, espera un momento");
    case ErrorCode::Internal: break;
  }
  return tr("The server had an error", "El servidor tuvo un error");
}

std::expected<Bytes, std::string> read_body(protocol::ByteStream& stream, std::uint64_t size) {
  // The size comes from the server: reserve a modest start and let the buffer
  // grow with the bytes that really arrive.
  constexpr std::uint64_t FIRST_RESERVE = 1 << 20;
  constexpr std::size_t CHUNK = 64 * 1024;
  Bytes body;
  // Example: an announced 3 GB body reserves only 1 MiB, while a 100 000-byte body reserves all of
  // it.
  body.reserve(static_cast<std::size_t>(std::min(size, FIRST_RESERVE)));
  std::uint8_t buf[CHUNK];
  while (body.size() < size) {
    // Each read asks for at most the bytes still owed. For 100 000 bytes that is 65 536 first,
    // then what remains after short reads, so no more than the announced size is ever taken.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - body.size()));
    auto n = stream.read_some(std::span(buf, want));
    if (!n) return std::unexpected(transfer_failed_text(n.error()));
    // A zero-byte read before the size is reached means the stream ended early.
    if (*n == 0) return std::unexpected(transfer_failed_text("cut short"));
    body.insert(body.end(), buf, buf + *n);
  }
  return body;
}

std::string stalled_text() {
  return transfer_failed_text(tr("no answer from the server", "el servidor no responde"));
}

std::expected<std::uint64_t, std::string> file_reply_size(
    const std::expected<std::optional<protocol::MediaReply>, protocol::ProtocolError>& reply, std::uint64_t limit) {
  using protocol::MediaReply;
  // Checks in order: a transport error, a stream that ended without a reply, a server error reply,
  // a reply of another kind, then a size above the limit.
  if (!reply) return std::unexpected(transfer_error_text(reply.error()));
  if (!*reply) return std::unexpected(transfer_failed_text("unexpected reply"));
  if (const auto* err = (*reply)->get_if<MediaReply::Error>()) return std::unexpected(media_error_text(err->code, err->message));
  const auto* file = (*reply)->get_if<MediaReply::File>();
  if (file == nullptr) return std::unexpected(transfer_failed_text("unexpected reply"));
  if (file->size > limit) return std::unexpected(transfer_failed_text("too large"));
  return file->size;
}

std::expected<Bytes, std::string> checked_body(Bytes body, const Attachment& attachment) {
  if (protocol::sha256_hex(body) != attachment.id)
    return std::unexpected(transfer_failed_text("the file doesn't match its id"));
  return body;
}

std::uint64_t download_limit(const ChannelMedia& channel, const Attachment& attachment) {
  // A file larger than the channel's upload cap is still accepted up to its own recorded size: a
  // cap of 10 MB and a size of 12 MB give 12 MB.
  return std::max(channel.max_upload, attachment.size);
}

std::expected<Bytes, std::string> download_over(TransferStream& stream, const Attachment& attachment,
                                                std::uint64_t limit) {
  using protocol::MediaRequest;
  if (auto w = protocol::write_media_request(stream, MediaRequest(MediaRequest::Download{attachment.id})); !w)
    return std::unexpected(transfer_error_text(w.error()));
  (void)stream.finish();
  auto size = file_reply_size(protocol::read_media_reply(stream), limit);
  if (!size) return std::unexpected(size.error());
  auto body = read_body(stream, *size);
  if (!body) return body;
  return checked_body(std::move(*body), attachment);
}

std::expected<Attachment, std::string> stored_attachment(
    const std::expected<std::optional<protocol::MediaReply>, protocol::ProtocolError>& reply, const Bytes& bytes) {
  using protocol::MediaReply;
  if (!reply) return std::unexpected(transfer_error_text(reply.error()));
  if (!*reply) return std::unexpected(transfer_failed_text("unexpected reply"));
  if (const auto* err = (*reply)->get_if<MediaReply::Error>()) return std::unexpected(media_error_text(err->code, err->message));
  const auto* stored = (*reply)->get_if<MediaReply::Stored>();
  if (stored == nullptr) return std::unexpected(transfer_failed_text("unexpected reply"));
  // The server's id must equal the SHA-256 hex of the bytes sent, the same rule checked_body
  // applies to downloads.
  if (stored->value.id != protocol::sha256_hex(bytes))
    return std::unexpected(transfer_failed_text("the server named the file wrong"));
  return stored->value;
}

std::optional<Bytes> fetch_channel_file(const ChannelMedia& channel, const cache::DiskCache& cache, Permits& permits,
                                        const Attachment& attachment) {
  const std::string key = media_cache_key(channel.prefix, attachment.id, attachment.kind);
  if (auto hit = cache.read(key)) return hit;
  PermitGuard permit(permits);
  // acquire() blocks here until a permit frees. A closed Permits yields nothing.
  if (!permit) return std::nullopt;
  const std::uint64_t limit = download_limit(channel, attachment);
  // Stays as the "Not connected" text when the channel has no slot.
  std::expected<Bytes, std::string> result = std::unexpected(tr("Not connected", "Sin conexión"));
  if (channel.slot) {
    auto stream = open_transfer_stream(*channel.slot);
    result = stream ? download_over(**stream, attachment, limit) : std::unexpected(stream.error());
  }
  if (!result) {
    log::info("pilsar_client::gallery", "attachment fetch failed: {}", result.error());
    return std::nullopt;
  }
  // The writer is started before the return moves the bytes out of result.
  cache::spawn_cache_writer(cache, key, *result);
  return std::move(*result);
}

}  // namespace pilsar::media
