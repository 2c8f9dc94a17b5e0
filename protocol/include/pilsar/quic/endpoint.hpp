#pragma once
// QUIC endpoints, connections and streams on ngtcp2 + GnuTLS, driven by an asio
// executor the caller runs (any number of threads). Every wait is an awaitable;
// cancel one (e.g. with a timer via awaitable operators) to bound it.
//
//   auto ep = Endpoint::bind_for(executor, server_addr);          // one UDP socket
//   ep->set_default_client_config(quic_client_config(pin));
//   auto conn = ep->connect(server_addr, host);                    // refusal texts
//   co_await ((*conn)->handshake() || timer);                      // pin, ALPN
//   auto control = co_await (*conn)->accept_bidi();                // server-opened
//   auto msg = co_await read_frame<protocol::ServerMessage>(*control);
//   (*conn)->close(0, "bye"); co_await ep->wait_idle();
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pilsar/quic/certificate.hpp"
#include "pilsar/quic/config.hpp"
#include "pilsar/quic/datagram.hpp"
#include "pilsar/quic/error.hpp"

namespace pilsar::quic {

namespace detail {
class EndpointImpl;
class ConnImpl;
struct StreamHandle;
struct EndpointUse;
}  // namespace detail

template <class T>
using Result = std::expected<T, Error>;

class Connection;

// One direction or both of a QUIC stream. Copies share the stream. Dropping the
// last copy finishes an unfinished sending side and stops reading the rest.
class Stream {
 public:
  Stream() = default;
  explicit Stream(std::shared_ptr<detail::StreamHandle> h) : h_(std::move(h)) {}
  std::int64_t id() const;
  bool bidirectional() const;
  explicit operator bool() const { return static_cast<bool>(h_); }

  // Up to out.size() bytes as soon as one is there; 0 at a clean end.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Exactly out.size() bytes; FinishedEarly when the stream ends first.
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
  // Everything up to the end; TooLong (and stop reading) beyond `limit` bytes.
  asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit);
  // Waits while the peer's flow control or the send buffer is full.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  // Ends the sending side after what was written. Never waits.
  Result<void> finish();
  // Bytes of the sending side the peer has acknowledged so far (in blocks of
  // 16 KiB): a writer's measure of progress while its buffer drains.
  std::uint64_t acknowledged() const;
  // Abandon the sending side / ask the peer to stop sending.
  void reset(std::uint64_t code);
  void stop_sending(std::uint64_t code);

 private:
  std::shared_ptr<detail::StreamHandle> h_;
};

// A QUIC connection. Shared by the session, voice, file transfers and screen
// tasks; dropping the last handle closes it with code 0.
class Connection final : public DatagramSender, public std::enable_shared_from_this<Connection> {
 public:
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Completes when the handshake is done (ALPN and pin checked) or failed.
  asio::awaitable<Result<void>> handshake();
  // The peer's end-entity certificate in DER, once the handshake is done.
  std::optional<Bytes> peer_certificate() const;
  asio::ip::udp::endpoint remote_endpoint() const;

  asio::awaitable<Result<Stream>> open_bidi();
  asio::awaitable<Result<Stream>> open_uni();
  asio::awaitable<Result<Stream>> accept_bidi();
  asio::awaitable<Result<Stream>> accept_uni();

  // From any thread, never waits. False when closed, too large or queue full.
  bool send_datagram(std::span<const std::uint8_t> data) override;
  // The next datagram from the peer; an error once the connection is gone.
  asio::awaitable<Result<Bytes>> read_datagram();
  // Largest datagram the peer accepts now (0 before the handshake / none).
  std::size_t max_datagram_size() const;

  // Sends CONNECTION_CLOSE with an application code and reason; later calls do
  // nothing. Never waits.
  void close(std::uint64_t code, std::string_view reason);
  // Why the connection ended, or nothing while it is open.
  std::optional<Error> close_error() const;

 private:
  friend class Endpoint;
  friend class Stream;
  friend class detail::ConnImpl;
  friend class detail::EndpointImpl;
  friend struct detail::StreamHandle;
  Connection(std::shared_ptr<detail::ConnImpl> impl, std::shared_ptr<detail::EndpointUse> use);
  std::shared_ptr<detail::ConnImpl> impl_;
  std::shared_ptr<detail::EndpointUse> use_;
};

// One UDP socket with its connections, client side and (with a server
// configuration) server side. Copies share the endpoint; it stops when every
// copy and every connection made on it is gone.
class Endpoint {
 public:
  // Binds one UDP socket; the system's error text on failure.
  static std::expected<Endpoint, std::string> bind(asio::any_io_executor executor,
                                                   const asio::ip::udp::endpoint& local);
  // Binds 0.0.0.0:0 or [::]:0 by the family of `remote`.
  static std::expected<Endpoint, std::string> bind_for(asio::any_io_executor executor,
                                                       const asio::ip::udp::endpoint& remote);

  Endpoint() = default;
  explicit operator bool() const { return static_cast<bool>(use_); }
  asio::ip::udp::endpoint local_endpoint() const;

  void set_default_client_config(std::shared_ptr<const ClientConfig> config);
  // Accept incoming connections with this configuration; nullptr stops accepting.
  void set_server_config(std::shared_ptr<const ServerConfig> config);

  // Starts a connection; refusals: "endpoint stopping", "invalid server name: {}",
  // "invalid remote address: {}", "no default client config".
  Result<std::shared_ptr<Connection>> connect(const asio::ip::udp::endpoint& remote,
                                              std::string_view server_name,
                                              std::shared_ptr<const ClientConfig> config = nullptr);
  // The next incoming connection whose handshake succeeded.
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept();

  // Closes every connection (code, reason); accept() and connect() then fail
  // with "endpoint stopping".
  void close(std::uint64_t code, std::string_view reason);
  // Waits until no connection is left, closing periods included, so close
  // packets have left before the endpoint goes away.
  asio::awaitable<void> wait_idle();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointUse> use) : use_(std::move(use)) {}
  std::shared_ptr<detail::EndpointUse> use_;
};

}  // namespace pilsar::quic
