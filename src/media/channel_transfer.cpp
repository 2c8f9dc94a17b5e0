// The transfers over a channel's QUIC connection.
#include "media/transfer.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "net/media_connection.hpp"
#include "pilsar/quic/blocking.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>

namespace pilsar::media {

namespace {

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

}  // namespace

std::expected<std::unique_ptr<TransferStream>, std::string> open_transfer_stream(const net::MediaSlot& slot) {
  auto conn = slot.get();
  if (!conn) return std::unexpected(conn.error());
  const auto& mc = **conn;
  auto opened = asio::co_spawn(mc.executor, mc.connection->open_bidi(), asio::use_future).get();
  if (!opened) return std::unexpected(transfer_failed_text(opened.error().text));
  return std::make_unique<QuicTransferStream>(quic::BlockingStream(std::move(*opened), mc.executor));
}

}  // namespace pilsar::media
