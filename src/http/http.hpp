#pragma once
// The program's HTTP client: libcurl underneath, none of it visible here.
//
// A Client is a cheap, copyable handle; copies share one connection pool and
// may be used from any number of threads at once. send() blocks the calling
// thread, so call it from a worker or blocking pool, never from the interface
// thread ("http/async.hpp" wraps it for asio). Redirects are followed by this
// layer, one hop at a time, so a rule can look at every hop.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pilsar::http {

enum class Method : std::uint8_t { Get, Post, Put, Delete, Head };

const char* method_name(Method m);

struct Header {
  std::string name;
  std::string value;
};

// The most bytes of reply heads (status lines and headers) one hop may
// receive; more fails the request with ErrorKind::Send.
inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;

// Case-insensitive lookup of the first header with this name.
const std::string* find_header(std::span<const Header> headers, std::string_view name);

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Set to true from any thread to abandon the request.
  std::shared_ptr<std::atomic<bool>> cancel;
  // The most bytes a reply body may hold, kept or streamed. A longer body
  // (by its Content-Length or as it arrives) ends the transfer at once with
  // ErrorKind::Body. Unset: no cap.
  std::optional<std::uint64_t> max_body;
  // A tighter cap for bodies of replies outside 200..299 (error pages, the
  // bodies of redirects); unset: max_body.
  std::optional<std::uint64_t> max_error_body;

  Request& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

struct Response {
  int status = 0;
  std::string url;  // address of the hop that answered
  std::vector<Header> headers;
  std::string body;     // empty when the body went to a BodyReader
  std::string peer_ip;  // address of the connected peer that answered
  bool stopped = false;  // the reader stopped before the end of the body

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

enum class ErrorKind : std::uint8_t {
  Builder,    // the request cannot be built (bad address, bad header value)
  Send,       // no reply: connect, TLS, time-out before the reply head
  Body,       // the reply head came but its body could not be read
  Redirect,   // the redirect rule refused a hop, or a Location was unusable
  Cancelled,  // Request::cancel was set
};

struct Error {
  ErrorKind kind = ErrorKind::Send;
  std::string url;     // the hop's address
  std::string detail;  // libcurl's explanation, for logs
  bool timed_out = false;
  int status = 0;  // status of the reply whose body failed (ErrorKind::Body)

  // "builder error", "error sending request for url (...)", ...
  std::string text() const;
};

using Result = std::expected<Response, Error>;

// One redirect about to be taken.
struct RedirectHop {
  int status = 0;
  std::string_view next;                 // absolute address of the next hop
  std::span<const std::string> visited;  // addresses visited so far, first one included
};

enum class RedirectAction : std::uint8_t {
  Follow,
  Stop,   // hand back the redirect reply itself as the result
  Error,  // fail with ErrorKind::Redirect
};

using RedirectRule = std::function<RedirectAction(const RedirectHop&)>;

// Follows while fewer than `max` redirects were taken, then fails.
RedirectRule follow_up_to(std::size_t max);
RedirectRule never_follow();

// The peer a new connection is about to reach.
struct PeerAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // 4 used for AF_INET
  std::uint16_t port = 0;
  std::string ip;  // text form
};

// Returning false refuses the connection before it is made (the request
// then fails with ErrorKind::Send). Runs on the sending thread, once per new
// connection: pooled connections are reused without asking again, so a
// client's filter must not depend on the request.
using PeerFilter = std::function<bool(const PeerAddress&)>;

// How long a transfer may go without moving a byte either way (connecting,
// waiting for the reply, reading the body) before it ends with its error: a
// slow download that keeps coming survives it, a server that went quiet does not.
inline constexpr std::chrono::milliseconds kStallLimit{30000};

// Set from any thread to cancel every transfer in flight of the clients made
// with it, and every later one, with ErrorKind::Cancelled.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;

// Cancels every transfer of the clients that use the process's own stop flag
// (all but those given one of their own), in flight and later: the program is
// ending. A transfer in flight ends within about a second.
void stop_transfers();

struct ClientOptions {
  std::string user_agent;
  // Whole request, every hop included, from connect to the end of the body.
  std::optional<std::chrono::milliseconds> timeout;
  // No byte moved for this long ends the request with a time-out; unset: never.
  std::optional<std::chrono::milliseconds> stall = kStallLimit;
  // Unset: the process's own, which stop_transfers() sets.
  StopFlag stop;
  std::optional<std::chrono::milliseconds> connect_timeout;
  RedirectRule redirect = follow_up_to(10);
  PeerFilter peer_filter;
  // Trust only the certificates in this PEM file (tests point it at their CA).
  // Unset: the file SSL_CERT_FILE names when it is set and not empty, else
  // the system's roots. Every client of the program is made here, so this is
  // the one place where its trusted roots are chosen.
  std::optional<std::string> ca_file;
  // Fixed name lookups, "host:port:address" (tests send names to loopback).
  std::vector<std::string> resolve;
};

// Streams a reply body instead of keeping it. on_head sees the answering
// reply's status and headers before its body; either function returning false
// stops the transfer, and the Response comes back with stopped = true.
struct BodyReader {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
};

// The standard reason phrase of a status code, or "" when it has none.
std::string_view reason_phrase(int status);

class Client {
 public:
  static std::expected<Client, std::string> make(ClientOptions options);

  Result send(Request request) const;
  Result send(Request request, const BodyReader& reader) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pilsar::http
