#pragma once
// Link previews: which addresses may be fetched, and reading a page's head
// into a card.
#include "media/image.hpp"
#include "preview/url.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace pilsar::preview {

inline constexpr std::array<std::string_view, 9> REFUSED_HOST_NAMES = {
    "localhost", ".localhost", ".local", ".lan", ".home", ".internal", ".intranet", ".corp", ".home.arpa"};

inline constexpr std::size_t PAGE_LIMIT = 262144;
inline constexpr std::size_t IMAGE_LIMIT = 2097152;
// The body of a redirect or an error page, which is never used.
inline constexpr std::size_t REDIRECT_BODY_LIMIT = 65536;
inline constexpr std::size_t MAX_VISITED = 4;
inline constexpr int THUMBNAIL_SIDE = 144;

struct LinkPreview {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
  media::ImageHandle image;  // the square thumbnail, or null
};

bool host_matches_suffix(std::span<const std::string_view> names, std::string_view host);
bool is_previewable_url(const Url& url);
// Follow a redirect to `target` after `visited` addresses (the first one counts)?
bool preview_redirect_policy(const Url& target, std::size_t visited);

std::optional<std::string> html_attribute(std::string_view tag, std::string_view name);
std::string clean_html_text(std::string_view text, std::size_t max_chars);

// Whether a Content-Type value announces an HTML page.
bool is_html_content_type(std::string_view value);
// Whether a page buffer is complete enough to parse: the size limit or "</head>".
// `scanned` bytes at its start were looked at before (a growing buffer is thus
// searched once in all, not again for every piece).
bool page_read_enough(std::string_view buffer, std::size_t scanned = 0);

// What the page's head says; `image` is the address as written (unresolved).
struct PageInfo {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
  std::optional<std::string> image;
};
// Nothing when the page has no usable title.
std::optional<PageInfo> read_page(std::span<const std::uint8_t> bytes);

// Connections of the preview path go only to public unicast addresses: never
// loopback, private, link-local, shared (CGNAT), multicast, unspecified or the
// IPv4-mapped/compatible forms of those.
bool is_public_address(const sockaddr* address);

}  // namespace pilsar::preview
