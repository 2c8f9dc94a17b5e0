/*
 * Runs QUIC over one UDP socket with ngtcp2 and GnuTLS on an asio executor. EndpointImpl reads
 * datagrams and routes each one by destination connection id through by_cid_ to its ConnImpl, or
 * makes a server connection for a new Initial packet. ConnImpl feeds packets to ngtcp2, whose
 * callbacks update per-stream buffers and wake coroutines through Wakers tied to a per-context
 * WakerHub. write_pkts sends queued datagrams and then stream data in TxBatch runs. Most state is
 * guarded by the endpoint mutex mu_, which deferred handlers take first.
 */
#include "conn.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <asio/ip/v6_only.hpp>
#include <asio/defer.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <cstring>

namespace pilsar::quic::detail {

namespace {

// dispatch decodes short-header destination ids as this many bytes, the length make_client and
// make_server give their own ids.
constexpr std::size_t SCID_LEN = 16;
// Upper bound on each packet written, lowered further to the path's limit in write_pkts.
constexpr std::size_t MAX_PKT = 1500;
constexpr std::size_t RX_DGRAM_QUEUE = 256;  // entries, on top of the byte budget
constexpr std::size_t TX_DGRAM_QUEUE = 256;
// Receive credit offered per stream in bytes; the connection gets CONN_WINDOW, ten times this,
// which is 12500000.
constexpr std::uint64_t STREAM_WINDOW = 1250000;
constexpr std::uint64_t CONN_WINDOW = 10 * STREAM_WINDOW;
// Upper bound on how long a closing or draining connection stays, however long three probe
// timeouts would be.
constexpr std::chrono::milliseconds MAX_CLOSING_PERIOD{1000};
// Packets one write_pkts call sends before it lets the executor run other
// work (reading acknowledgements, other connections) and goes on later.
constexpr std::size_t MAX_PKTS_PER_WRITE = 256;
// Read batches one readiness wake-up takes before it lets others run.
constexpr int MAX_READ_ROUNDS = 4;
// Packets read between answers (acknowledgements, mostly).
constexpr std::size_t ANSWER_EVERY = 32;
// Server connections in their handshake or waiting for accept(): beyond
// this, new clients' Initial packets are dropped, so a flood of them cannot
// grow memory without bound. A dropped client retries on its own.
constexpr std::size_t MAX_PENDING_SERVER_CONNS = 16;

// Nanoseconds on steady_clock, the single time base for every timestamp passed to ngtcp2 here.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Connection ids as raw byte strings, the key type of by_cid_ and cids_.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// ngtcp2 hands back the user data given when the connection was created, which is the ConnImpl.
ConnImpl* self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

}  // namespace

// Packets laid back to back for one send: one address, all the same size
// but the last.
class TxBatch {
 public:
  explicit TxBatch(EndpointImpl& ep) : ep_(ep) {}
  TxBatch(const TxBatch&) = delete;
  TxBatch& operator=(const TxBatch&) = delete;
  ~TxBatch() { flush(); }

  // Where the next packet, of at most `max` bytes, is to be written.
  std::uint8_t* slot(std::size_t max) {
    // A new packet needs max bytes free after those already batched, and the number of segments
    // per send is capped as well.
    if (count_ == UDP_BATCH_SEGMENTS || ep_.txbuf_.size() - used_ < max) flush();
    return ep_.txbuf_.data() + used_;
  }
  // The packet just written at slot() is `n` bytes for `to`.
  void add(std::size_t n, const asio::ip::udp::endpoint& to) {
    std::uint8_t* const buf = ep_.txbuf_.data();
    // A packet larger than the segment size, or bound for another address, cannot join the batch.
    // The batch so far is sent, and the new packet, which was written just past it, is moved to
    // the front.
    if (count_ > 0 && (n > seg_ || to != to_)) {
      ep_.send_batch(to_, buf, used_, seg_);
      std::memmove(buf, buf + used_, n);
      used_ = count_ = 0;
    }
    if (count_ == 0) {
      to_ = to;
      seg_ = n;
    }
    used_ += n;
    ++count_;
    if (n < seg_) flush();  // nothing may follow a shorter packet
  }
  void flush() {
    if (count_ > 0) ep_.send_batch(to_, ep_.txbuf_.data(), used_, seg_);
    used_ = count_ = 0;
  }

 private:
  EndpointImpl& ep_;
  asio::ip::udp::endpoint to_;
  // used_ is the bytes in the buffer, seg_ the size of the first packet and so of each segment,
  // and count_ the packets batched. For example, 1200, 1200 and 800 go out as one 3200-byte send
  // with segment size 1200, flushed at the shorter packet.
  std::size_t used_ = 0, seg_ = 0, count_ = 0;
};

namespace {

// ngtcp2 draws its random bytes from libsodium.
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

// Lets the ngtcp2 crypto helpers find the connection from the GnuTLS session pointer, which is
// &ref_.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->conn_;
}

std::string alert_name(std::uint64_t code) {
  // Codes in the crypto error range carry a TLS alert in their low byte; other codes are reported
  // as numbers.
  if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 0x100) {
    const char* name =
        gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - NGTCP2_CRYPTO_ERROR));
    return fmt::format("TLS alert: {}", name ? name : std::to_string(code - NGTCP2_CRYPTO_ERROR));
  }
  return fmt::format("transport error {}", code);
}

const ngtcp2_callbacks& callbacks(bool server) {
  // Built once. The two tables share every callback except the client's initial and retry handling
  // and the server's receipt of a client Initial.
  static const std::array<ngtcp2_callbacks, 2> table = [] {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); };
    cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud)->on_stream_open(id); };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t n, void* ud, void*) {
      return self(ud)->on_stream_data(flags, id, data, n);
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t off,
                                     std::uint64_t len, void* ud, void*) {
      return self(ud)->on_acked(id, off, len);
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud,
                         void*) { return self(ud)->on_stream_close(id); };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                         void*) { return self(ud)->on_stream_reset(id, code); };
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
      return self(ud)->on_extend_stream_data(id);
    };
    // Fired when the peer grants more streams, so an opener waiting for a free stream slot can
    // retry.
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* ud) {
      self(ud)->open_bidi_wake_.wake();
      return 0;
    };
    cb.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* ud) {
      self(ud)->open_uni_wake_.wake();
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t n,
                          void* ud) { return self(ud)->on_datagram(data, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t len, void* ud) {
      return self(ud)->on_new_cid(cid, token, len);
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
      return self(ud)->on_remove_cid(cid);
    };
    ngtcp2_callbacks client = cb;
    client.client_initial = ngtcp2_crypto_client_initial_cb;
    client.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_callbacks srv = cb;
    srv.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return std::array<ngtcp2_callbacks, 2>{client, srv};
  }();
  return table[server ? 1 : 0];
}

// ngtcp2 may grow the receive windows on its own, up to six times their starting values.
void fill_settings(ngtcp2_settings& s) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_window = 6 * CONN_WINDOW;
  s.max_stream_window = 6 * STREAM_WINDOW;
}

void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = STREAM_WINDOW;
  p.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
  p.initial_max_stream_data_uni = STREAM_WINDOW;
  p.initial_max_data = CONN_WINDOW;
  p.initial_max_streams_bidi = t.peer_bidi_streams;
  p.initial_max_streams_uni = t.peer_uni_streams;
  // idle_timeout is given in milliseconds and converted to ngtcp2's nanosecond unit.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // The frame limit the receive buffer implies; incoming datagrams are then
  // kept up to the buffer's byte budget.
  p.max_datagram_frame_size = std::min<std::uint64_t>(t.datagram_receive_buffer, 65535);
  p.active_connection_id_limit = 7;
}

}  // namespace

// GnuTLS verify callback for client credentials; it reaches the connection through the session
// pointer, which make_client sets to ref_.
int verify_server_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnImpl*>(ref->user_data)->verify_certificate(session);
}

// ---------------------------------------------------------------------------

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server,
                   const asio::ip::udp::endpoint& remote)
    : ep_(std::move(ep)),
      server_(server),
      remote_(remote),
      handshake_wake_(ep_->hub_),
      bidi_wake_(ep_->hub_),
      uni_wake_(ep_->hub_),
      dgram_wake_(ep_->hub_),
      open_bidi_wake_(ep_->hub_),
      open_uni_wake_(ep_->hub_),
      timer_(ep_->ex_) {
  // ngtcp2's crypto layer calls get_conn with this ref to find conn_.
  ref_.get_conn = get_conn;
  ref_.user_data = this;
}

// remove_now may already have freed both handles and set the pointers to null.
ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// The caller's remote_sa must outlive path, which points into it and into the endpoint's local
// address.
void ConnImpl::set_path_addrs(ngtcp2_path& path, sockaddr_storage& remote_sa,
                              const asio::ip::udp::endpoint& remote) {
  std::memcpy(&remote_sa, remote.data(), remote.size());
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ep_->local_sa_);
  path.local.addrlen = ep_->local_len_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa);
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  path.user_data = nullptr;
}

std::expected<std::shared_ptr<ConnImpl>, std::string> ConnImpl::make_client(
    const std::shared_ptr<EndpointImpl>& ep, const asio::ip::udp::endpoint& remote,
    const std::string& server_name, std::shared_ptr<const ClientConfig> cfg) {
  auto c = std::make_shared<ConnImpl>(ep, false, remote);
  c->ccfg_ = std::move(cfg);
  c->transport_ = c->ccfg_->transport;

  ngtcp2_cid dcid, scid;
  // The random destination id serves only the client's first Initial; the server answers with ids
  // of its own.
  dcid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = SCID_LEN;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_path path;
  sockaddr_storage rsa;
  c->set_path_addrs(path, rsa, remote);
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params, c->transport_);
  if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                      &callbacks(false), &settings, &params, nullptr, c.get());
      rv != 0)
    return std::unexpected(ngtcp2_strerror(rv));

  if (gnutls_init(&c->tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(c->tls_) != 0 ||
      gnutls_priority_set_direct(c->tls_, TLS13_PRIORITY, nullptr) != 0 ||
      gnutls_credentials_set(c->tls_, GNUTLS_CRD_CERTIFICATE, c->ccfg_->cred) != 0)
    return std::unexpected("TLS session set-up failed");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())),
                      static_cast<unsigned>(ALPN.size())};
  gnutls_alpn_set_protocols(c->tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  asio::error_code ec;
  asio::ip::make_address(server_name, ec);
  if (ec)  // names only; an address literal is not sent as SNI
    gnutls_server_name_set(c->tls_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  gnutls_session_set_ptr(c->tls_, &c->ref_);
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  // keep_alive is given in milliseconds and scaled to ngtcp2's nanosecond unit, like idle_timeout.
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn_, static_cast<ngtcp2_duration>(c->transport_.keep_alive.count()) * NGTCP2_MILLISECONDS);

  // Only the source id is registered, because packets from the server carry it as their
  // destination.
  c->cids_.push_back(cid_key(scid.data, scid.datalen));
  ep->by_cid_[c->cids_.back()] = c;
  ep->conns_.insert(c);
  // Sends the first flight at once; the caller gets the connection while the handshake is still
  // running.
  c->write_pkts();
  return c;
}

std::shared_ptr<ConnImpl> ConnImpl::make_server(const std::shared_ptr<EndpointImpl>& ep,
                                                const ngtcp2_pkt_hd& hd,
                                                const asio::ip::udp::endpoint& from,
                                                std::shared_ptr<const ServerConfig> cfg) {
  auto c = std::make_shared<ConnImpl>(ep, true, from);
  c->scfg_ = std::move(cfg);
  c->transport_ = c->scfg_->transport;
  ngtcp2_cid scid;
  scid.datalen = SCID_LEN;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_path path;
  sockaddr_storage rsa;
  c->set_path_addrs(path, rsa, from);
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params, c->transport_);
  // original_dcid and a random stateless reset token are server-only transport parameters that the
  // client checks.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
  // The client's source id becomes our destination id, and the version is the one the Initial
  // used.
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &callbacks(true),
                             &settings, &params, nullptr, c.get()) != 0)
    return nullptr;
  if (gnutls_init(&c->tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(c->tls_) != 0 ||
      gnutls_priority_set_direct(c->tls_, c->scfg_->priority.c_str(), nullptr) != 0 ||
      gnutls_credentials_set(c->tls_, GNUTLS_CRD_CERTIFICATE, c->scfg_->cred) != 0)
    return nullptr;
  // Servers do not ask clients for certificates.
  gnutls_certificate_server_set_request(c->tls_, GNUTLS_CERT_IGNORE);
  if (!c->scfg_->alpn.empty()) {  // empty: a fixture server that selects none
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(c->scfg_->alpn.data())),
                        static_cast<unsigned>(c->scfg_->alpn.size())};
    gnutls_alpn_set_protocols(c->tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  }
  gnutls_session_set_ptr(c->tls_, &c->ref_);
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn_, static_cast<ngtcp2_duration>(c->transport_.keep_alive.count()) * NGTCP2_MILLISECONDS);

  // The client's first destination id routes its retransmitted Initials here too.
  c->cids_.push_back(cid_key(scid.data, scid.datalen));
  c->cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  // Every id in cids_ is registered, so remove_now can unregister exactly these.
  for (const auto& k : c->cids_) ep->by_cid_[k] = c;
  ep->conns_.insert(c);
  // Not added to accepted_ until its handshake completes; pending_server_conns counts it in the
  // meantime.
  return c;
}

// ---------------------------------------------------------------------------
// Packets in and out.

void ConnImpl::on_packet(const std::uint8_t* data, std::size_t n,
                         const asio::ip::udp::endpoint& from) {
  // After remove_now, conn_ is null and late packets are ignored.
  if (!conn_) return;
  if (closing_) {
    // Answer a peer that did not get our close yet.
    if (!close_pkt_.empty()) ep_->send(remote_, close_pkt_.data(), close_pkt_.size());
    return;
  }
  if (closed_) return;  // draining
  ngtcp2_path path;
  sockaddr_storage rsa;
  // The path records where this packet came from, so ngtcp2 notices a peer whose address changed.
  set_path_addrs(path, rsa, from);
  ngtcp2_pkt_info pi{};
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, now_ts()); rv != 0) {
    handle_error(rv);
    return;
  }
  // Answering waits until the read batch ends, so that acknowledgements cover many packets.
  ep_->write_after_batch(*this);
}

asio::ip::udp::endpoint ConnImpl::destination(const ngtcp2_path_storage& ps) const {
  // ngtcp2 names the path of each packet; it differs from the peer's first
  // address only while it validates a new one (a NAT rebinding).
  const auto len = ps.path.remote.addrlen;
  // An empty or oversized address falls back to the last known peer address.
  if (len == 0 || len > sizeof(sockaddr_storage)) return remote_;
  asio::ip::udp::endpoint to;
  std::memcpy(to.data(), ps.path.remote.addr, len);
  to.resize(len);
  return to;
}

void ConnImpl::flush_datagrams(TxBatch& batch, std::size_t max, ngtcp2_path_storage& ps,
                               std::uint64_t ts, bool& stop) {
  // The queue is taken whole under dgram_mu_, so other threads can keep queueing while packets are
  // being written.
  std::deque<Bytes> out;
  {
    std::lock_guard lk(dgram_mu_);
    out.swap(tx_dgrams_);
  }
  while (!out.empty()) {
    std::uint8_t* buf = batch.slot(max);
    ngtcp2_vec v{out.front().data(), out.front().size()};
    int accepted = 0;
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, max, &accepted,
                                              NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        out.pop_front();  // too large now, or the peer takes none: dropped
        continue;
      }
      batch.flush();
      handle_error(static_cast<int>(nwrite));
      stop = true;
      return;
    }
    // A packet can be written without taking the datagram. That packet is still sent, and the
    // datagram stays at the front for the next packet.
    if (accepted) out.pop_front();
    if (nwrite == 0) break;  // congestion: keep the rest for later
    batch.add(static_cast<std::size_t>(nwrite), destination(ps));
  }
  // Leftovers go back in front of anything queued meanwhile, in their original order.
  if (!out.empty()) {
    std::lock_guard lk(dgram_mu_);
    while (!out.empty()) {
      tx_dgrams_.push_front(std::move(out.back()));
      out.pop_back();
    }
  }
}

void ConnImpl::write_pkts() {
  // Nothing is written once closed; a closing connection only repeats its close packet, from
  // on_packet.
  if (!conn_ || closed_) return;
  const auto ts = now_ts();
  // Each packet fits both MAX_PKT and ngtcp2's current limit for the path.
  const std::size_t max = std::min(MAX_PKT, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  TxBatch batch(*ep_);

  bool stop = false;
  // Datagrams go ahead of stream data, and an error while sending them ends the write.
  flush_datagrams(batch, max, ps, ts, stop);
  if (stop) return;

  for (std::size_t packets = 0;; ) {
    if (packets == MAX_PKTS_PER_WRITE) {
      schedule_write();  // maybe more to send; others get a turn first
      break;
    }
    std::shared_ptr<StreamState> s;
    // Streams with nothing to send, blocked by flow control, or closed leave the queue here;
    // enqueue puts them back when that changes.
    while (!sendq_.empty()) {
      s = sendq_.front();
      if (s->send_pending() && !s->blocked && !s->closed) break;
      s->queued = false;
      sendq_.pop_front();
      s.reset();
    }
    // With sid -1 and no data, ngtcp2 writes only acknowledgements and control frames.
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec;
    std::size_t nvec = 0;
    std::uint64_t total = 0;
    // WRITE_MORE asks ngtcp2 to leave room for more frames, which it signals with
    // NGTCP2_ERR_WRITE_MORE, so several streams can share one packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      // tx holds the unacknowledged bytes from tx_base on, and tx_sent is the absolute offset sent
      // so far. With tx_base 0, chunks of 1000 and 500, and tx_sent 1200, a single vector covers
      // the last 300 bytes of the second chunk.
      std::uint64_t off = s->tx_base;
      for (auto& chunk : s->tx) {
        const std::uint64_t end = off + chunk.size;
        if (end > s->tx_sent) {
          const std::size_t start = s->tx_sent > off ? static_cast<std::size_t>(s->tx_sent - off) : 0;
          vec[nvec++] = ngtcp2_vec{chunk.data.get() + start, chunk.size - start};
          total += chunk.size - start;
          if (nvec == vec.size()) break;
        }
        off = end;
      }
      // FIN is set only on a write whose vectors reach tx_end; when all 16 vectors are full, more
      // data may lie behind them.
      if (s->fin_pending && s->tx_sent + total == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    std::uint8_t* buf = batch.slot(max);
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, max, &ndatalen, flags, sid,
                                            vec.data(), nvec, ts);
    // ndatalen is how many of the offered bytes went into the packet; FIN counts as sent only if
    // all of them did.
    auto advance = [&] {
      if (!s || ndatalen < 0) return;
      s->tx_sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == total)
        s->fin_sent = true;
    };
    if (nwrite < 0) {
      // The packet is unfinished and buf keeps its place in the batch, so the next stream's frames
      // go into the same packet.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        advance();
        if (s && !s->send_pending()) {
          sendq_.pop_front();
          s->queued = false;
        }
        continue;
      }
      // These errors end the stream's turn without failing the connection. The stream leaves the
      // queue and is retried only if it is enqueued again.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked = true;
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && !s->write_reset && !s->stop_code) {
          // The peer sent STOP_SENDING and ngtcp2 reset our side; it does not
          // hand out the peer's code.
          s->stop_code = 0;
          s->wwake.wake();
        }
        sendq_.pop_front();
        s->queued = false;
        continue;
      }
      // Any other error ends the connection, after whatever is already batched has been sent.
      batch.flush();
      handle_error(static_cast<int>(nwrite));
      return;
    }
    advance();
    // Zero means there is nothing more to send now, or that congestion control allows no further
    // packets.
    if (nwrite == 0) break;
    batch.add(static_cast<std::size_t>(nwrite), destination(ps));
    ++packets;
  }
  batch.flush();
  // remote_ follows ngtcp2's current path, so a repeated close packet reaches the peer where it is
  // now.
  if (const auto* path = ngtcp2_conn_get_path(conn_); path && path->remote.addrlen > 0) {
    ngtcp2_path_storage now;
    ngtcp2_path_storage_zero(&now);
    ngtcp2_path_copy(&now.path, path);
    remote_ = destination(now);  // follows a validated move of the peer
  }
  // No ngtcp2_conn_update_pkt_tx_time: pacing at microsecond steps through
  // timer wake-ups cut loopback and LAN throughput several times over; bursts
  // stay bounded by the congestion window.
  arm_timer();
}

void ConnImpl::schedule_write() {
  // At most one deferred write is pending. The handler clears the flag before writing, so a write
  // that reaches the packet limit again can schedule another.
  if (write_posted_) return;
  write_posted_ = true;
  // defer runs the write after the current handler; the weak pointer lets a removed connection be
  // skipped.
  asio::defer(ep_->ex_, [w = weak_from_this()] {
    auto c = w.lock();
    if (!c) return;
    std::lock_guard lk(c->ep_->mu_);
    c->write_posted_ = false;
    c->write_pkts();
  });
}

void ConnImpl::arm_timer() {
  if (!conn_ || closing_ || closed_) return;
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  // A pending wake at or before the new expiry serves: waking early only
  // re-checks. Re-arming on every packet would cost a timer syscall each.
  if (expiry == UINT64_MAX || (timer_armed_ && armed_at_ <= expiry)) return;
  const auto now = now_ts();
  armed_at_ = expiry;
  timer_armed_ = true;
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  // The generation counter marks older waits stale; remove_now and each re-arm raise it.
  timer_.async_wait([w = weak_from_this(), gen = ++timer_gen_](const asio::error_code& ec) {
    if (ec) return;
    if (auto c = w.lock()) c->on_timer(gen);
  });
}

void ConnImpl::on_timer(std::uint64_t gen) {
  std::lock_guard lk(ep_->mu_);
  // A wait cancelled or replaced after its handler was already queued arrives with an old
  // generation and is ignored.
  if (gen != timer_gen_ || !conn_) return;
  timer_armed_ = false;
  // The timer fired at the end of the closing or draining period, so the connection is removed.
  if (closing_ || closed_) {
    remove_now();
    return;
  }
  // ngtcp2 handles retransmission, idle and handshake timeouts here; a timeout comes back as an
  // error code.
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now_ts()); rv != 0) {
    handle_error(rv);
    return;
  }
  write_pkts();
}

void ConnImpl::finish_after(std::chrono::nanoseconds delay) {
  timer_armed_ = true;
  // An armed_at_ of 0 is at or before any expiry, so arm_timer never replaces this wait.
  armed_at_ = 0;
  timer_.expires_after(delay);
  timer_.async_wait([w = weak_from_this(), gen = ++timer_gen_](const asio::error_code& ec) {
    if (ec) return;
    if (auto c = w.lock()) c->on_timer(gen);
  });
}

// ---------------------------------------------------------------------------
// Waking coroutines.

namespace {

// Owns the context's hub; shutting the context down shuts the hub.
class WakerService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WakerService(asio::execution_context& ctx) : service(ctx) {}
  // One hub per execution context, created together with the service on first use.
  const std::shared_ptr<WakerHub> hub = std::make_shared<WakerHub>();

 private:
  // Context shutdown destroys pending handlers; dropping the waiters here lets their coroutine
  // frames go the same way.
  void shutdown() override { hub->drop_all(); }
};

asio::execution_context::id WakerService::id;

}  // namespace

std::shared_ptr<WakerHub> WakerHub::of(const asio::any_io_executor& ex) {
  auto hub = asio::use_service<WakerService>(asio::query(ex, asio::execution::context)).hub;
  std::lock_guard lk(hub->mu_);
  // Untracked work: a handler posted through this executor does not keep run() from returning.
  if (!hub->ex_) hub->ex_.emplace(asio::prefer(ex, asio::execution::outstanding_work.untracked));
  return hub;
}

void WakerHub::drop_all() {
  std::vector<std::unique_ptr<Waker::Waiter>> dropped;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    // Wakers form an intrusive list through next_ and prev_, with first_ as its head.
    for (Waker* w = first_; w; w = w->next_) {
      std::lock_guard wl(w->mu_);
      w->dropped_ = true;
      for (auto& waiter : w->waiters_) dropped.push_back(std::move(waiter));
      w->waiters_.clear();
    }
  }
  // Outside the locks: a frame going may take its connection, and its
  // Wakers, with it.
  dropped.clear();
}

Waker::Waker(std::shared_ptr<WakerHub> hub) : hub_(std::move(hub)) {
  std::lock_guard lk(hub_->mu_);
  // A Waker made after the hub has shut starts out dropped.
  dropped_ = hub_->shut_;
  next_ = hub_->first_;
  if (next_) next_->prev_ = this;
  hub_->first_ = this;
}

Waker::~Waker() {
  {
    // Unlinks this Waker from the hub's list, moving the head if it was first.
    std::lock_guard lk(hub_->mu_);
    (prev_ ? prev_->next_ : hub_->first_) = next_;
    if (next_) next_->prev_ = prev_;
  }
  // A coroutine still waiting is dropped with its frame, as a pending
  // operation is when its io object goes.
  waiters_.clear();
}

// Posts through the untracked executor stored by WakerHub::of, so this does not count as
// outstanding work.
void Waker::drop_late(std::unique_ptr<Waiter> w) {
  // The context no longer runs handlers: this one only keeps the waiter until
  // the context is destroyed.
  asio::post(*hub_->ex_, [w = std::shared_ptr<Waiter>(std::move(w))] {});
}

void Waker::resume_all(std::vector<std::unique_ptr<Waiter>> ws, bool woken) {
  // Resumes only after the Waker's lock has been released, so a resumed coroutine may wait on the
  // same Waker again.
  for (auto& w : ws) std::move(*w).resume(woken);
}

void Waker::wake() {
  std::vector<std::unique_ptr<Waiter>> one;
  {
    std::lock_guard lk(mu_);
    // After close, wakes are ignored; close already resumed every waiter.
    if (closed_) return;
    // With no waiter, the wake is kept in woken_; several such wakes count as one.
    if (waiters_.empty()) {
      woken_ = true;
      return;
    }
    // Each wake resumes only the first waiter, in the order the waiters arrived.
    one.push_back(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  resume_all(std::move(one), true);
}

void Waker::close() {
  std::vector<std::unique_ptr<Waiter>> all;
  {
    std::lock_guard lk(mu_);
    // Every current waiter is resumed, and closed_ stays set so that later wakes do nothing.
    closed_ = true;
    for (auto& w : waiters_) all.push_back(std::move(w));
    waiters_.clear();
  }
  resume_all(std::move(all), true);
}

// ---------------------------------------------------------------------------
// Ending.

Error ConnImpl::error_or_lost() const {
  // Gives the recorded cause if the connection closed, otherwise a generic loss.
  if (closed_) return *closed_;
  return Error{ErrorKind::Transport, "connection lost"};
}

void ConnImpl::mark_closed(Error e) {
  // Only the first cause is kept; later closes leave it unchanged.
  if (closed_) return;
  closed_ = std::move(e);
  open_ = false;
  // Closing every Waker resumes all coroutines waiting on the connection or on its streams.
  for (auto* w : {&handshake_wake_, &bidi_wake_, &uni_wake_, &dgram_wake_, &open_bidi_wake_,
                  &open_uni_wake_})
    w->close();
  for (auto& [id, s] : streams_) {
    s->rwake.close();
    s->wwake.close();
  }
  // Streams still queued for acceptance are closed too, including any already gone from streams_.
  for (auto* q : {&incoming_bidi_, &incoming_uni_})
    for (auto& s : *q) {
      s->rwake.close();
      s->wwake.close();
    }
  // A server connection that has not finished its handshake was never offered to accept(). One
  // that is in the accept queue wakes the acceptor, so the acceptor sees the close.
  if (server_ && !handshake_done_) return;
  if (in_accept_queue_) ep_->accept_wake_.wake();
}

void ConnImpl::send_close(const ngtcp2_connection_close_error& cc) {
  std::array<std::uint8_t, MAX_PKT> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc,
                                              now_ts());
  // If no close packet can be written, the connection is removed at once.
  if (n <= 0) {
    remove_now();
    return;
  }
  // Kept so on_packet can resend it to a peer that keeps sending during the closing period.
  close_pkt_.assign(buf.begin(), buf.begin() + n);
  remote_ = destination(ps);
  ep_->send(remote_, close_pkt_.data(), close_pkt_.size());
  closing_ = true;
  // The closing period is three probe timeouts, capped by MAX_CLOSING_PERIOD; a 200 ms PTO gives
  // 600 ms.
  finish_after(std::min<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)), MAX_CLOSING_PERIOD));
}

void ConnImpl::handle_error(int rv) {
  // The peer closed the connection. Its code and reason become the error, no close is sent, and
  // the connection drains for the same period as a local close.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    Error e;
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      e = Error{ErrorKind::ApplicationClosed,
                reason.empty() ? fmt::format("closed by peer (code {})", cc.error_code)
                               : fmt::format("closed by peer: {} (code {})", reason, cc.error_code),
                cc.error_code, reason};
    } else {
      e = Error{ErrorKind::Transport, fmt::format("closed by peer: {}", alert_name(cc.error_code)),
                cc.error_code, reason};
      if (!reason.empty()) e.text += ": " + reason;
    }
    mark_closed(std::move(e));
    finish_after(std::min<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)), MAX_CLOSING_PERIOD));
    return;
  }
  // Timeouts remove the connection at once, without sending a close.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    mark_closed(Error{ErrorKind::TimedOut, "timed out"});
    remove_now();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    mark_closed(Error{ErrorKind::Transport, "connection lost"});
    remove_now();
    return;
  }
  // Already closing, so there is nothing more to do.
  if (rv == NGTCP2_ERR_CLOSING) return;

  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  std::string text;
  // A failure found by verify_certificate or by the ALPN check carries its own text. Its alert is
  // fail_alert_ when that is set, otherwise the alert ngtcp2 recorded.
  if (!tls_fail_text_.empty()) {
    text = tls_fail_text_;
    std::uint8_t alert = fail_alert_ ? fail_alert_ : ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    const auto alert = ngtcp2_conn_get_tls_alert(conn_);
    text = fmt::format("handshake failed: {}", alert_name(NGTCP2_CRYPTO_ERROR + alert));
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
  } else {
    text = fmt::format("connection lost: {}", ngtcp2_strerror(rv));
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  mark_closed(Error{ErrorKind::Transport, std::move(text)});
  send_close(cc);
}

void ConnImpl::close_app(std::uint64_t code, std::string_view reason) {
  // Only the first call does anything.
  if (!conn_ || closed_) return;
  mark_closed(Error{ErrorKind::LocallyClosed, "closed", code, std::string(reason)});
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(cc);
}

void ConnImpl::remove_now() {
  // Removal without an earlier close, as in shutdown, reports that the endpoint is stopping.
  if (!closed_) mark_closed(Error{ErrorKind::EndpointStopping, "endpoint stopping"});
  // Raising the generation makes any timer handler that is already queued do nothing.
  ++timer_gen_;
  timer_.cancel();
  for (const auto& k : cids_) {
    auto it = ep_->by_cid_.find(k);
    // Only entries that still map to this connection are erased, so an entry another connection
    // holds under the same key stays.
    if (it != ep_->by_cid_.end() && it->second.get() == this) ep_->by_cid_.erase(it);
  }
  cids_.clear();
  sendq_.clear();
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (tls_) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
  // Done last, since forgetting can drop the endpoint's own references to this connection.
  ep_->forget(shared_from_this());
}

// ---------------------------------------------------------------------------
// Streams.

namespace {

// Freed blocks for the next ones needed, shared by all threads: bytes often
// arrive on one io thread and are read on another. Never destroyed, so blocks
// freed during exit still find it.
struct BlockCache {
  // A stream's send buffer worth (4 MiB): a busy transfer frees and takes
  // back about that many blocks at a time.
  static constexpr std::size_t KEEP = 256;
  std::mutex mu;
  std::vector<std::uint8_t*> free;
};
BlockCache& block_cache() {
  static auto* cache = new BlockCache;
  return *cache;
}

}  // namespace

Block::Block() {
  // Reuses a cached block when one is free, otherwise allocates STREAM_BLOCK bytes.
  auto& cache = block_cache();
  {
    std::lock_guard lk(cache.mu);
    if (!cache.free.empty()) {
      p_ = cache.free.back();
      cache.free.pop_back();
      return;
    }
  }
  p_ = new std::uint8_t[STREAM_BLOCK];
}

Block::~Block() {
  // A moved-from Block has no storage to return.
  if (!p_) return;
  auto& cache = block_cache();
  {
    std::lock_guard lk(cache.mu);
    // The cache keeps at most KEEP blocks; any beyond that are freed.
    if (cache.free.size() < BlockCache::KEEP) {
      cache.free.push_back(p_);
      return;
    }
  }
  delete[] p_;
}

void RecvBuffer::append(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // tail_ is how full the last block is; when the last block is full or missing, a new one is
    // added.
    if (blocks_.empty() || tail_ == STREAM_BLOCK) {
      blocks_.emplace_back();
      tail_ = 0;
    }
    const std::size_t take = std::min(n, STREAM_BLOCK - tail_);
    std::memcpy(blocks_.back().get() + tail_, data, take);
    tail_ += take;
    size_ += take;
    data += take;
    n -= take;
  }
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size() && size_ > 0) {
    // head_ is the read position in the first block, which ends at tail_ only when it is also the
    // last. With two blocks, head_ at 100 and tail_ at 50, a large read takes STREAM_BLOCK - 100
    // bytes and then 50.
    const std::size_t end = blocks_.size() == 1 ? tail_ : STREAM_BLOCK;
    const std::size_t take = std::min(out.size() - n, end - head_);
    std::memcpy(out.data() + n, blocks_.front().get() + head_, take);
    n += take;
    head_ += take;
    size_ -= take;
    // An emptied block goes back to the cache, and an empty buffer resets tail_ so the next append
    // starts a fresh block.
    if (head_ == end) {
      blocks_.pop_front();
      head_ = 0;
      if (blocks_.empty()) tail_ = 0;
    }
  }
  return n;
}

void RecvBuffer::clear() {
  blocks_.clear();
  head_ = tail_ = size_ = 0;
}

void StreamState::queue_send(std::span<const std::uint8_t> data) {
  // tx_end is the absolute stream offset just past the last byte queued, which write_pkts compares
  // with tx_sent to decide where FIN goes.
  tx_end += data.size();
  while (!data.empty()) {
    if (tx.empty() || tx.back().size == STREAM_BLOCK) tx.emplace_back();
    auto& b = tx.back();
    const std::size_t take = std::min(data.size(), STREAM_BLOCK - b.size);
    std::memcpy(b.data.get() + b.size, data.data(), take);
    b.size += take;
    data = data.subspan(take);
  }
}

std::shared_ptr<StreamState> ConnImpl::add_stream(std::int64_t id) {
  // Only the side that opened a unidirectional stream can write it: one opened here is write-only,
  // and one from the peer is read-only.
  const bool local = ngtcp2_conn_is_local_stream(conn_, id);
  const bool bidi = ngtcp2_is_bidi_stream(id);
  auto s = std::make_shared<StreamState>(id, bidi || !local, bidi || local, ep_->hub_);
  s->remote = !local;
  streams_[id] = s;
  return s;
}

void ConnImpl::enqueue(const std::shared_ptr<StreamState>& s) {
  // queued keeps a stream in sendq_ at most once.
  if (s->queued) return;
  s->queued = true;
  sendq_.push_back(s);
}

// Once the application has taken n bytes, gives the peer back that much credit on both the stream
// and the connection.
void ConnImpl::consumed(StreamState& s, std::size_t n) {
  if (!conn_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// Runs when the application lets go of a stream. The write side gets a FIN unless it already
// finished or was reset. The read side is stopped with code 0, and any buffered bytes are credited
// back.
void ConnImpl::release_stream(StreamState& s) {
  if (!usable() || s.closed) return;
  if (s.can_write && !s.fin_pending && !s.write_reset && !s.stop_code) {
    s.fin_pending = true;
    if (auto it = streams_.find(s.id); it != streams_.end()) enqueue(it->second);
  }
  if (s.can_read && !s.fin_received && !s.reset_code && !s.read_stopped) {
    s.read_stopped = true;
    ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
  }
  if (s.rx.size()) {
    consumed(s, s.rx.size());
    s.rx.clear();
  }
  // ngtcp2 0.12 never closes a finished stream the peer opened one-way, so
  // its credit is returned here instead of on close.
  if (!s.can_write) {
    credit_peer(s);
    streams_.erase(s.id);  // nothing more can arrive that anyone would read
  }
  // Sends the resulting FIN or stop request at once.
  write_pkts();
}

int ConnImpl::on_stream_open(std::int64_t id) {
  // A peer-opened stream waits in the incoming queue until it is taken; each arrival wakes one
  // acceptor.
  auto s = add_stream(id);
  if (ngtcp2_is_bidi_stream(id)) {
    incoming_bidi_.push_back(s);
    bidi_wake_.wake();
  } else {
    incoming_uni_.push_back(s);
    uni_wake_.wake();
  }
  return 0;
}

int ConnImpl::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                             std::size_t n) {
  auto it = streams_.find(id);
  // Data for a stream no longer in streams_ is ignored, as happens after release_stream has erased
  // a peer's one-way stream.
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  if (s.read_stopped) {
    // A stream whose reading has stopped discards its data but still returns the credit, so the
    // connection window is not used up.
    consumed(s, n);
    return 0;
  }
  // A reader waits only after finding nothing buffered, so only the first
  // bytes after that, or the end, need to wake it.
  const bool was_empty = s.rx.size() == 0;
  s.rx.append(data, n);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  if (was_empty || s.fin_received) s.rwake.wake();
  return 0;
}

int ConnImpl::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  const std::uint64_t acked = offset + len;
  // Only chunks whose whole range is acknowledged are freed. With chunks of 100 and 100 and 150
  // acknowledged, the first is dropped and tx_base becomes 100.
  while (!s.tx.empty() && s.tx_base + s.tx.front().size <= acked) {
    s.tx_base += s.tx.front().size;
    s.tx.pop_front();
  }
  s.wwake.wake();
  return 0;
}

int ConnImpl::on_stream_close(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  // Erased from streams_, then marked closed and woken so readers and writers see the end; its
  // send buffer is freed.
  streams_.erase(it);
  s->closed = true;
  s->tx.clear();
  s->rwake.wake();
  s->wwake.wake();
  credit_peer(*s);
  return 0;
}

void ConnImpl::credit_peer(StreamState& s) {
  // Only peer-opened streams, and each of them only once, grant the peer a new stream of the same
  // kind.
  if (!s.remote || s.credited || !conn_) return;
  s.credited = true;
  if (ngtcp2_is_bidi_stream(s.id))
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  else
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
}

int ConnImpl::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (auto it = streams_.find(id); it != streams_.end()) {
    // The reset code is kept for the reader, who is woken to see it.
    it->second->reset_code = code;
    it->second->rwake.wake();
  }
  return 0;
}

int ConnImpl::on_extend_stream_data(std::int64_t id) {
  if (auto it = streams_.find(id); it != streams_.end()) {
    // More flow-control credit unblocks the stream and puts it back in the send queue.
    it->second->blocked = false;
    enqueue(it->second);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Handshake, identities, datagrams.

int ConnImpl::verify_certificate(gnutls_session_t session) {
  unsigned count = 0;
  // The first peer certificate is the end entity; with none, der stays empty and the verifier
  // rejects it.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::span<const std::uint8_t> der;
  if (certs && count > 0) der = std::span<const std::uint8_t>(certs[0].data, certs[0].size);
  if (!der.empty()) peer_cert_ = Bytes(der.begin(), der.end());
  if (auto ok = ccfg_->verifier.verify_server_cert(der); !ok) {
    // Kept for handle_error, which closes with this text instead of a generic handshake failure.
    tls_fail_text_ = ok.error() == "no server certificate" ? ok.error() : "handshake failed: " + ok.error();
    // A nonzero return makes GnuTLS fail the handshake.
    return -1;
  }
  return 0;
}

int ConnImpl::on_handshake_completed() {
  if (!server_) {
    // The client must see the server select exactly ALPN; selecting nothing counts as a mismatch.
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls_, &proto) != 0 ||
        std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != ALPN) {
      tls_fail_text_ = "handshake failed: the server chose no application protocol we speak";
      fail_alert_ = 120;  // no_application_protocol
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  handshake_done_ = true;
  update_max_datagram();
  if (server_) {
    // A server connection is offered to accept() only now, and in_accept_queue_ keeps it counted
    // by pending_server_conns.
    in_accept_queue_ = true;
    ep_->accepted_.push_back(shared_from_this());
    ep_->accept_wake_.wake();
  }
  handshake_wake_.wake();
  return 0;
}

void ConnImpl::update_max_datagram() {
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) {
    max_dgram_ = 0;
    return;
  }
  // Frame type and length, short header with our longest ids, packet number, AEAD tag.
  constexpr std::size_t overhead = 1 + 8 + 1 + NGTCP2_MAX_CIDLEN + 4 + 16;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t frame = static_cast<std::size_t>(params->max_datagram_frame_size);
  // Nine bytes of the frame limit go to the frame's type and length. With a frame limit of 1200, a
  // path of 1200 and a 20-byte NGTCP2_MAX_CIDLEN, the result is min(1191, 1150) = 1150.
  max_dgram_ = std::min(frame > 9 ? frame - 9 : 0, path > overhead ? path - overhead : 0);
}

int ConnImpl::on_datagram(const std::uint8_t* data, std::size_t n) {
  // rx_dgram_bytes_ is the payload bytes held, checked against datagram_receive_buffer.
  rx_dgrams_.emplace_back(data, data + n);
  rx_dgram_bytes_ += n;
  // Over budget: the oldest go first, as a late voice packet is worth least.
  while (rx_dgram_bytes_ > transport_.datagram_receive_buffer || rx_dgrams_.size() > RX_DGRAM_QUEUE) {
    // With a 4096-byte budget already holding 3000, a 2000-byte arrival makes 5000, and the oldest
    // datagrams are dropped until the total fits.
    rx_dgram_bytes_ -= rx_dgrams_.front().size();
    rx_dgrams_.pop_front();
  }
  dgram_wake_.wake();
  return 0;
}

int ConnImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  // ngtcp2 picks the length. The id and its stateless reset token are random, and the id is routed
  // to this connection.
  cid->datalen = len;
  randombytes_buf(cid->data, len);
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  cids_.push_back(cid_key(cid->data, len));
  ep_->by_cid_[cids_.back()] = shared_from_this();
  return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
  const auto k = cid_key(cid->data, cid->datalen);
  // The map entry is removed only if it still points to this connection.
  std::erase(cids_, k);
  if (auto it = ep_->by_cid_.find(k); it != ep_->by_cid_.end() && it->second.get() == this)
    ep_->by_cid_.erase(it);
  return 0;
}

// ---------------------------------------------------------------------------
// The endpoint.

EndpointImpl::EndpointImpl(asio::any_io_executor ex)
    : ex_(ex), sock_(ex), hub_(WakerHub::of(ex)), accept_wake_(hub_), idle_wake_(hub_) {}

std::expected<void, std::string> EndpointImpl::open(const asio::ip::udp::endpoint& local) {
  asio::error_code ec;
  sock_.open(local.protocol(), ec);
  // A v6 socket also takes v4 peers, as mapped addresses.
  if (!ec && local.address().is_v6()) sock_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock_.bind(local, ec);
  if (!ec) sock_.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  asio::error_code ignored;
  // Larger socket buffers are requested but not required.
  sock_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  sock_.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  io_.emplace(sock_.native_handle());
  local_ = sock_.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  // Copied for set_path_addrs, which points ngtcp2's local address at it.
  std::memcpy(&local_sa_, local_.data(), local_.size());
  local_len_ = static_cast<socklen_t>(local_.size());
  return {};
}

// Unlocks, then runs any read that a reader left to this holder. It takes the lock again to do so,
// and loops because that read may end with another deferral.
void EndpointMutex::unlock() {
  for (;;) {
    m_.unlock();
    // Pairs with the fence in read_or_defer: a reader that failed to take the
    // lock has set the flag where this load sees it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A failed try_lock means another thread now holds the lock and will see the flag when it
    // unlocks.
    if (!read_due_.load(std::memory_order_relaxed) || !m_.try_lock()) return;
    if (read_due_.exchange(false)) ep_.read_ready();
  }
}

// Called when the socket becomes readable: reads now if the lock is free, otherwise leaves the
// read to the current holder.
void EndpointMutex::read_or_defer() {
  read_due_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!m_.try_lock()) return;  // the holder reads as it unlocks
  if (read_due_.exchange(false)) ep_.read_ready();
  unlock();
}

void EndpointImpl::start_receive() { read_ready(); }

void EndpointImpl::read_ready() {
  wait_armed_ = false;  // the wait, if any, has fired; read_ready re-arms it
  std::size_t unanswered = 0;
  // Each received datagram is routed at once; answers are written every ANSWER_EVERY packets and
  // again when the batch ends.
  const UdpIo::Sink sink = [this, &unanswered](const std::uint8_t* data, std::size_t n,
                                               const sockaddr_storage& from, socklen_t len) {
    asio::ip::udp::endpoint ep;
    // After shutdown, or for a source address too large for an endpoint, the datagram is dropped.
    if (stopped_ || len > ep.capacity()) return;
    std::memcpy(ep.data(), &from, len);
    ep.resize(len);
    dispatch(data, n, ep);
    // Acknowledge within a batch too: a sender that hears nothing until the
    // whole batch is through measures a long round trip and sends less.
    if (++unanswered == ANSWER_EVERY) {
      unanswered = 0;
      write_due();
    }
  };
  for (int round = 0; round < MAX_READ_ROUNDS; ++round) {
    if (stopped_) return;
    // receive reports whether the socket was emptied; a full batch means more datagrams may be
    // waiting.
    const bool drained = io_->receive(sink);
    if (!drained) {
      // Answers are sent before the next round, so acknowledgements keep pace with reading.
      write_due();
      continue;
    }
    // Once drained, answers go out after the current handler ends.
    answer_soon();
    // Starting a wait re-checks readiness, so nothing that came in since the
    // read above is missed.
    if (!wait_armed_ && !stopped_) {
      // wait_armed_ keeps at most one wait pending; read_ready clears it when the wait fires.
      wait_armed_ = true;
      sock_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;  // the endpoint stopped
        self->mu_.read_or_defer();
      });
    }
    return;
  }
  // More is queued: others get a turn first.
  asio::defer(ex_, [self = shared_from_this()] { self->mu_.read_or_defer(); });
}

void EndpointImpl::answer_soon() {
  // At most one deferred answer is pending, and none is scheduled when nothing is due.
  if (due_.empty() || answer_posted_) return;
  answer_posted_ = true;
  asio::defer(ex_, [self = shared_from_this()] {
    std::lock_guard lk(self->mu_);
    self->answer_posted_ = false;
    self->write_due();
  });
}

void EndpointImpl::write_after_batch(ConnImpl& c) {
  // write_due_ keeps a connection in due_ at most once per batch.
  if (c.write_due_) return;
  c.write_due_ = true;
  due_.push_back(c.shared_from_this());
}

void EndpointImpl::write_due() {
  // write_pkts never adds to the list, so it can be walked in place.
  for (const auto& c : due_) {
    c->write_due_ = false;
    c->write_pkts();
  }
  due_.clear();
}

std::size_t EndpointImpl::pending_server_conns() const {
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) {
    // Counts server connections still in their handshake, or done but not yet taken by accept().
    return c->server_ && (!c->handshake_done_ || c->in_accept_queue_);
  }));
}

void EndpointImpl::dispatch(const std::uint8_t* data, std::size_t n,
                            const asio::ip::udp::endpoint& from) {
  ngtcp2_version_cid vc;
  // Short headers are decoded with SCID_LEN-byte destination ids.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, SCID_LEN);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // A client trying another version first learns that we speak v1 only.
    // Only for packets big enough to be a client's first flight (no amplification).
    if (!server_ || n < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::array<std::uint8_t, 256 + 256 + 64> out;
    std::uint8_t unused = 0;
    // The unused bits of the first byte are random.
    randombytes_buf(&unused, 1);
    const auto len = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid,
                                                          vc.scidlen, vc.dcid, vc.dcidlen, versions,
                                                          std::size(versions));
    if (len > 0) send(from, out.data(), static_cast<std::size_t>(len));
    return;
  }
  if (rv != 0) return;
  // A known id means the packet belongs to an existing connection, whatever its state.
  if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    auto c = it->second;
    c->on_packet(data, n, from);
    return;
  }
  // Only long-header packets may start a server connection.
  if (!server_ || !(data[0] & 0x80)) return;
  if (pending_server_conns() >= MAX_PENDING_SERVER_CONNS) return;
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept rejects any packet that cannot begin a connection.
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto c = ConnImpl::make_server(shared_from_this(), hd, from, server_);
  if (!c) return;
  // The first packet is fed to the new connection, whose ids route the packets that follow.
  c->on_packet(data, n, from);
}

void EndpointImpl::send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t n) {
  send_batch(to, data, n, n);
}

void EndpointImpl::send_batch(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                              std::size_t len, std::size_t seg) {
  // Sends are dropped after shutdown or before open.
  if (stopped_ || !io_) return;
  // Non-blocking: a full socket buffer loses the packets, which QUIC recovers.
  io_->send(to.data(), static_cast<socklen_t>(to.size()), data, len, seg);
}

void EndpointImpl::forget(const std::shared_ptr<ConnImpl>& c) {
  conns_.erase(c);
  std::erase(accepted_, c);
  // idle_wake_ fires each time the last connection goes.
  if (conns_.empty()) idle_wake_.wake();
}

void EndpointImpl::close_all(std::uint64_t code, std::string_view reason) {
  // Iterates over a copy, because closing can remove connections from conns_ through remove_now.
  auto all = conns_;
  for (const auto& c : all) c->close_app(code, reason);
}

void EndpointImpl::shutdown() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  // Dropping the server config stops new connections, since dispatch then sees server_ empty.
  server_.reset();
  auto all = conns_;
  for (const auto& c : all) {
    // Each connection is sent a close and then removed without waiting out the closing period.
    // stopped_ is set only afterwards, so these close packets still go out.
    c->close_app(0, "");
    if (c->conn_) c->remove_now();
  }
  stopped_ = true;
  // Connections waiting for a batch's answers hold the endpoint in turn; the
  // deferred write may never run now.
  for (const auto& c : due_) c->write_due_ = false;
  due_.clear();
  // Acceptors and idle waiters are resumed now that the endpoint is gone.
  accept_wake_.close();
  idle_wake_.close();
  asio::error_code ec;
  sock_.close(ec);
}

// ---------------------------------------------------------------------------

StreamHandle::~StreamHandle() {
  // Takes the endpoint lock, because release_stream changes connection state.
  auto& impl = *conn->impl_;
  std::lock_guard lk(impl.ep_->mu_);
  impl.release_stream(*s);
}

}  // namespace pilsar::quic::detail
