/*
 * Runs a threaded HTTP/1.1 server for tests: the constructor binds a loopback socket and starts an
 * acceptor thread, which starts one worker thread per connection. Each worker wraps its socket in
 * a Conn, which performs a TLS handshake when credentials exist, then parses requests in a loop,
 * records them, asks the handler for a Reply and writes it, honouring delay, hang_up, endless,
 * drip and hold. Shared state in Impl sits under one mutex, except the atomic byte counter. The
 * destructor sets stopping, shuts every socket down to wake blocked reads, wakes waits through the
 * condition variable and joins every thread.
 */
#include "fake_account/test_http_server.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pilsar::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Statuses not listed get the word "Status", so the status line stays well formed: 418 gives
// "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// GnuTLS writes with a plain send(); a peer that already hung up (a client
// that refused the certificate, one that stopped reading) must not raise
// SIGPIPE in the test process.
ssize_t push_nosignal(gnutls_transport_ptr_t fd, const void* data, std::size_t n) {
  // The transport pointer holds the descriptor as an integer, stored by gnutls_transport_set_int,
  // so it is cast back, not dereferenced.
  return ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), data, n, MSG_NOSIGNAL);
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // With null creds the connection is plain and ok stays true; with creds the handshake is retried
  // while errors are non-fatal, within a five-second handshake timeout, and a failed handshake
  // leaves ok false so the worker closes the socket without serving.
  Conn(int fd, gnutls_certificate_credentials_t creds) : fd_(fd) {
    if (creds == nullptr) return;
    // A client that stops reading must not kill the test process with SIGPIPE.
    gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(tls_);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds);
    gnutls_transport_set_int(tls_, fd_);
    gnutls_transport_set_push_function(tls_, push_nosignal);
    gnutls_handshake_set_timeout(tls_, 5000);
    int rc;
    do {
      rc = gnutls_handshake(tls_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    ok_ = rc >= 0;
  }
  ~Conn() {
    if (tls_ != nullptr) gnutls_deinit(tls_);
  }
  bool ok() const { return ok_; }

  // Returns the byte count, 0 when the peer closed, or -1; every negative GnuTLS code becomes -1,
  // so callers test n <= 0 for plain and TLS alike.
  long read(char* buf, std::size_t n) {
    if (tls_ == nullptr) return ::recv(fd_, buf, n, 0);
    long rc;
    do {
      rc = gnutls_record_recv(tls_, buf, n);
    } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
    return rc < 0 ? -1 : rc;
  }

  // Loops because send and record_send may take fewer bytes than offered; a zero or error result
  // returns false, which every caller treats as the end of the connection.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long rc = tls_ == nullptr ? ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL)
                                : gnutls_record_send(tls_, data.data(), data.size());
      if (tls_ != nullptr && (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED)) continue;
      if (rc <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(rc));
    }
    return true;
  }

 private:
  int fd_;
  gnutls_session_t tls_ = nullptr;
  bool ok_ = true;
};

}  // namespace

// Linear scan; when a header repeats, the first occurrence wins.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

// "/v1/me?x=1" gives "/v1/me"; without a '?', find returns npos and the whole target is kept.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

struct TestHttpServer::Impl {
  Handler handler;
  gnutls_certificate_credentials_t creds = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<int> open_fds;
  std::vector<std::thread> workers;
  std::vector<std::thread::id> finished;  // workers done, to be joined
  std::vector<RecordedRequest> recorded;
  bool recording = true;
  std::size_t accepted = 0;
  // Atomic so workers add to it and tests read it without taking the mutex.
  std::atomic<std::uint64_t> body_sent{0};

  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Writes the body again and again for as long as the peer takes it.
  void send_endless(Conn& conn, const std::string& body) {
    // write_all returns true at once for an empty string, so without this return the loop would
    // spin without sending anything.
    if (body.empty()) return;
    while (!stopped() && conn.write_all(body)) body_sent += body.size();
  }

  // The body a byte at a time; false when the connection is to end.
  bool send_slowly(Conn& conn, const Reply& reply) {
    // Without drip the body goes out in one write; with drip each byte waits first, and a stop
    // during a wait ends the connection. After a hold it always returns false, so the connection
    // never serves another request.
    if (reply.drip.count() == 0) {
      if (!conn.write_all(reply.body)) return false;
      body_sent += reply.body.size();
    } else {
      for (char c : reply.body) {
        if (!wait(reply.drip) || !conn.write_all(std::string_view(&c, 1))) return false;
        ++body_sent;
      }
    }
    if (reply.hold) wait(std::chrono::hours(1));
    return !reply.hold;
  }

  void accept_loop() {
    for (;;) {
      // Blocks until a client connects or the destructor shuts the listening socket down; the
      // mutex is taken only afterwards, so the check below sees the destructor's flag.
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      // Runs on every pass, failed accepts included, so threads of closed connections do not pile
      // up in workers.
      reap_finished();
      if (fd < 0) continue;
      ++accepted;
      open_fds.push_back(fd);
      // The worker needs the mutex to list itself as finished, and the acceptor holds it here, so
      // the thread object is always stored before its id can appear in finished.
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Joins the workers that have ended; called with the mutex held. A worker's
  // last act under the mutex is to list itself, so the join returns at once.
  void reap_finished() {
    for (auto id : finished) {
      auto it = std::find_if(workers.begin(), workers.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == workers.end()) continue;
      it->join();
      workers.erase(it);
    }
    finished.clear();
  }

  // Waits for `d` unless the server stops first; false when it stopped.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns true when stopping turned true, hence the negation: true
    // means the full duration passed without a stop.
    return !stop_cv.wait_for(lock, d, [this] { return stopping; });
  }

  void serve(int fd) {
    {
      // Conn sits in its own scope, so the TLS session is released before the descriptor is closed
      // below.
      Conn conn(fd, creds);
      if (conn.ok()) serve_requests(conn);
    }
    std::lock_guard lock(mutex);
    // Removing and closing the descriptor under the mutex keeps the destructor's shutdown loop
    // from reaching a number already closed and possibly reused.
    std::erase(open_fds, fd);
    ::close(fd);
    // Once stopping is set the destructor joins everything in workers itself, so the worker does
    // not list itself then.
    if (!stopping) finished.push_back(std::this_thread::get_id());
  }

  // Reads until a blank line ends the head, parses it, then reads exactly Content-Length body
  // bytes; bytes past that stay in buf as the start of the next request on the same connection.
  void serve_requests(Conn& conn) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        long n = conn.read(chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      RecordedRequest req;
      std::string_view head(buf.data(), end);
      auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      auto sp1 = line.find(' ');
      auto sp2 = line.rfind(' ');
      // Needs two distinct spaces: "GET /x HTTP/1.1" gives sp1 3, sp2 6 and target "/x"; a line
      // with a single space has sp1 equal to sp2 and ends the connection.
      if (sp1 == std::string_view::npos || sp2 <= sp1) return;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        auto h = head.substr(pos, e - pos);
        auto colon = h.find(':');
        if (colon != std::string_view::npos) {
          auto v = h.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          // Header names keep their case and repeated headers are all kept; lines without a colon
          // are skipped.
          req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
        }
        pos = e + 2;
      }
      std::size_t length = 0;
      // No Content-Length header means an empty body.
      if (const auto* cl = req.header("content-length")) length = std::stoul(*cl);
      buf.erase(0, end + 4);
      while (buf.size() < length) {
        long n = conn.read(chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mutex);
        // Recorded before the handler runs, so a request appears even when its reply delays, hangs
        // up or never completes.
        if (recording) recorded.push_back(req);
      }
      Reply reply = handler(req);
      // A stop during the delay ends the connection without any answer.
      if (reply.delay.count() > 0 && !wait(reply.delay)) return;
      if (reply.hang_up) return;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (reply.endless) {
        // No length is announced, so the client can only read until the connection closes; HEAD
        // gets the head alone.
        out += "Connection: close\r\n\r\n";
        if (conn.write_all(out) && req.method != "HEAD") send_endless(conn, reply.body);
        return;
      }
      // With hold the announced length is one more than the body: body "abc" announces 4, leaving
      // the client waiting for a byte that never comes.
      out += "Content-Length: " + std::to_string(reply.body.size() + (reply.hold ? 1 : 0)) + "\r\n\r\n";
      if (req.method != "HEAD" && (reply.drip.count() > 0 || reply.hold)) {
        if (!conn.write_all(out) || !send_slowly(conn, reply)) return;
      } else {
        // Head and body go out in one write when there is no drip or hold; HEAD replies announce
        // the length but send no body.
        if (req.method != "HEAD") out += reply.body;
        if (!conn.write_all(out)) return;
        if (req.method != "HEAD") body_sent += reply.body.size();
      }
      const auto* connection = req.header("connection");
      // Without "Connection: close" the loop continues with the next request on the same
      // connection.
      if (connection != nullptr && iequals(*connection, "close")) return;
    }
  }
};

TestHttpServer::TestHttpServer(Handler handler, std::optional<TlsFiles> tls, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    gnutls_global_init();
    gnutls_certificate_allocate_credentials(&impl_->creds);
    if (gnutls_certificate_set_x509_key_file(impl_->creds, tls->cert_file.c_str(), tls->key_file.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0) {
      throw std::runtime_error("test server: cannot load the TLS key pair");
    }
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  const int reuse = 1;
  // SO_REUSEADDR lets a fixed port be bound again right after an earlier server on it has closed.
  if (impl_->listen_fd >= 0) ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is captured before close and the GnuTLS cleanup can overwrite it.
    const std::string why = std::strerror(errno);
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    if (impl_->creds != nullptr) {
      gnutls_certificate_free_credentials(impl_->creds);
      gnutls_global_deinit();
    }
    throw std::runtime_error("test server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  impl_->port = ntohs(addr.sin_port);
  // The acceptor starts last, once the port is known and every failure path has already thrown.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

// Order matters: the flag and the shutdowns happen under the mutex, which wakes blocked reads;
// notify_all ends pending waits; shutting the listening socket makes accept4 fail, so the acceptor
// sees stopping and returns. Workers are then swapped out under the mutex and joined outside it,
// because each worker takes the mutex as it ends. Credentials are freed only after no connection
// can use them.
TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stop_cv.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  if (impl_->creds != nullptr) {
    gnutls_certificate_free_credentials(impl_->creds);
    gnutls_global_deinit();
  }
}

std::uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::base_url() const {
  return std::string(impl_->creds != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy, so the caller can read it while workers keep recording.
std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

void TestHttpServer::set_recording(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->recording = on;
}

void TestHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

std::uint64_t TestHttpServer::body_bytes_sent() const { return impl_->body_sent.load(); }

std::size_t TestHttpServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace pilsar::testing
