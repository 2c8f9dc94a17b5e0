/*
 * Runs the update path's HTTP requests through one client that is made lazily and guarded by a
 * mutex, and turns each reply into bytes or an error text. fetch_bytes reads a bounded body into
 * memory for the manifest and its signature. download_update_task streams a package into a
 * DownloadBuffer, which checks size and digest, then stores the verified bytes under the cache
 * directory. Both readers turn down 400–599 heads, and their own buffer or size failures take
 * precedence over the send's result.
 */
#include <fmt/format.h>

#include <mutex>

#include "http/http.hpp"
#include "update/update.hpp"

namespace pilsar::update {

namespace {

// Guards both the lazy creation in update_http_client and the replacement in the test hook, so the
// two never race on shared_client.
std::mutex client_mutex;
std::optional<http::Client> shared_client;

// Any status below 500 counts as "client", e.g. 503 gives "server" and 404 gives "client"; the
// phrase part is dropped when the http library has none for the status.
std::string status_error(int status, const std::string& url) {
  const std::string_view phrase = http::reason_phrase(status);
  const char* side = status < 500 ? "client" : "server";
  if (phrase.empty()) return fmt::format("HTTP status {} error ({}) for url ({})", side, status, url);
  return fmt::format("HTTP status {} error ({} {}) for url ({})", side, status, phrase, url);
}

bool is_error_status(int status) { return status >= 400 && status <= 599; }

// Error replies are refused at their head; a redirect's body is never used.
constexpr std::uint64_t MAX_REDIRECT_BODY_BYTES = 65536;

}  // namespace

// The first call builds the client with the update user agent and a 600-second timeout, and later
// calls return that same client. A failure to build it ends the process after printing to stderr,
// because callers receive a reference and have no error path.
const http::Client& update_http_client() {
  std::lock_guard lock(client_mutex);
  if (!shared_client) {
    http::ClientOptions options;
    options.user_agent = UPDATE_USER_AGENT;
    options.timeout = std::chrono::seconds(600);
    auto made = http::Client::make(std::move(options));
    if (!made) {
      fmt::print(stderr, "http client: {}\n", made.error());
      std::abort();
    }
    shared_client = std::move(*made);
  }
  return *shared_client;
}

// Replaces any client already there, including one made by update_http_client.
void set_update_http_client_for_tests(const http::Client& client) {
  std::lock_guard lock(client_mutex);
  shared_client = client;
}

std::expected<Bytes, std::string> fetch_bytes(const std::string& url) {
  Bytes body;
  bool too_long = false;
  http::BodyReader reader;
  reader.on_head = [](const http::Response& head) { return !is_error_status(head.status); };
  reader.on_data = [&](std::string_view chunk) {
    // This is written as a subtraction so it cannot overflow: body.size() never exceeds
    // MAX_MANIFEST_BYTES, because a chunk that would pass the limit is refused whole.
    if (chunk.size() > MAX_MANIFEST_BYTES - body.size()) {
      too_long = true;
      return false;
    }
    body.insert(body.end(), chunk.begin(), chunk.end());
    return true;
  };
  http::Request request;
  request.url = url;
  request.max_error_body = MAX_REDIRECT_BODY_BYTES;
  auto reply = update_http_client().send(std::move(request), reader);
  // This is checked before the reply, so a read stopped by on_data reports the size limit instead
  // of the send's own result.
  if (too_long) return std::unexpected(fmt::format("the reply is longer than {} bytes", MAX_MANIFEST_BYTES));
  if (!reply) return std::unexpected(reply.error().text());
  if (is_error_status(reply->status)) return std::unexpected(status_error(reply->status, reply->url));
  return body;
}

CheckOutcome check_for_update_task(const InstallKind& kind) {
  return check_for_update(fetch_bytes, manifest_url(), kind, release_key());
}

std::expected<DownloadedUpdate, std::string> download_update_task(const std::string& version, const Package& package,
                                                                 const std::filesystem::path& cache_dir) {
  const std::filesystem::path dir = cache_dir / "updates";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());

  DownloadBuffer buffer(package);
  std::string failure;
  http::BodyReader reader;
  reader.on_head = [](const http::Response& head) { return !is_error_status(head.status); };
  // An append failure (more bytes than announced) is kept in failure and stops the read; it is
  // reported ahead of the reply below.
  reader.on_data = [&](std::string_view chunk) {
    auto appended = buffer.append(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    if (!appended) {
      failure = appended.error();
      return false;
    }
    return true;
  };
  http::Request request;
  request.url = package.url;
  request.max_error_body = MAX_REDIRECT_BODY_BYTES;
  auto reply = update_http_client().send(std::move(request), reader);
  if (!failure.empty()) return std::unexpected(failure);
  if (!reply) return std::unexpected(reply.error().text());
  if (is_error_status(reply->status)) return std::unexpected(status_error(reply->status, reply->url));
  // finish compares the total size and SHA-256 with the signed package entry, so only bytes that
  // pass both reach the disk.
  auto bytes = std::move(buffer).finish();
  if (!bytes) return std::unexpected(bytes.error());
  auto path = store_download(dir, package.url, *bytes);
  if (!path) return std::unexpected(path.error());
  return DownloadedUpdate{version, *path, package};
}

}  // namespace pilsar::update
