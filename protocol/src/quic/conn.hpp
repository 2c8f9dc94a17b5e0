#pragma once
// Connection internals. Every field below is guarded by the endpoint's mutex
// unless marked otherwise; ngtcp2 callbacks run with that mutex held.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "pilsar/quic/endpoint.hpp"
#include "udp.hpp"

namespace pilsar::quic::detail {

class Waker;

// The Wakers of one execution context (see Waker).
class WakerHub {
 public:
  // The hub of `ex`'s execution context.
  static std::shared_ptr<WakerHub> of(const asio::any_io_executor& ex);
  // The context's shutdown: every waiter is dropped, and later ones with it.
  void drop_all();

 private:
  friend class Waker;
  std::mutex mu_;
  bool shut_ = false;
  Waker* first_ = nullptr;
  // Untracked: where waits begun after the shutdown are left to be dropped.
  std::optional<asio::any_io_executor> ex_;
};

// Wakes one waiting coroutine; a wake with nobody waiting is kept for the next
// wait. close() wakes every waiter for good (used when things end).
//
// The woken coroutine goes on as a continuation of whatever woke it: on an io
// thread it runs there once the current handler returns, rather than being
// handed to another thread of the io_context. Such a hand-over costs a
// cross-thread wake-up and moves the connection's state to a cold cache, and
// with two io threads it happened on nearly every packet.
//
// A waiting coroutine's frame usually owns the connection that owns the
// Waker. Like a pending operation of an io object, a waiter therefore belongs
// to the execution context the Waker was made for: when that context shuts
// down, the waiter is dropped with its frame, which breaks the cycle.
class Waker {
 public:
  explicit Waker(std::shared_ptr<WakerHub> hub);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake();
  void close();
  // False when the caller cancelled the wait.
  asio::awaitable<bool> wait();

 private:
  friend class WakerHub;
  struct Waiter {
    explicit Waiter(std::uint64_t id) : id(id) {}
    virtual ~Waiter() = default;
    // Schedules the waiting coroutine's resumption; the Waiter is spent.
    virtual void resume(bool woken) && = 0;
    std::uint64_t id;
  };
  template <class Handler>
  struct WaiterFor;
  struct Cancel;
  template <class Handler>
  void start(Handler handler);
  // Outside the lock, which then only guards the list.
  void resume_all(std::vector<std::unique_ptr<Waiter>> ws, bool woken);
  // A wait begun after the context's shutdown: never resumed, dropped when the
  // context goes.
  void drop_late(std::unique_ptr<Waiter> w);

  std::mutex mu_;
  bool woken_ = false;
  bool closed_ = false;
  bool dropped_ = false;  // the context shut down
  std::uint64_t next_id_ = 0;
  std::deque<std::unique_ptr<Waiter>> waiters_;

  // The context's list of Wakers, guarded by the hub's lock (taken before mu_).
  std::shared_ptr<WakerHub> hub_;
  Waker* prev_ = nullptr;
  Waker* next_ = nullptr;
};

template <class Handler>
struct Waker::WaiterFor final : Waiter {
  WaiterFor(Handler h, std::uint64_t id)
      : Waiter(id),
        handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)) {}
  void resume(bool woken) && override {
    auto ex = asio::get_associated_executor(handler);
    asio::defer(ex, [h = std::move(handler), w = std::move(work), woken]() mutable {
      // The slot's Cancel points at this Waker, which may be gone by the
      // coroutine's next cancellation; cleared here, outside any emit.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(woken);
    });
  }
  Handler handler;
  // Keeps the io_context running while the coroutine waits, as any pending
  // operation does.
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work;
};

// Takes a waiter out by its id (never by address: a new waiter may have its
// memory) and resumes it as cancelled.
struct Waker::Cancel {
  Waker* waker;
  std::uint64_t id;
  void operator()(asio::cancellation_type) {
    std::vector<std::unique_ptr<Waiter>> found;
    {
      std::lock_guard lk(waker->mu_);
      auto& ws = waker->waiters_;
      auto it = std::find_if(ws.begin(), ws.end(), [&](const auto& w) { return w->id == id; });
      if (it == ws.end()) return;  // woken already
      found.push_back(std::move(*it));
      ws.erase(it);
    }
    waker->resume_all(std::move(found), false);
  }
};

template <class Handler>
void Waker::start(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lk(mu_);
  const std::uint64_t id = ++next_id_;
  auto w = std::make_unique<WaiterFor<Handler>>(std::move(handler), id);
  if (closed_ || woken_) {
    woken_ = false;
    lk.unlock();
    std::move(*w).resume(true);
    return;
  }
  if (dropped_) {
    lk.unlock();
    drop_late(std::move(w));
    return;
  }
  if (slot.is_connected()) slot.template emplace<Cancel>(this, id);
  waiters_.push_back(std::move(w));
}

inline asio::awaitable<bool> Waker::wait() {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return true;
    if (woken_) {  // no suspension needed: the caller looks again at once
      woken_ = false;
      co_return true;
    }
  }
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this](auto handler) { start(std::move(handler)); }, asio::use_awaitable);
}

// Stream bytes live in blocks of one size, recycled through a small cache
// per thread: fresh heap pages cost a page fault each, more than the copy.
inline constexpr std::size_t STREAM_BLOCK = 16 * 1024;
class Block {
 public:
  Block();
  ~Block();
  Block(Block&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Block& operator=(Block&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  std::uint8_t* get() const { return p_; }

 private:
  std::uint8_t* p_;
};

// Received stream bytes in blocks: however small the peer's frames, memory
// stays near the bytes held, which flow control bounds.
class RecvBuffer {
 public:
  void append(const std::uint8_t* data, std::size_t n);
  // Moves up to out.size() bytes out; returns how many.
  std::size_t read(std::span<std::uint8_t> out);
  std::size_t size() const { return size_; }
  void clear();

 private:
  std::deque<Block> blocks_;
  std::size_t head_ = 0;  // read position in the first block
  std::size_t tail_ = 0;  // write position in the last block
  std::size_t size_ = 0;
};

// Bytes written to a stream. A block never moves, as ngtcp2 keeps pointers
// into sent bytes until the peer acknowledges them; small writes fill the
// last block's spare room instead of a block each.
struct SendBlock {
  Block data;
  std::size_t size = 0;
};

struct StreamState {
  StreamState(std::int64_t id, bool can_read, bool can_write, const std::shared_ptr<WakerHub>& hub)
      : id(id), can_read(can_read), can_write(can_write), rwake(hub), wwake(hub) {}
  std::int64_t id;
  bool can_read;
  bool can_write;

  // Receiving side.
  RecvBuffer rx;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool read_stopped = false;

  // Sending side: chunks stay until the peer acknowledged them (ngtcp2 keeps
  // pointers into them for retransmission).
  std::deque<SendBlock> tx;
  std::uint64_t tx_base = 0;  // stream offset of tx.front().data[0]
  std::uint64_t tx_sent = 0;  // handed to ngtcp2 up to here
  std::uint64_t tx_end = 0;   // written by the application up to here
  bool fin_pending = false;
  bool fin_sent = false;
  bool write_reset = false;
  std::optional<std::uint64_t> stop_code;
  bool blocked = false;
  bool queued = false;

  bool closed = false;  // ngtcp2 forgot the stream
  bool remote = false;
  bool credited = false;  // the peer got its stream credit back

  Waker rwake;
  Waker wwake;

  // Appends to the send buffer.
  void queue_send(std::span<const std::uint8_t> data);
  bool send_pending() const {
    return !write_reset && !stop_code && (tx_sent < tx_end || (fin_pending && !fin_sent));
  }
};

class EndpointImpl;
class TxBatch;

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, const asio::ip::udp::endpoint& remote);
  ~ConnImpl();

  static std::expected<std::shared_ptr<ConnImpl>, std::string> make_client(
      const std::shared_ptr<EndpointImpl>& ep, const asio::ip::udp::endpoint& remote,
      const std::string& server_name, std::shared_ptr<const ClientConfig> cfg);
  static std::shared_ptr<ConnImpl> make_server(const std::shared_ptr<EndpointImpl>& ep,
                                               const ngtcp2_pkt_hd& hd,
                                               const asio::ip::udp::endpoint& from,
                                               std::shared_ptr<const ServerConfig> cfg);

  // Takes one packet; the endpoint writes the answers once per batch read.
  void on_packet(const std::uint8_t* data, std::size_t n, const asio::ip::udp::endpoint& from);
  void write_pkts();
  // write_pkts soon from the executor, once however often asked.
  void schedule_write();
  void close_app(std::uint64_t code, std::string_view reason);
  void remove_now();
  bool usable() const { return conn_ != nullptr && !closed_; }
  std::optional<Error> closed_error() const { return closed_; }
  Error error_or_lost() const;

  std::shared_ptr<StreamState> add_stream(std::int64_t id);
  void enqueue(const std::shared_ptr<StreamState>& s);
  void consumed(StreamState& s, std::size_t n);
  void release_stream(StreamState& s);  // last handle gone
  // Gives the peer one more stream of this kind once a stream it opened is done.
  void credit_peer(StreamState& s);

  // ngtcp2 callbacks.
  int on_handshake_completed();
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t n);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_extend_stream_data(std::int64_t id);
  int on_datagram(const std::uint8_t* data, std::size_t n);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int verify_certificate(gnutls_session_t session);

  std::shared_ptr<EndpointImpl> ep_;
  const bool server_;
  asio::ip::udp::endpoint remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::shared_ptr<const ClientConfig> ccfg_;
  std::shared_ptr<const ServerConfig> scfg_;
  TransportSettings transport_;

  bool handshake_done_ = false;
  bool in_accept_queue_ = false;
  bool write_due_ = false;     // in the endpoint's list of connections to write after a read batch
  bool write_posted_ = false;  // a schedule_write is pending
  std::optional<Error> closed_;
  bool closing_ = false;  // close sent, waiting out the closing period
  std::string tls_fail_text_;
  std::uint8_t fail_alert_ = 0;
  std::optional<Bytes> peer_cert_;
  std::vector<std::string> cids_;
  std::vector<std::uint8_t> close_pkt_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi_, incoming_uni_;
  std::deque<std::shared_ptr<StreamState>> sendq_;

  std::deque<Bytes> rx_dgrams_;
  std::size_t rx_dgram_bytes_ = 0;

  // Outgoing datagrams come from any thread: own lock, never the endpoint's.
  std::mutex dgram_mu_;
  std::deque<Bytes> tx_dgrams_;
  std::atomic<bool> flush_posted_{false};
  std::atomic<bool> open_{true};
  std::atomic<std::size_t> max_dgram_{0};

  Waker handshake_wake_, bidi_wake_, uni_wake_, dgram_wake_, open_bidi_wake_, open_uni_wake_;
  asio::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  bool timer_armed_ = false;
  std::uint64_t armed_at_ = 0;  // ngtcp2 timestamp the pending wake is set for

 private:
  void set_path_addrs(ngtcp2_path& path, sockaddr_storage& remote_sa,
                      const asio::ip::udp::endpoint& remote);
  void handle_error(int rv);
  void mark_closed(Error e);
  void send_close(const ngtcp2_connection_close_error& cc);
  void finish_after(std::chrono::nanoseconds delay);
  void arm_timer();
  void on_timer(std::uint64_t gen);
  void flush_datagrams(TxBatch& batch, std::size_t max, ngtcp2_path_storage& ps, std::uint64_t ts,
                       bool& stop);
  void update_max_datagram();
  asio::ip::udp::endpoint destination(const ngtcp2_path_storage& ps) const;
};

// The endpoint's lock. A socket read that finds it taken is left to the
// holder, who runs it as it unlocks: the reading thread goes on with other
// work (another endpoint's) instead of sleeping, and an endpoint's work tends
// to stay on one thread.
class EndpointMutex {
 public:
  explicit EndpointMutex(EndpointImpl& ep) : ep_(ep) {}
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock();
  // Reads the socket now, or has the holder do it.
  void read_or_defer();

 private:
  EndpointImpl& ep_;
  std::mutex m_;
  std::atomic<bool> read_due_{false};
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  explicit EndpointImpl(asio::any_io_executor ex);
  std::expected<void, std::string> open(const asio::ip::udp::endpoint& local);
  // Reads what the socket holds, then waits for more.
  void start_receive();
  void send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t n);
  // Packets of `seg` bytes back to back (the last may be shorter).
  void send_batch(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                  std::size_t seg);
  // The connection answers once the current read batch is through.
  void write_after_batch(ConnImpl& c);
  // Server connections in their handshake or waiting in the accept queue.
  std::size_t pending_server_conns() const;
  void shutdown();
  void close_all(std::uint64_t code, std::string_view reason);
  void forget(const std::shared_ptr<ConnImpl>& c);

  asio::any_io_executor ex_;
  asio::ip::udp::socket sock_;
  EndpointMutex mu_{*this};
  bool stopped_ = false;
  bool closed_ = false;  // Endpoint::close: no new connections either way
  asio::ip::udp::endpoint local_;
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid_;
  std::set<std::shared_ptr<ConnImpl>> conns_;
  std::shared_ptr<const ClientConfig> default_client_;
  std::shared_ptr<const ServerConfig> server_;
  std::deque<std::shared_ptr<ConnImpl>> accepted_;
  std::shared_ptr<WakerHub> hub_;  // the Wakers of ex_'s context
  Waker accept_wake_, idle_wake_;
  std::optional<UdpIo> io_;
  // Where write_pkts lays out a batch of packets; used under mu_ only.
  std::array<std::uint8_t, UDP_BATCH_BYTES> txbuf_{};

 private:
  friend class EndpointMutex;
  void read_ready();
  bool wait_armed_ = false;
  void dispatch(const std::uint8_t* data, std::size_t n, const asio::ip::udp::endpoint& from);
  void write_due();
  // write_due once the coroutines the read batch woke have run (they were
  // queued first): what they send then carries the acknowledgements, one
  // packet where there would be two.
  void answer_soon();
  bool answer_posted_ = false;
  std::vector<std::shared_ptr<ConnImpl>> due_;
};

// Ties the endpoint's life to its users: the last Endpoint copy or Connection
// gone shuts it down.
struct EndpointUse {
  std::shared_ptr<EndpointImpl> impl;
  ~EndpointUse() { impl->shutdown(); }
};

struct StreamHandle {
  std::shared_ptr<StreamState> s;
  std::shared_ptr<Connection> conn;
  ~StreamHandle();
};

}  // namespace pilsar::quic::detail
