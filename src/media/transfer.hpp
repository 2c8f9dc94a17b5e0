#pragma once
// Moving one image file over a channel's connection: one bidirectional stream
// per file. The blocking calls run on the blocking pool, never on the interface
// thread or a thread that drives the connection's executor; downloads for the
// window start with start_channel_download and never hold a thread while they wait.
#include "cache/disk_cache.hpp"
#include "media/image.hpp"
#include "net/media_slot.hpp"
#include "pilsar/protocol/enums.hpp"
#include "pilsar/protocol/error.hpp"
#include "pilsar/protocol/media.hpp"
#include "pilsar/protocol/records.hpp"
#include "pilsar/protocol/stream.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pilsar::media {

using protocol::Attachment;
using Bytes = std::vector<std::uint8_t>;

// A shared counting semaphore (the two download permits, the two avatar permits).
class Permits {
 public:
  explicit Permits(std::size_t count) : free_(count) {}
  // Waits for a permit; false once closed.
  bool acquire();
  // Never waits: `granted` runs once, at once or from a later release(), with
  // true when it holds a permit (to be released) and false once closed.
  void acquire_async(std::function<void(bool)> granted);
  void release();
  // Wakes every waiter with false; later acquires fail at once.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  bool closed_ = false;
  std::deque<std::function<void(bool)>> queued_;
};

// Holds one permit for a scope.
class PermitGuard {
 public:
  explicit PermitGuard(Permits& permits) : permits_(&permits), held_(permits.acquire()) {}
  ~PermitGuard() {
    if (held_) permits_->release();
  }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Permits* permits_;
  bool held_;
};

// How long a transfer may wait for the server's next bytes.
inline constexpr std::chrono::milliseconds TRANSFER_STALL_LIMIT{30000};

// What is needed to fetch one connected channel's files.
struct ChannelMedia {
  std::string prefix;                      // cache-key prefix of the channel
  std::shared_ptr<net::MediaSlot> slot;    // the channel's connection slot
  std::uint64_t max_upload = 0;            // Welcome.max_upload_bytes
  std::chrono::milliseconds stall_limit = TRANSFER_STALL_LIMIT;
};

// The first 16 ASCII letters and digits of the URL-safe base64 of the server
// certificate's fingerprint.
std::string media_prefix(std::span<const std::uint8_t, 32> fingerprint);
// "{prefix}-{id}.{ext}".
std::string media_cache_key(std::string_view prefix, std::string_view id, protocol::ImageKind kind);

// "Transfer failed: {}" / "Falló la transferencia: {}".
std::string transfer_failed_text(std::string_view error);
// The same template with a protocol error's display text.
std::string transfer_error_text(const protocol::ProtocolError& error);
// The text of a server's error reply.
std::string media_error_text(protocol::ErrorCode code, std::string_view message);

// The file's bytes from the "media" cache, else from the server (checked
// against the id and cached in the background); nothing on failure (logged).
std::optional<Bytes> fetch_channel_file(const ChannelMedia& channel, const cache::DiskCache& cache, Permits& permits,
                                        const Attachment& attachment);

using DownloadResult = std::expected<Bytes, std::string>;
// Starts a download on the connection's own runtime and returns at once: it
// waits for one of the permits without holding a thread, fails with
// "Transfer failed: no answer from the server" when the server sends nothing
// for `stall_limit`, and checks the bytes against the id. `done` runs exactly
// once, on a runtime thread, also when the runtime stops first. No cache here.
void start_channel_download(const ChannelMedia& channel, std::shared_ptr<Permits> permits,
                            const Attachment& attachment, std::function<void(DownloadResult)> done);
// "Transfer failed: no answer from the server", in the interface language.
std::string stalled_text();

// The stored attachment and the bytes handed back, or the text to show. Waits
// on the connection's runtime (call it from the blocking pool); fails with
// stalled_text() when the server takes none of the bytes, or sends no reply
// once it has them, for `stall`.
using UploadResult = std::expected<std::pair<Attachment, Bytes>, std::string>;
UploadResult upload_channel_file(Bytes bytes, protocol::ImageKind kind, std::shared_ptr<net::MediaSlot> slot,
                                 std::chrono::milliseconds stall = TRANSFER_STALL_LIMIT);

// A transfer stream: the byte stream plus the end of the sending side.
class TransferStream : public protocol::ByteStream {
 public:
  virtual std::expected<void, std::string> finish() = 0;
};

// A new bidirectional stream on the slot's connection, or the text to show:
// "Not connected" for an empty slot, "Transfer failed: {}" when it cannot open.
std::expected<std::unique_ptr<TransferStream>, std::string> open_transfer_stream(const net::MediaSlot& slot);

// The stream exchanges, over any transfer stream (the QUIC one in the program).
std::expected<Bytes, std::string> download_over(TransferStream& stream, const Attachment& attachment,
                                                std::uint64_t limit);

// The checks of a download's reply: the size to read, or the text to show.
std::expected<std::uint64_t, std::string> file_reply_size(
    const std::expected<std::optional<protocol::MediaReply>, protocol::ProtocolError>& reply, std::uint64_t limit);
// The checks of an upload's reply: the attachment the server stored, or the text to show.
std::expected<Attachment, std::string> stored_attachment(
    const std::expected<std::optional<protocol::MediaReply>, protocol::ProtocolError>& reply, const Bytes& bytes);
// The downloaded bytes must hash to the attachment's id.
std::expected<Bytes, std::string> checked_body(Bytes body, const Attachment& attachment);
// The largest download accepted for an attachment of the channel.
std::uint64_t download_limit(const ChannelMedia& channel, const Attachment& attachment);

// The body of a download: room grows with what arrives, never more than the
// announced size is read, and a short body is an error.
std::expected<Bytes, std::string> read_body(protocol::ByteStream& stream, std::uint64_t size);

}  // namespace pilsar::media
