/*
 * Implements the public Stream, Connection and Endpoint calls on top of ConnImpl and EndpointImpl.
 * Each call takes the endpoint's mutex, checks the shared state, acts on it, and usually calls
 * write_pkts so the resulting packets leave at once instead of waiting for a timer or read batch.
 * Calls that may block loop: they check under the lock, and if nothing is ready they drop the lock
 * and wait on the matching Waker, then check again after waking. A wait that yields false means
 * the caller cancelled and becomes a Cancelled error. Outgoing datagrams alone avoid the endpoint
 * lock at enqueue time and use the connection's own dgram_mu_.
 */
#include "pilsar/quic/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <sstream>

#include "conn.hpp"

namespace pilsar::quic {

using detail::ConnImpl;
using detail::EndpointImpl;
using detail::StreamHandle;
using detail::StreamState;

namespace {

// Unacknowledged bytes a stream may buffer before write_all waits.
constexpr std::uint64_t SEND_BUFFER = 4u << 20;
// Size of the local buffer read_to_end refills on each read_some.
constexpr std::size_t CHUNK = 64 * 1024;

Error cancelled() { return Error{ErrorKind::Cancelled, "cancelled"}; }
Error closed_stream() { return Error{ErrorKind::ClosedStream, "closed stream"}; }

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

// Accepts 1 to 253 characters of ASCII letters, digits, '-', '.', ':' and '_'; e.g. "host-1.local"
// passes, while a name with a space or any non-ASCII byte is refused.
bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '.' || ch == ':' || ch == '_';
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Stream

std::int64_t Stream::id() const { return h_->s->id; }
bool Stream::bidirectional() const { return ngtcp2_is_bidi_stream(h_->s->id); }

// Order matters: a local stop is reported first, then buffered bytes are served even if a reset or
// FIN has arrived, so data received earlier still reaches the reader; only an empty buffer reports
// reset, end of stream (0 bytes), a dead connection or a forgotten stream.
asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  auto h = h_;  // the stream and connection stay alive across waits
  auto& c = *h->conn->impl_;
  auto& s = *h->s;
  for (;;) {
    {
      std::lock_guard lk(c.ep_->mu_);
      if (!s.can_read || s.read_stopped) co_return std::unexpected(closed_stream());
      // Reached only when reading is allowed, so an empty span yields 0 here, which callers cannot
      // tell apart from end of stream.
      if (out.empty()) co_return 0;
      if (s.rx.size() > 0) {
        const std::size_t n = s.rx.read(out);
        // Returns flow-control credit for the bytes taken; write_pkts lets the window update go
        // out now rather than with the next packet.
        c.consumed(s, n);
        c.write_pkts();
        co_return n;
      }
      if ((s.reset_code || s.fin_received) && !s.can_write) {
        c.credit_peer(s);  // a one-way stream from the peer is done
        c.write_pkts();
      }
      if (s.reset_code)
        co_return std::unexpected(Error{ErrorKind::StreamReset,
                                        fmt::format("stream reset by peer: error {}", *s.reset_code),
                                        *s.reset_code});
      if (s.fin_received) co_return 0;
      if (!c.usable()) co_return std::unexpected(c.error_or_lost());
      if (s.closed) co_return std::unexpected(closed_stream());
    }
    // Waits outside the lock; a true result only means something may have changed, so the loop
    // looks at the state again.
    if (!co_await s.rwake.wait()) co_return std::unexpected(cancelled());
  }
}

// Example: asking for 10 bytes from a stream that holds 6 and then a FIN gives 6, then 0, and so
// FinishedEarly.
asio::awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await read_some(out.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(Error{ErrorKind::FinishedEarly, "stream finished early"});
    got += *n;
  }
  co_return Result<void>{};
}

// The limit is checked before appending: with limit 100, 90 bytes held and 20 more read, 110
// exceeds 100, so the peer is asked to stop sending and everything read is discarded.
asio::awaitable<Result<Bytes>> Stream::read_to_end(std::size_t limit) {
  Bytes out;
  std::array<std::uint8_t, CHUNK> buf;
  for (;;) {
    auto n = co_await read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) {
      stop_sending(0);
      co_return std::unexpected(Error{ErrorKind::TooLong, "stream too long"});
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Copies data in pieces so unacknowledged bytes (tx_end - tx_base) stay below SEND_BUFFER; e.g.
// with 1000 bytes of room and 5000 to write, 1000 are queued and the rest wait for
// acknowledgements to advance tx_base and wake wwake. An empty span succeeds once the checks pass.
asio::awaitable<Result<void>> Stream::write_all(std::span<const std::uint8_t> data) {
  auto h = h_;
  auto& c = *h->conn->impl_;
  auto& s = *h->s;
  for (;;) {
    {
      std::lock_guard lk(c.ep_->mu_);
      if (!s.can_write) co_return std::unexpected(closed_stream());
      if (s.stop_code)
        co_return std::unexpected(Error{ErrorKind::StreamStopped,
                                        fmt::format("sending stopped by peer: error {}", *s.stop_code),
                                        *s.stop_code});
      if (!c.usable()) co_return std::unexpected(c.error_or_lost());
      // Once finish() has set fin_pending, later writes are refused.
      if (s.write_reset || s.fin_pending || s.closed) co_return std::unexpected(closed_stream());
      const std::uint64_t buffered = s.tx_end - s.tx_base;
      if (buffered < SEND_BUFFER && !data.empty()) {
        const std::size_t take =
            std::min(static_cast<std::size_t>(SEND_BUFFER - buffered), data.size());
        s.queue_send(data.first(take));
        data = data.subspan(take);
        c.enqueue(h->s);
        c.write_pkts();
      }
      if (data.empty()) co_return Result<void>{};
    }
    if (!co_await s.wwake.wait()) co_return std::unexpected(cancelled());
  }
}

// Only marks the FIN as wanted; it goes out after every queued byte has been handed to ngtcp2. A
// second call fails as a closed stream.
Result<void> Stream::finish() {
  auto& c = *h_->conn->impl_;
  auto& s = *h_->s;
  std::lock_guard lk(c.ep_->mu_);
  if (!s.can_write || s.write_reset || s.fin_pending) return std::unexpected(closed_stream());
  if (!c.usable()) return std::unexpected(c.error_or_lost());
  if (s.stop_code)
    return std::unexpected(Error{ErrorKind::StreamStopped,
                                 fmt::format("sending stopped by peer: error {}", *s.stop_code),
                                 *s.stop_code});
  s.fin_pending = true;
  c.enqueue(h_->s);
  c.write_pkts();
  return {};
}

// tx_base is the stream offset of the oldest unacknowledged byte, so every byte before it has been
// acknowledged.
std::uint64_t Stream::acknowledged() const {
  auto& c = *h_->conn->impl_;
  std::lock_guard lk(c.ep_->mu_);
  return h_->s->tx_base;
}

// Does nothing on a dead connection, a read-only stream, or a stream already reset or forgotten.
void Stream::reset(std::uint64_t code) {
  auto& c = *h_->conn->impl_;
  auto& s = *h_->s;
  std::lock_guard lk(c.ep_->mu_);
  if (!c.usable() || !s.can_write || s.write_reset || s.closed) return;
  s.write_reset = true;
  ngtcp2_conn_shutdown_stream_write(c.conn_, s.id, code);
  c.write_pkts();
}

// Buffered bytes are dropped but still counted as consumed, so the connection-level flow window
// they occupied is given back. ngtcp2 is told only while it still knows the stream.
void Stream::stop_sending(std::uint64_t code) {
  auto& c = *h_->conn->impl_;
  auto& s = *h_->s;
  std::lock_guard lk(c.ep_->mu_);
  if (!c.usable() || !s.can_read || s.read_stopped) return;
  s.read_stopped = true;
  if (!s.closed) ngtcp2_conn_shutdown_stream_read(c.conn_, s.id, code);
  c.consumed(s, s.rx.size());
  s.rx.clear();
  // A peer-opened one-way stream is finished for us once we stop reading it, so the peer gets its
  // stream credit back.
  if (!s.can_write) c.credit_peer(s);
  c.write_pkts();
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<ConnImpl> impl, std::shared_ptr<detail::EndpointUse> use)
    : impl_(std::move(impl)), use_(std::move(use)) {}

Connection::~Connection() {
  std::lock_guard lk(impl_->ep_->mu_);
  impl_->close_app(0, "");
}

// Succeeds only when the handshake completed and the connection is still open; self keeps the
// Connection alive while suspended.
asio::awaitable<Result<void>> Connection::handshake() {
  auto self = shared_from_this();
  auto& c = *impl_;
  for (;;) {
    {
      std::lock_guard lk(c.ep_->mu_);
      if (c.handshake_done_ && !c.closed_) co_return Result<void>{};
      if (c.closed_ || !c.conn_) co_return std::unexpected(c.error_or_lost());
    }
    if (!co_await c.handshake_wake_.wait()) co_return std::unexpected(cancelled());
  }
}

std::optional<Bytes> Connection::peer_certificate() const {
  std::lock_guard lk(impl_->ep_->mu_);
  return impl_->peer_cert_;
}

asio::ip::udp::endpoint Connection::remote_endpoint() const {
  std::lock_guard lk(impl_->ep_->mu_);
  return impl_->remote_;
}

namespace {

// NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's stream limit is reached; the caller waits on the
// open waker until the limit may have risen. Any other failure is a Transport error.
asio::awaitable<Result<Stream>> open_stream(std::shared_ptr<Connection> self, ConnImpl& c, bool bidi,
                                            detail::Waker& wake) {
  for (;;) {
    {
      std::unique_lock lk(c.ep_->mu_);
      if (!c.usable()) co_return std::unexpected(c.error_or_lost());
      std::int64_t id = -1;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn_, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(c.conn_, &id, nullptr);
      if (rv == 0) {
        auto s = c.add_stream(id);
        lk.unlock();
        // The lock was released first, so building the handle runs outside the endpoint mutex.
        co_return Stream(std::make_shared<StreamHandle>(s, std::move(self)));
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return std::unexpected(Error{ErrorKind::Transport, ngtcp2_strerror(rv)});
    }
    if (!co_await wake.wait()) co_return std::unexpected(cancelled());
  }
}

// The queue is checked before usability, so streams the peer opened are still handed out after the
// connection has failed.
asio::awaitable<Result<Stream>> accept_stream(std::shared_ptr<Connection> self, ConnImpl& c,
                                              std::deque<std::shared_ptr<StreamState>>& queue,
                                              detail::Waker& wake) {
  for (;;) {
    {
      std::unique_lock lk(c.ep_->mu_);
      if (!queue.empty()) {
        auto s = queue.front();
        queue.pop_front();
        lk.unlock();
        co_return Stream(std::make_shared<StreamHandle>(s, std::move(self)));
      }
      if (!c.usable()) co_return std::unexpected(c.error_or_lost());
    }
    if (!co_await wake.wait()) co_return std::unexpected(cancelled());
  }
}

}  // namespace

asio::awaitable<Result<Stream>> Connection::open_bidi() {
  return open_stream(shared_from_this(), *impl_, true, impl_->open_bidi_wake_);
}
asio::awaitable<Result<Stream>> Connection::open_uni() {
  return open_stream(shared_from_this(), *impl_, false, impl_->open_uni_wake_);
}
asio::awaitable<Result<Stream>> Connection::accept_bidi() {
  return accept_stream(shared_from_this(), *impl_, impl_->incoming_bidi_, impl_->bidi_wake_);
}
asio::awaitable<Result<Stream>> Connection::accept_uni() {
  return accept_stream(shared_from_this(), *impl_, impl_->incoming_uni_, impl_->uni_wake_);
}

bool Connection::send_datagram(std::span<const std::uint8_t> data) {
  auto& c = *impl_;
  // max_dgram_ is 0 until a size is known, so every datagram is refused until then. At most 256
  // datagrams wait; beyond that the call returns false instead of blocking.
  if (!c.open_.load() || data.empty() || data.size() > c.max_dgram_.load()) return false;
  {
    std::lock_guard lk(c.dgram_mu_);
    if (c.tx_dgrams_.size() >= 256) return false;
    c.tx_dgrams_.emplace_back(data.begin(), data.end());
  }
  // On an io thread with the endpoint free, the packet goes out now: a hop
  // through the executor adds latency and may wake another thread.
  if (auto* io = c.ep_->ex_.target<asio::io_context::executor_type>();
      io && io->running_in_this_thread() && c.ep_->mu_.try_lock()) {
    // Adopts the lock try_lock took; releasing it goes through EndpointMutex::unlock, which also
    // runs any socket read deferred to the holder.
    std::lock_guard lk(c.ep_->mu_, std::adopt_lock);
    c.write_pkts();
    return true;
  }
  // flush_posted_ lets many sends share one posted flush. The weak_ptr keeps the task from holding
  // the connection alive, and the flag is cleared under the lock before writing so a later send
  // posts again.
  if (!c.flush_posted_.exchange(true)) {
    asio::post(c.ep_->ex_, [w = std::weak_ptr<ConnImpl>(impl_)] {
      auto conn = w.lock();
      if (!conn) return;
      std::lock_guard lk(conn->ep_->mu_);
      conn->flush_posted_ = false;
      conn->write_pkts();
    });
  }
  return true;
}

asio::awaitable<Result<Bytes>> Connection::read_datagram() {
  auto self = shared_from_this();
  auto& c = *impl_;
  for (;;) {
    {
      std::lock_guard lk(c.ep_->mu_);
      if (!c.rx_dgrams_.empty()) {
        Bytes d = std::move(c.rx_dgrams_.front());
        c.rx_dgrams_.pop_front();
        // rx_dgram_bytes_ tracks the bytes still queued, so it drops with each datagram taken.
        c.rx_dgram_bytes_ -= d.size();
        co_return d;
      }
      if (!c.usable()) co_return std::unexpected(c.error_or_lost());
    }
    if (!co_await c.dgram_wake_.wait()) co_return std::unexpected(cancelled());
  }
}

std::size_t Connection::max_datagram_size() const { return impl_->max_dgram_.load(); }

void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(impl_->ep_->mu_);
  impl_->close_app(code, reason);
}

std::optional<Error> Connection::close_error() const {
  std::lock_guard lk(impl_->ep_->mu_);
  return impl_->closed_error();
}

// ---------------------------------------------------------------------------
// Endpoint

std::expected<Endpoint, std::string> Endpoint::bind(asio::any_io_executor executor,
                                                     const asio::ip::udp::endpoint& local) {
  auto impl = std::make_shared<EndpointImpl>(executor);
  {
    std::lock_guard lk(impl->mu_);
    if (auto r = impl->open(local); !r) {
      // Marked stopped before the unwrapped impl is dropped; only a successful bind wraps it in an
      // EndpointUse.
      impl->stopped_ = true;
      return std::unexpected(r.error());
    }
    impl->start_receive();
  }
  return Endpoint(std::make_shared<detail::EndpointUse>(std::move(impl)));
}

std::expected<Endpoint, std::string> Endpoint::bind_for(asio::any_io_executor executor,
                                                         const asio::ip::udp::endpoint& remote) {
  // Wildcard address of the remote's family with port 0, so the system picks a free port.
  const asio::ip::udp::endpoint local =
      remote.address().is_v4() ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                               : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
  return bind(std::move(executor), local);
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const { return use_->impl->local_; }

void Endpoint::set_default_client_config(std::shared_ptr<const ClientConfig> config) {
  std::lock_guard lk(use_->impl->mu_);
  use_->impl->default_client_ = std::move(config);
}

void Endpoint::set_server_config(std::shared_ptr<const ServerConfig> config) {
  std::lock_guard lk(use_->impl->mu_);
  if (!use_->impl->stopped_ && !use_->impl->closed_) use_->impl->server_ = std::move(config);
}

Result<std::shared_ptr<Connection>> Endpoint::connect(const asio::ip::udp::endpoint& remote,
                                                      std::string_view server_name,
                                                      std::shared_ptr<const ClientConfig> config) {
  auto refuse = [](std::string text) {
    return std::unexpected(Error{ErrorKind::Refused, std::move(text)});
  };
  auto& ep = *use_->impl;
  std::shared_ptr<ConnImpl> impl;
  {
    std::lock_guard lk(ep.mu_);
    if (ep.stopped_ || ep.closed_) return refuse("endpoint stopping");
    if (!config) config = ep.default_client_;
    if (!config) return refuse("no default client config");
    asio::ip::udp::endpoint to = remote;
    const bool socket_v6 = ep.local_.address().is_v6();
    if (remote.port() == 0 || remote.address().is_unspecified() ||
        (remote.address().is_v6() && !socket_v6))
      return refuse(fmt::format("invalid remote address: {}", endpoint_text(remote)));
    if (remote.address().is_v4() && socket_v6)
      to = asio::ip::udp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port());
    if (!valid_server_name(server_name))
      return refuse(fmt::format("invalid server name: {}", server_name));
    auto made = ConnImpl::make_client(use_->impl, to, std::string(server_name), std::move(config));
    if (!made) return refuse(made.error());
    impl = std::move(*made);
  }
  // Returned before the handshake completes; callers await handshake() to learn whether it
  // succeeded.
  return std::shared_ptr<Connection>(new Connection(std::move(impl), use_));
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto use = use_;
  auto& ep = *use->impl;
  for (;;) {
    std::shared_ptr<ConnImpl> found;
    {
      std::lock_guard lk(ep.mu_);
      // Connections that failed while queued are skipped; each popped one leaves the accept queue
      // either way.
      while (!ep.accepted_.empty() && !found) {
        auto c = ep.accepted_.front();
        ep.accepted_.pop_front();
        c->in_accept_queue_ = false;
        if (c->usable()) found = std::move(c);
      }
      // Stopping is reported only once no usable connection remains queued.
      if (!found && (ep.stopped_ || ep.closed_))
        co_return std::unexpected(Error{ErrorKind::EndpointStopping, "endpoint stopping"});
    }
    if (found) co_return std::shared_ptr<Connection>(new Connection(std::move(found), use));
    if (!co_await ep.accept_wake_.wait()) co_return std::unexpected(cancelled());
  }
}

// Dropping server_ refuses new incoming connections; closing accept_wake_ wakes every accept()
// waiter for good, and each then sees closed_ and returns EndpointStopping.
void Endpoint::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(use_->impl->mu_);
  use_->impl->server_.reset();
  use_->impl->closed_ = true;
  use_->impl->accept_wake_.close();
  use_->impl->close_all(code, reason);
}

// Returns when no connection is left or the endpoint stopped; a cancelled wait ends it too, with
// no error to report.
asio::awaitable<void> Endpoint::wait_idle() {
  auto use = use_;
  auto& ep = *use->impl;
  for (;;) {
    {
      std::lock_guard lk(ep.mu_);
      if (ep.conns_.empty() || ep.stopped_) co_return;
    }
    if (!co_await ep.idle_wake_.wait()) co_return;
  }
}

}  // namespace pilsar::quic
