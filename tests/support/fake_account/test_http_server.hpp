#pragma once
// A small HTTP/1.1 server for tests: listens on 127.0.0.1 (an ephemeral port
// unless one is given), serves each connection on its own thread (keep-alive), optionally over
// TLS, records every request and answers through a handler. Stops in its
// destructor; a delayed reply is cut short by the stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pilsar::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;

  // Case-insensitive; nullptr when absent.
  const std::string* header(std::string_view name) const;
  std::string path() const;  // target without its query
};

struct Reply {
  int status = 200;
  std::string body;
  HeaderList headers;  // Content-Length is added; add Content-Type yourself
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang_up = false;                 // close the connection without answering
  // Without a length, sends `body` over and over until the client goes away
  // (or the server stops), then closes the connection.
  bool endless = false;
  // Sends the body a byte at a time, this long apart (a slow server).
  std::chrono::milliseconds drip{0};
  // Announces one byte more than `body` and, once the body is out, sends
  // nothing more until the server stops (a server that went quiet).
  bool hold = false;

  static Reply json(int status, std::string body);
  static Reply empty(int status);  // e.g. 204
};

struct TlsFiles {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
};

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Port 0 takes an ephemeral one.
  explicit TestHttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt, std::uint16_t port = 0);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}" (https with TLS)

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // On by default; a long-running server turns it off so memory stays flat.
  void set_recording(bool on);
  std::size_t connections_accepted() const;
  // Body bytes handed to the network so far, over all replies.
  std::uint64_t body_bytes_sent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh CA and a server certificate for "localhost", 127.0.0.1 and any
// further DNS names, signed by it, written as PEM files into `dir`, valid
// for `lifetime` from now.
struct TestCa {
  std::string ca_file;
  TlsFiles server;
};
TestCa make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& extra_names = {},
                    std::chrono::seconds lifetime = std::chrono::hours(24));
// The CA and server certificate that make_test_ca wrote into `dir` earlier,
// while they belong together and both stay valid for `still_valid` more;
// else new ones valid for `lifetime`. Services that keep their state use it,
// so clients trusting the CA keep trusting them after a restart.
TestCa lasting_test_ca(const std::filesystem::path& dir, std::chrono::seconds still_valid,
                       std::chrono::seconds lifetime);

}  // namespace pilsar::testing
