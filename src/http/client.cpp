/*
 * Implements the blocking HTTP client on top of libcurl. Client::send checks the address and
 * headers, then loops once per hop. Each hop takes a pooled easy handle, sets the request,
 * timeouts and callbacks, runs the transfer and returns the handle. It then turns the Hop's flags
 * into a Response or an Error. libcurl never follows redirects itself: the header callback
 * resolves Location and asks the client's RedirectRule, and the loop starts the next hop with a
 * rewritten method and headers. A CURLSH guarded by per-kind mutexes lets one client's handles
 * share DNS and TLS session caches.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "http/http.hpp"
#include "log/log.hpp"

namespace pilsar::http {

namespace {

constexpr std::string_view kLog = "pilsar_client::http";

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Copies one part out of a parsed address and frees libcurl's string; a missing part gives
// nothing.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

struct ParsedUrl {
  std::string text;    // normalised absolute address
  std::string origin;  // scheme://host:port
};

// Parses an absolute http(s) address, or resolves a reference against `base`.
std::optional<ParsedUrl> parse_url(const std::string& url, const std::string* base) {
  UrlPtr u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  // For a relative Location the base is set first, and the second set then resolves the reference
  // against it.
  if (base != nullptr && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // Only resolution against a base retries with URL-encoding; a caller's own address must parse as
  // given.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    // A Location may carry characters that need escaping (spaces and the like).
    if (base == nullptr ||
        curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto text = url_part(u.get(), CURLUPART_URL);
  // Addresses without a host are refused, and so are schemes other than http and https.
  if (!scheme || !host || !port || !text || host->empty()) return std::nullopt;
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  return ParsedUrl{*text, *scheme + "://" + *host + ":" + *port};
}

// Accepts only HTTP token characters: no control, non-ASCII, space or separator bytes.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// Tab is allowed; every other control byte, CR and LF included, is refused, so a value cannot
// start a new header line.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// ASCII-only case folding; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i];
    auto lb = b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i];
    if (la != lb) return false;
  }
  return true;
}

// Spaces and tabs go from the front. CR and LF also go from the back, so a raw header line from
// libcurl loses its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Only these statuses take a Location; 300 and 304 are returned as they are.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not follow a redirect to another origin.
bool is_credential_header(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "cookie") ||
         iequals(name, "proxy-authorization");
}

// An address as it may be logged: without user name, password, query or
// fragment, which can carry credentials or one-time codes.
std::string loggable(const std::string& url) {
  UrlPtr u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "(address)";
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT);
  auto path = url_part(u.get(), CURLUPART_PATH);
  if (!scheme || !host) return "(address)";
  // The port appears only when the address spells one out. An address that does not parse logs as
  // "(address)".
  return *scheme + "://" + *host + (port ? ":" + *port : "") + path.value_or("/");
}

// The one place that chooses the trusted roots of every HTTP client: the
// client's own CA file (tests), else the PEM file SSL_CERT_FILE names, else
// the system's. A file is used instead of the system's roots, never besides.
std::optional<std::string> choose_ca_file(const ClientOptions& options) {
  if (options.ca_file) return options.ca_file;
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env == nullptr || *env == '\0') return std::nullopt;
  if (!std::ifstream(env).good()) {
    // Kept all the same: https then fails rather than falling back to the system's roots.
    log::warn(kLog, "SSL_CERT_FILE {} cannot be read; https requests will fail", env);
  }
  return std::string(env);
}

void global_init() {
  static std::once_flag once;
  // libcurl's global setup runs once per process, before the first client creates any handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Never destroyed: transfers may still look at it while the process ends.
const std::shared_ptr<std::atomic<bool>>& process_stop() {
  // The shared_ptr lives on the heap and is never deleted, so no static destructor runs at exit.
  // Each client without its own stop flag holds a copy.
  static const auto* flag = new std::shared_ptr<std::atomic<bool>>(std::make_shared<std::atomic<bool>>(false));
  return *flag;
}

}  // namespace

// Transfers see the flag at their next progress callback, and every later hop refuses to start.
void stop_transfers() { process_stop()->store(true); }

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
  }
  // Reached only for a value outside the enumerators.
  return "GET";
}

// The first match wins, compared without ASCII case.
const std::string* find_header(std::span<const Header> headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::Builder: return "builder error";
    case ErrorKind::Send: return "error sending request for url (" + url + ")";
    case ErrorKind::Body: return "error reading response body from url (" + url + ")";
    case ErrorKind::Redirect: return "error following redirect for url (" + url + ")";
    case ErrorKind::Cancelled: return "request cancelled for url (" + url + ")";
  }
  return "builder error";
}

// With max 2: the first redirect sees visited of size 1 and follows, the second sees size 2 and
// follows, and the third sees size 3 and errors. So max counts the redirects followed.
RedirectRule follow_up_to(std::size_t max) {
  return [max](const RedirectHop& hop) {
    // `visited` holds the first address too, so it is one more than the hops taken.
    return hop.visited.size() <= max ? RedirectAction::Follow : RedirectAction::Error;
  };
}

// Stop makes the redirect reply itself the response returned to the caller.
RedirectRule never_follow() {
  return [](const RedirectHop&) { return RedirectAction::Stop; };
}

struct Client::Impl {
  ClientOptions options;
  std::optional<std::string> ca_file;  // trusted roots instead of the system's
  // Shared by all of this client's handles for the DNS cache and TLS sessions; its lock callbacks
  // use share_locks.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data.
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  // Idle easy handles keep their live connections: taking one reuses them.
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  // send detaches each handle from the share before pooling it, so the pooled handles can be
  // cleaned up here before the share.
  ~Impl() {
    for (auto* e : idle) curl_easy_cleanup(e);
    if (share != nullptr) curl_share_cleanup(share);
  }

  CURL* take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        // curl_easy_reset clears every option of the last request but keeps the handle's live
        // connections and caches.
        curl_easy_reset(e);
        return e;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* e) {
    std::lock_guard lock(idle_mutex);
    // At most 16 idle handles are kept; extra ones are freed along with their connections.
    if (idle.size() < 16) {
      idle.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  // libcurl calls these around each use of shared data, with self set to the Impl. Shared and
  // exclusive access both take the same mutex.
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_locks[data].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_locks[data].unlock();
  }
};

namespace {

// State of one hop's transfer, seen by the libcurl callbacks.
struct Hop {
  CURL* easy = nullptr;
  const ClientOptions* options = nullptr;
  const BodyReader* reader = nullptr;
  const std::string* url = nullptr;
  const std::vector<std::string>* visited = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const std::atomic<bool>* stop = nullptr;
  // The longest time allowed without bytes moving or header lines arriving; when unset there is no
  // stall check.
  std::optional<std::chrono::steady_clock::duration> stall;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t moved = 0;  // body bytes both ways, as last seen
  bool stalled = false;
  // Body caps for 2xx replies and for all others; without max_error_body, max_body applies to
  // both.
  std::optional<std::uint64_t> max_body;
  std::optional<std::uint64_t> max_error_body;
  bool head_request = false;

  Response response;
  std::uint64_t cap = UINT64_MAX;  // of the current reply's body
  std::uint64_t received = 0;      // body bytes of the current reply
  // Bytes of every head in this hop, interim heads included, kept within kMaxHeadBytes.
  std::size_t head_bytes = 0;
  bool over_cap = false;
  bool head_too_long = false;
  // Set once a final head is handled; each status line clears it so the next head is handled as
  // well.
  bool head_done = false;
  bool discard = false;  // the body of a redirect being followed
  // The resolved Location to fetch next, set only when the rule says Follow.
  std::optional<std::string> next_url;
  // These flags record why a callback aborted the transfer; send reads them after
  // curl_easy_perform returns.
  bool stopped = false;
  bool redirect_failed = false;
  bool peer_refused = false;

  // The body cap of the reply whose head just ended, checked against its
  // declared length so an oversized body is refused before any of it comes.
  bool body_fits() {
    const bool success = response.status >= 200 && response.status <= 299;
    // For example, with max_body 1000 and no max_error_body, a 404 is capped at 1000; with
    // max_error_body 100 it is capped at 100.
    const auto& limit = success || !max_error_body ? max_body : max_error_body;
    cap = limit.value_or(UINT64_MAX);
    received = 0;
    // HEAD, 204 and 304 replies carry no body, so their Content-Length is not checked.
    if (head_request || response.status == 204 || response.status == 304) return true;
    const std::string* length = response.header("content-length");
    if (length == nullptr) return true;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // An unreadable length is libcurl's to refuse; a huge one is ours.
    if (ec == std::errc::result_out_of_range || (ec == std::errc{} && n > cap)) over_cap = true;
    return !over_cap;
  }

  // Runs at the end of a reply's final head. Returning false makes on_header return 0, which
  // aborts the transfer, and a flag records why.
  bool head_complete() {
    head_done = true;
    // response.url is this hop's address, so after redirects it names the last address fetched.
    response.url = *url;
    if (!body_fits()) return false;
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
      response.peer_ip = ip;
    }
    const std::string* location = response.header("location");
    if (is_redirect(response.status) && location != nullptr) {
      auto next = parse_url(*location, url);
      if (!next) {
        redirect_failed = true;
        return false;
      }
      // With no rule the redirect is not followed, and the 3xx reply goes to the reader and back
      // to the caller.
      auto action = options->redirect
                        ? options->redirect(RedirectHop{response.status, next->text, *visited})
                        : RedirectAction::Stop;
      if (action == RedirectAction::Follow) {
        // The redirect's body still counts against the cap but is dropped, and on_head never sees
        // this reply.
        discard = true;
        next_url = next->text;
        return true;
      }
      if (action == RedirectAction::Error) {
        redirect_failed = true;
        return false;
      }
    }
    // on_head sees only replies that will be returned. Refusing one stops the transfer, and send
    // returns the head as a stopped response.
    if (reader != nullptr && reader->on_head && !reader->on_head(response)) {
      stopped = true;
      return false;
    }
    return true;
  }

  // libcurl hands in one head line per call, the status line and the closing blank line included.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto& hop = *static_cast<Hop*>(self);
    const std::size_t len = size * n;
    hop.last_progress = std::chrono::steady_clock::now();
    // Written as len > max - used so the sum cannot overflow; head_bytes never exceeds
    // kMaxHeadBytes.
    if (len > kMaxHeadBytes - hop.head_bytes) {
      hop.head_too_long = true;
      return 0;
    }
    hop.head_bytes += len;
    std::string_view line(data, len);
    // A status line starts a new head, interim or final. Its three digits after the first space
    // give the status, and headers from an earlier head are dropped.
    if (line.starts_with("HTTP/")) {
      auto sp = line.find(' ');
      int status = 0;
      // A status line too short for three digits leaves status 0, so its blank line completes no
      // head.
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
          // A non-digit in the status code aborts the transfer.
          if (line[i] < '0' || line[i] > '9') return 0;
          status = status * 10 + (line[i] - '0');
        }
      }
      hop.response.status = status;
      hop.response.headers.clear();
      hop.head_done = false;
      return len;
    }
    auto t = trim(line);
    if (t.empty()) {
      // End of a head; interim (1xx) heads are skipped.
      if (hop.response.status >= 200 && !hop.head_done && !hop.head_complete()) return 0;
      return len;
    }
    auto colon = t.find(':');
    // Folded lines, which start with a space or tab, and lines without a colon are dropped.
    if (colon != std::string_view::npos && line.front() != ' ' && line.front() != '\t') {
      hop.response.headers.push_back(
          {std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1)))});
    }
    return len;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self) {
    auto& hop = *static_cast<Hop*>(self);
    const std::size_t len = size * n;
    // Same overflow-free form as the head check: with cap 1000 and 990 received, a 20-byte chunk
    // is refused.
    if (len > hop.cap - hop.received) {
      hop.over_cap = true;
      return 0;
    }
    hop.received += len;
    // Discarded redirect bodies are counted above, so an oversized one still aborts the hop.
    if (hop.discard) return len;
    // With an on_data reader the body streams out and response.body stays empty.
    if (hop.reader != nullptr && hop.reader->on_data) {
      if (!hop.reader->on_data(std::string_view(data, len))) {
        hop.stopped = true;
        return 0;
      }
      return len;
    }
    hop.response.body.append(data, len);
    return len;
  }

  // libcurl calls this at least once a second, also while nothing moves.
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& hop = *static_cast<Hop*>(self);
    // A set cancel or stop flag ends the transfer at the next call.
    if (hop.cancelled()) return 1;
    const auto now = std::chrono::steady_clock::now();
    // Any change in the combined byte count resets the stall clock, and so does each head line.
    // For example, with a 10 s stall, a count stuck at 5000 for 10 s aborts as stalled.
    if (dlnow + ulnow != hop.moved) {
      hop.moved = dlnow + ulnow;
      hop.last_progress = now;
    } else if (hop.stall && now - hop.last_progress >= *hop.stall) {
      hop.stalled = true;
      return 1;
    }
    return 0;
  }

  bool cancelled() const {
    return (cancel != nullptr && cancel->load()) || (stop != nullptr && stop->load());
  }

  // Shows peer_filter each address libcurl is about to connect to, with its bytes in network
  // order, the port in host order and a printable form. Returning CURL_SOCKET_BAD fails that
  // connection attempt.
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* addr) {
    auto& hop = *static_cast<Hop*>(self);
    if (hop.options->peer_filter) {
      PeerAddress peer;
      peer.family = addr->family;
      char text[INET6_ADDRSTRLEN] = {};
      if (addr->family == AF_INET) {
        sockaddr_in sin{};
        // Copying into a real sockaddr_in avoids reading libcurl's storage through a differently
        // typed pointer.
        std::memcpy(&sin, &addr->addr, sizeof sin);
        std::memcpy(peer.bytes.data(), &sin.sin_addr, 4);
        peer.port = ntohs(sin.sin_port);
        inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
      } else if (addr->family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, &addr->addr, sizeof sin6);
        std::memcpy(peer.bytes.data(), &sin6.sin6_addr, 16);
        peer.port = ntohs(sin6.sin6_port);
        inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
      }
      peer.ip = text;
      if (!hop.options->peer_filter(peer)) {
        hop.peer_refused = true;
        return CURL_SOCKET_BAD;
      }
    }
    // SOCK_CLOEXEC keeps the socket from being inherited by programs this process executes.
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }
};

// Owns a curl_slist; each append stores the new list head it returns.
struct SlistPtr {
  curl_slist* list = nullptr;
  ~SlistPtr() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

std::expected<Client, std::string> Client::make(ClientOptions options) {
  global_init();
  // Only a CA file named in the options is checked here; an unreadable SSL_CERT_FILE only logs a
  // warning.
  if (options.ca_file && !std::ifstream(*options.ca_file).good()) {
    return std::unexpected("cannot read the CA file " + *options.ca_file);
  }
  auto impl = std::make_shared<Impl>();
  // Without a stop flag of its own the client follows the process-wide one.
  if (!options.stop) options.stop = process_stop();
  impl->ca_file = choose_ca_file(options);
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(std::string("cannot make a libcurl share"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  // The share's callbacks get the Impl. Impl lives behind a shared_ptr, so its address does not
  // change when the Client is moved.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Only the DNS cache and TLS sessions are shared; connections stay with each easy handle.
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return Client(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }

Result Client::send(Request request) const {
  return send(std::move(request), BodyReader{});
}

// Each pass of the loop is one hop, and the overall timeout covers all of them. For example, with
// a 10 s timeout and 4 s spent on a redirect, the next hop gets 6000 ms.
Result Client::send(Request request, const BodyReader& reader) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto& opts = impl_->options;

  auto parsed = parse_url(request.url, nullptr);
  // Builder errors report the address as given, since it did not parse.
  if (!parsed) return std::unexpected(Error{ErrorKind::Builder, request.url, "bad address"});
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      return std::unexpected(Error{ErrorKind::Builder, parsed->text, "bad header"});
    }
  }

  std::string url = parsed->text;
  std::string origin = parsed->origin;
  // visited starts with the first address, gains one entry per followed redirect, and the rule
  // sees it.
  std::vector<std::string> visited{url};
  Method method = request.method;
  // A reader with neither callback counts as none, so the body is collected into the response.
  const BodyReader* streaming = (reader.on_head || reader.on_data) ? &reader : nullptr;

  for (;;) {
    long timeout_ms = 0;
    if (opts.timeout) {
      auto left = *opts.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // Running out of time between hops is a Send error marked timed_out.
      if (left.count() <= 0) {
        Error e{ErrorKind::Send, url, "timed out"};
        e.timed_out = true;
        return std::unexpected(e);
      }
      timeout_ms = static_cast<long>(left.count());
    }

    // Cancellation is checked before each hop as well as during it.
    if ((request.cancel && request.cancel->load()) || opts.stop->load()) {
      return std::unexpected(Error{ErrorKind::Cancelled, url, "cancelled"});
    }

    CURL* easy = impl_->take();
    if (easy == nullptr) return std::unexpected(Error{ErrorKind::Builder, url, "cannot make a libcurl handle"});

    // hop lives in this frame for the whole perform; libcurl reaches it through the callback data
    // pointers set below.
    Hop hop;
    hop.easy = easy;
    hop.options = &opts;
    hop.reader = streaming;
    hop.url = &url;
    hop.visited = &visited;
    hop.cancel = request.cancel.get();
    hop.stop = opts.stop.get();
    if (opts.stall) hop.stall = *opts.stall;
    hop.max_body = request.max_body;
    hop.max_error_body = request.max_error_body;
    hop.head_request = method == Method::Head;

    SlistPtr headers;
    bool has_type = false;
    for (const auto& h : request.headers) {
      headers.add(h.name + ": " + h.value);
      has_type = has_type || iequals(h.name, "content-type");
    }
    // An empty "Expect:" stops libcurl from sending Expect: 100-continue before larger bodies.
    headers.add("Expect:");
    // An empty "Content-Type:" removes libcurl's default form type for posted bodies when the
    // caller set no type.
    if (!has_type && (method == Method::Post || method == Method::Put || request.body)) headers.add("Content-Type:");

    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, as needed when handles run on several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to the loop below, so each hop passes the rule and the header stripping.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
    if (!opts.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, opts.user_agent.c_str());
    if (impl_->ca_file) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, impl_->ca_file->c_str());
      // libcurl's built-in directory of system roots would be trusted too.
      curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    SlistPtr resolve;
    for (const auto& entry : opts.resolve) resolve.add(entry);
    if (resolve.list != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.list);
    // timeout_ms is the time left across hops; with no overall timeout nothing is set.
    if (timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (opts.connect_timeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout->count()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    // libcurl's progress callback is off by default; here it drives cancellation and the stall
    // check.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Hop::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
    if (opts.peer_filter) {
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Hop::on_open_socket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
    }

    // kEmpty gives a POST or PUT without a body a zero-length payload.
    static const std::string kEmpty;
    const std::string& body = request.body ? *request.body : kEmpty;
    switch (method) {
      case Method::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
      case Method::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
      case Method::Post:
      case Method::Put:
      case Method::Delete:
        // PUT and DELETE reuse POST's body handling under another method name; a DELETE without a
        // body sends none.
        if (method != Method::Post) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(method));
        if (method != Method::Delete || request.body) {
          curl_easy_setopt(easy, CURLOPT_POST, 1L);
          // POSTFIELDS keeps a pointer and does not copy, so body must outlive perform, which
          // request.body and kEmpty both do.
          curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
          curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        break;
    }

    log::debug(kLog, "{} {}", method_name(method), loggable(url));
    CURLcode rc = curl_easy_perform(easy);
    // Detached before pooling, so a pooled handle no longer refers to the share.
    curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    impl_->give(easy);

    // The order of these checks sets precedence: a body over the cap wins over every other abort
    // reason.
    if (hop.over_cap) {
      Error e{ErrorKind::Body, url, "body longer than " + std::to_string(hop.cap) + " bytes"};
      e.status = hop.response.status;
      log::debug(kLog, "{} {} failed: {}", method_name(method), loggable(url), e.detail);
      return std::unexpected(e);
    }
    if (hop.head_too_long) {
      return std::unexpected(
          Error{ErrorKind::Send, url, "reply head longer than " + std::to_string(kMaxHeadBytes) + " bytes"});
    }
    // A reader's refusal is a success for the caller, carrying whatever head and body arrived.
    if (hop.stopped) {
      hop.response.stopped = true;
      return std::move(hop.response);
    }
    if (hop.redirect_failed) {
      return std::unexpected(Error{ErrorKind::Redirect, url, "redirect refused"});
    }
    // Once a redirect to follow is known, a transfer error on its discarded body does not fail the
    // request.
    if (rc != CURLE_OK && !hop.next_url) {
      // The kind tells where it failed: Send before the final head arrived, Body after it.
      Error e{hop.head_done ? ErrorKind::Body : ErrorKind::Send, url,
              errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))};
      // An abort from the progress callback that is not a stall means a cancel or stop flag was
      // set.
      if (rc == CURLE_ABORTED_BY_CALLBACK && !hop.stalled) e.kind = ErrorKind::Cancelled;
      if (hop.peer_refused) e.detail = "peer address refused";
      e.timed_out = rc == CURLE_OPERATION_TIMEDOUT || hop.stalled;
      if (hop.stalled) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*hop.stall).count();
        e.detail = "no data for " + std::to_string(ms) + " ms";
      }
      if (hop.head_done) e.status = hop.response.status;
      log::debug(kLog, "{} {} failed: {}", method_name(method), loggable(url), e.detail);
      return std::unexpected(e);
    }
    if (!hop.next_url) return std::move(hop.response);

    // Take the redirect.
    auto next = parse_url(*hop.next_url, nullptr);
    if (!next) return std::unexpected(Error{ErrorKind::Redirect, url, "bad Location"});
    const int status = hop.response.status;
    // 303 turns every method except HEAD into GET; 301 and 302 turn only POST into GET; 307 and
    // 308 keep the method and the body.
    if (status == 303 ? method != Method::Head : ((status == 301 || status == 302) && method == Method::Post)) {
      method = Method::Get;
      request.body.reset();
      // The body's own headers are dropped together with the body.
      std::erase_if(request.headers, [](const Header& h) {
        return iequals(h.name, "content-type") || iequals(h.name, "content-length");
      });
    }
    // Credential headers are removed for good on a change of origin, so they do not come back if a
    // later redirect returns to the first origin.
    if (next->origin != origin) {
      std::erase_if(request.headers, [](const Header& h) { return is_credential_header(h.name); });
    }
    url = next->text;
    origin = next->origin;
    visited.push_back(url);
  }
}

}  // namespace pilsar::http
