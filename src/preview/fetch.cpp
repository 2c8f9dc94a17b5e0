/*
 * Builds the HTTP client used for link previews, limited to public peers and a redirect policy,
 * then fetches an HTML page through a streaming reader that stops early. It parses the page's
 * metadata, and when the page names an image it fetches that image with the same client and turns
 * it into a square thumbnail.
 */
#include "preview/fetch.hpp"

#include <sys/socket.h>

#include <cstring>
#include <netinet/in.h>

namespace pilsar::preview {

namespace {

bool is_loopback(const http::PeerAddress& peer) {
  // IPv4 counts any 127.x.x.x; IPv6 counts only ::1, with fifteen zero bytes and a final 1.
  if (peer.family == AF_INET) return peer.bytes[0] == 127;
  if (peer.family == AF_INET6) {
    for (int i = 0; i < 15; ++i)
      if (peer.bytes[static_cast<std::size_t>(i)] != 0) return false;
    return peer.bytes[15] == 1;
  }
  return false;
}

bool peer_is_public(const http::PeerAddress& peer) {
  // Wraps the raw bytes in a sockaddr so is_public_address can judge them. Any other family is
  // refused.
  if (peer.family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, peer.bytes.data(), 4);
    return is_public_address(reinterpret_cast<const sockaddr*>(&sin));
  }
  if (peer.family == AF_INET6) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, peer.bytes.data(), 16);
    return is_public_address(reinterpret_cast<const sockaddr*>(&sin6));
  }
  return false;
}

bool is_error_status(int status) { return status >= 400 && status <= 599; }

}  // namespace

std::expected<http::Client, std::string> make_preview_http_client(const PreviewClientSettings& settings) {
  http::ClientOptions options;
  options.user_agent = PREVIEW_USER_AGENT;
  options.timeout = std::chrono::seconds(8);
  options.connect_timeout = std::chrono::seconds(4);
  // A next hop that does not parse stops the redirect. The number of hops already visited goes to
  // preview_redirect_policy.
  options.redirect = [](const http::RedirectHop& hop) {
    auto target = parse_url(hop.next);
    if (target && preview_redirect_policy(*target, hop.visited.size())) return http::RedirectAction::Follow;
    return http::RedirectAction::Stop;
  };
  const bool loopback_ok = settings.testing_allow_loopback;
  // Loopback peers pass only when the testing setting allows it; the flag is copied into the
  // filter.
  options.peer_filter = [loopback_ok](const http::PeerAddress& peer) {
    return peer_is_public(peer) || (loopback_ok && is_loopback(peer));
  };
  options.ca_file = settings.ca_file;
  options.resolve = settings.resolve;
  return http::Client::make(std::move(options));
}

media::ImageHandle preview_image_task(std::span<const std::uint8_t> bytes) {
  auto decoded = media::decode_image_limited(bytes);
  if (!decoded) return nullptr;
  // Crops the centre square first, so the result fills a THUMBNAIL_SIDE square without distortion.
  return media::make_handle(
      media::fit_image(media::centre_square(*decoded), THUMBNAIL_SIDE, THUMBNAIL_SIDE));
}

namespace {

media::ImageHandle fetch_image(const Url& address, const http::Client& client) {
  http::Request request;
  request.url = address.to_string();
  request.header("Accept", "");  // no Accept header at all
  request.max_body = IMAGE_LIMIT;
  request.max_error_body = REDIRECT_BODY_LIMIT;
  std::string body;
  http::BodyReader reader;
  // Returning false on an error status stops the body read before any data is kept.
  reader.on_head = [&](const http::Response& head) { return !is_error_status(head.status); };
  reader.on_data = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto reply = client.send(std::move(request), reader);
  // A reply marked stopped is discarded along with failed and error replies.
  if (!reply || is_error_status(reply->status) || reply->stopped) return nullptr;
  return preview_image_task(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace

std::optional<LinkPreview> fetch_link_preview(const std::string& link, const http::Client& client) {
  auto url = parse_url(link);
  if (!url || !is_previewable_url(*url)) return std::nullopt;

  http::Request request;
  request.url = url->to_string();
  request.header("Accept", "text/html");
  // The page itself is read only up to PAGE_LIMIT below, whatever its length.
  request.max_error_body = REDIRECT_BODY_LIMIT;
  std::string page;
  bool refused = false;
  http::BodyReader reader;
  // Setting refused marks this reader's own stop, which the check after send tells apart from the
  // reply's fields.
  reader.on_head = [&](const http::Response& head) {
    const std::string* type = head.header("Content-Type");
    if (is_error_status(head.status) || type == nullptr || !is_html_content_type(*type)) {
      refused = true;
      return false;
    }
    return true;
  };
  reader.on_data = [&](std::string_view chunk) {
    // The size before this chunk is passed on so page_read_enough can look at the new text;
    // returning false ends the read.
    const std::size_t scanned = page.size();
    page.append(chunk);
    return !page_read_enough(page, scanned);
  };
  auto reply = client.send(std::move(request), reader);
  if (!reply || refused || is_error_status(reply->status)) return std::nullopt;
  const std::string* type = reply->header("Content-Type");
  // Checked again on the final reply, because the reader callback alone does not settle the type.
  if (type == nullptr || !is_html_content_type(*type)) return std::nullopt;
  // A last chunk can carry the page past PAGE_LIMIT, so it is cut back before parsing.
  if (page.size() > PAGE_LIMIT) page.resize(PAGE_LIMIT);

  auto info = read_page(std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
  if (!info) return std::nullopt;
  LinkPreview preview;
  preview.title = std::move(info->title);
  preview.description = std::move(info->description);
  preview.site_name = std::move(info->site_name);
  if (info->image) {
    // The image address is resolved against the reply's URL. If that base does not parse, the
    // preview is returned without an image.
    auto base = parse_url(reply->url);
    auto address = base ? resolve_url(*base, *info->image) : std::nullopt;
    if (address && is_previewable_url(*address)) preview.image = fetch_image(*address, client);
  }
  return preview;
}

}  // namespace pilsar::preview
