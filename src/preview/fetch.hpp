#pragma once
// Fetching link previews over HTTPS. Calls block: run them off the interface
// thread.
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "preview/preview.hpp"

namespace pilsar::preview {

inline constexpr const char* PREVIEW_USER_AGENT = "pilsar-client/0.3.10 (link preview)";

struct PreviewClientSettings {
  // Tests only: also let connections reach loopback addresses, where their
  // fixtures listen. Every other private or special address stays refused.
  bool testing_allow_loopback = false;
  std::optional<std::string> ca_file;
  std::vector<std::string> resolve;
};

// The shared client of link previews: its user agent, 8 s per request, 4 s to
// connect, the preview redirect rule and the public-address check on every
// connection.
std::expected<http::Client, std::string> make_preview_http_client(const PreviewClientSettings& settings = {});

// The card of one link, or nothing.
std::optional<LinkPreview> fetch_link_preview(const std::string& link, const http::Client& client);

// Decodes, cuts the centred square and fits it into 144 x 144.
media::ImageHandle preview_image_task(std::span<const std::uint8_t> bytes);

}  // namespace pilsar::preview
