/*
 * Decides which links and network addresses the preview path may touch, and turns the first bytes
 * of an HTML page into a title, description, site name and image address. read_page cleans invalid
 * UTF-8 into U+FFFD, scans every "<meta" tag with html_attribute, and runs the chosen values
 * through clean_html_text, which decodes references, collapses white space and shortens by
 * characters. is_previewable_url and preview_redirect_policy judge addresses by their parsed host
 * name. is_public_address judges the socket address actually reached. page_read_enough tells a
 * reader when the buffer holds enough of the head to parse.
 */
#include "preview/preview.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace pilsar::preview {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decodes one UTF-8 scalar at `i`. An invalid sequence reads as one U+FFFD
// covering its longest valid prefix (so a cut character is one replacement).
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  // Lead bytes C0, C1 and F5 to FF are never valid. E0 and F0 need a higher second byte to refuse
  // overlong forms, ED refuses surrogates and F4 caps the value at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  // k counts bytes consumed, the lead included. A bad or missing continuation stops here, so E2 82
  // 41 consumes two bytes and yields one U+FFFD, leaving the 41 to be read next.
  std::size_t k = 1;
  for (; k <= n; ++k) {
    if (i + k >= s.size()) break;
    const auto d = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (d < min || d > max) break;
    cp = (cp << 6) | (d & 0x3F);
  }
  i += k;
  return k == n + 1 ? cp : 0xFFFD;
}

// The caller passes a scalar value no larger than U+10FFFF. The length follows from its size:
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Covers the ASCII controls 09 to 0D, space, NEL, no-break space and the Unicode space separators,
// line and paragraph separators.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Skips Unicode white space from byte `i`.
std::size_t skip_unicode_space(std::string_view s, std::size_t i) {
  // Each step decodes into a copy of the position, so a non-space character is not consumed and
  // `i` stays on its first byte.
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_unicode_space(next_char(s, j))) break;
    i = j;
  }
  return i;
}

// Takes the reference name between '&' and ';'. It knows six named forms and decimal or hex
// numbers with an optional '+'. "#x41" gives 'A', while "#", "#x" and "copy" give nothing.
std::optional<char32_t> decode_reference(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return U' ';
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after every digit, so a long run of digits stops before the 64-bit value can
    // overflow.
    if (v > 0x10FFFF) return std::nullopt;
  }
  // Surrogate code points cannot be encoded in UTF-8 and are refused, so the reference stays as
  // written text.
  if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;
  // A NUL would cut the text short wherever it is shown: show the replacement character.
  if (v == 0) return U'\uFFFD';
  return static_cast<char32_t>(v);
}

// Returns the meta tag's content attribute after cleaning, at most 300 characters, or nothing when
// it is missing or only white space.
std::optional<std::string> find_meta_slot_value(std::string_view tag) {
  auto content = html_attribute(tag, "content");
  if (!content) return std::nullopt;
  std::string cleaned = clean_html_text(*content, 300);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

bool v4_is_public(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    // A prefix of `bits` leading ones. For bits 12 the mask is FFF00000, so every address whose
    // top 12 bits equal `net` falls in that block.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return !(in(0x00000000, 8) ||     // "this network", unspecified
           in(0x0A000000, 8) ||     // private
           in(0x64400000, 10) ||    // shared address space (CGNAT)
           in(0x7F000000, 8) ||     // loopback
           in(0xA9FE0000, 16) ||    // link-local
           in(0xAC100000, 12) ||    // private
           in(0xC0000000, 24) ||    // IETF protocol assignments
           in(0xC0A80000, 16) ||    // private
           in(0xC6120000, 15) ||    // benchmarking
           in(0xE0000000, 4) ||     // multicast
           in(0xF0000000, 4));      // reserved and broadcast
}

}  // namespace

// An entry is first compared whole after its leading dots are stripped, then as a textual ending
// of the host as written. ".lan" matches "lan" and "nas.lan", but not "plan". Hosts are
// lower-cased by the caller.
bool host_matches_suffix(std::span<const std::string_view> names, std::string_view host) {
  for (std::string_view name : names) {
    std::string_view bare = name;
    while (bare.starts_with('.')) bare.remove_prefix(1);
    if (host == bare || host.ends_with(name)) return true;
  }
  return false;
}

// Accepts only https with no user name or password and a domain host; IPv4 and IPv6 literals are
// refused. Trailing dots are dropped first, so "printer.local." is judged as "printer.local" and
// refused.
bool is_previewable_url(const Url& url) {
  if (url.scheme != "https") return false;
  if (!url.username.empty() || url.password) return false;
  if (url.host_kind == Url::HostKind::None || url.host.empty()) return false;
  if (url.host.starts_with('[')) return false;
  if (url.host_kind != Url::HostKind::Domain) return false;
  std::string_view h = url.host;
  while (h.ends_with('.')) h.remove_suffix(1);
  const std::string lowered = ascii_lowercase(h);
  // A single-label name such as "intranet" is refused, since it can only resolve through local
  // search rules.
  if (lowered.find('.') == std::string::npos) return false;
  return !host_matches_suffix(REFUSED_HOST_NAMES, lowered);
}

// The first address counts in `visited`, so with MAX_VISITED at 4 a chain may hold at most three
// redirects. Each target must itself be previewable.
bool preview_redirect_policy(const Url& target, std::size_t visited) {
  return visited <= MAX_VISITED && is_previewable_url(target);
}

std::optional<std::string> html_attribute(std::string_view tag, std::string_view name) {
  // The lower-cased copy is searched, so `name` must already be lower case. Its positions are
  // valid in `tag`, because only ASCII letters change and lengths stay the same.
  const std::string lower = ascii_lowercase(tag);
  std::size_t from = 0;
  while (true) {
    const auto pos = lower.find(name, from);
    if (pos == std::string::npos || name.empty()) return std::nullopt;
    from = pos + 1;
    // The name must follow ASCII white space, so "data-content" does not match "content" and a
    // match at position 0 is skipped.
    if (pos == 0 || !is_ascii_space(tag[pos - 1])) continue;
    std::size_t i = skip_unicode_space(tag, pos + name.size());
    if (i >= tag.size() || tag[i] != '=') continue;
    i = skip_unicode_space(tag, i + 1);
    if (i >= tag.size()) return std::nullopt;
    const char first = tag[i];
    // A quoted value runs to the matching quote, or to the end of the tag when none closes it.
    if (first == '"' || first == '\'') {
      const auto close = tag.find(first, i + 1);
      return std::string(tag.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
    }
    std::size_t end = i;
    while (end < tag.size() && !is_ascii_space(tag[end]) && tag[end] != '/') ++end;
    // An unquoted value stops at white space or '/', so content=x/> yields "x".
    return std::string(tag.substr(i, end - i));
  }
}

std::string clean_html_text(std::string_view text, std::size_t max_chars) {
  // 1. Character references, one level.
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      // A reference is looked for only within 12 bytes, so names longer than ten characters stay
      // literal. A ';' at window index 1 would leave an empty name and is skipped.
      const std::string_view window = text.substr(i, 12);
      const auto semi = window.find(';');
      if (semi != std::string_view::npos && semi > 1) {
        if (auto ch = decode_reference(window.substr(1, semi - 1))) {
          append_utf8(decoded, *ch);
          i += semi + 1;
          continue;
        }
      }
      // An unknown or malformed reference keeps its '&' and continues byte by byte. Decoding is
      // therefore single-level: "&amp;lt;" becomes "&lt;".
      decoded += '&';
      ++i;
      continue;
    }
    decoded += text[i];
    ++i;
  }
  // 2. Collapse white space; 3. shorten by characters.
  std::vector<std::pair<std::size_t, std::size_t>> chars;  // byte ranges of kept characters
  std::string collapsed;
  bool pending_space = false;
  for (std::size_t i = 0; i < decoded.size();) {
    std::size_t j = i;
    const char32_t c = next_char(decoded, j);
    if (is_unicode_space(c)) {
      // A white-space run only marks a pending space, and only after some text has been kept.
      // Leading and trailing white space therefore vanish and each inner run becomes one ' '.
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) {
        chars.emplace_back(collapsed.size(), 1);
        collapsed += ' ';
        pending_space = false;
      }
      const std::size_t at = collapsed.size();
      // Invalid sequences are written as one proper U+FFFD and valid ones are copied unchanged.
      // Each kept character's byte range goes into `chars` for cutting.
      if (c == 0xFFFD) append_utf8(collapsed, 0xFFFD);
      else collapsed.append(decoded, i, j - i);
      chars.emplace_back(at, collapsed.size() - at);
    }
    i = j;
  }
  if (chars.size() <= max_chars) return collapsed;
  if (max_chars == 0) return {};
  // The result must hold at most max_chars characters with the ellipsis. With max_chars 5 and "abc
  // def", keep starts at 4, drops the space at index 3, and the result is "abc…".
  std::size_t keep = max_chars - 1;
  while (keep > 0 && collapsed[chars[keep - 1].first] == ' ' && chars[keep - 1].second == 1) --keep;
  std::string out = keep == 0 ? std::string() : collapsed.substr(0, chars[keep - 1].first + chars[keep - 1].second);
  out += "\u2026";
  return out;
}

bool is_html_content_type(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Any control byte other than tab, or any non-ASCII byte, refuses the whole value. "Text/HTML;
    // charset=utf-8" is accepted.
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  return ascii_lowercase(value).starts_with("text/html");
}

bool page_read_enough(std::string_view buffer, std::size_t scanned) {
  if (buffer.size() >= PAGE_LIMIT) return true;
  constexpr std::string_view kEnd = "</head>";
  // Only the new bytes and a tag that may straddle them are looked at again.
  const std::size_t from = scanned > kEnd.size() - 1 ? scanned - (kEnd.size() - 1) : 0;
  // From a resume point computed six bytes before `scanned`, a "</head>" split across two reads is
  // still found. With scanned 100 the search starts at byte 94.
  if (buffer.size() - from < kEnd.size()) return false;
  return ascii_lowercase(buffer.substr(from)).find(kEnd) != std::string::npos;
}

std::optional<PageInfo> read_page(std::span<const std::uint8_t> bytes) {
  // Bytes past PAGE_LIMIT are ignored even when the caller passes more.
  if (bytes.size() > PAGE_LIMIT) bytes = bytes.first(PAGE_LIMIT);
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Invalid sequences become U+FFFD; the lower-cased copy keeps byte positions.
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t j = i;
    const char32_t c = next_char(raw, j);
    if (c == 0xFFFD) append_utf8(text, 0xFFFD);
    else text.append(raw, i, j - i);
    i = j;
  }
  // The sanitised text and its lower-cased copy have the same length, so positions found in
  // `lower` are used to slice `text`.
  const std::string lower = ascii_lowercase(text);

  std::optional<std::string> og_title, og_description, description, site_name, og_image, twitter_image;
  // The search resumes at the '>' that ended the last tag. Each slice starts just after "<meta",
  // so it begins with the white space that html_attribute needs before a name.
  for (std::size_t from = 0;;) {
    const auto start = lower.find("<meta", from);
    if (start == std::string::npos) break;
    const auto close = lower.find('>', start + 5);
    if (close == std::string::npos) break;
    const std::string_view tag = std::string_view(text).substr(start + 5, close - start - 5);
    from = close;
    auto key = html_attribute(tag, "property");
    if (!key) key = html_attribute(tag, "name");
    if (!key) continue;
    const std::string k = ascii_lowercase(*key);
    std::optional<std::string>* slot = nullptr;
    if (k == "og:title") slot = &og_title;
    else if (k == "og:description") slot = &og_description;
    else if (k == "description") slot = &description;
    else if (k == "og:site_name") slot = &site_name;
    else if (k == "og:image" || k == "og:image:url" || k == "og:image:secure_url") slot = &og_image;
    else if (k == "twitter:image") slot = &twitter_image;
    auto value = find_meta_slot_value(tag);
    if (!value) continue;
    // The first non-empty value for a slot wins, and later tags with the same key are ignored.
    // Values already shortened to 300 characters are shortened again below.
    if (slot != nullptr && !slot->has_value()) *slot = std::move(value);
  }

  PageInfo info;
  if (og_title) {
    info.title = clean_html_text(*og_title, 150);
  } else {
    // Without og:title the first <title> element is used. A missing '>' or "</title" gives no card
    // at all.
    const auto open = lower.find("<title");
    if (open == std::string::npos) return std::nullopt;
    const auto gt = lower.find('>', open);
    if (gt == std::string::npos) return std::nullopt;
    const auto end = lower.find("</title", gt);
    if (end == std::string::npos) return std::nullopt;
    info.title = clean_html_text(std::string_view(text).substr(gt + 1, end - gt - 1), 150);
  }
  if (info.title.empty()) return std::nullopt;
  // og:description is preferred over the plain description, and og:image or its url and secure_url
  // forms over twitter:image.
  info.description = og_description ? og_description : description;
  info.site_name = site_name;
  info.image = og_image ? og_image : twitter_image;
  return info;
}

// The caller must pass a complete sockaddr_in or sockaddr_in6 matching sa_family, since that many
// bytes are copied. Any other family is refused.
bool is_public_address(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return v4_is_public(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  sockaddr_in6 v6{};
  std::memcpy(&v6, address, sizeof v6);
  const std::uint8_t* b = v6.sin6_addr.s6_addr;
  const auto v4_at_end = [b] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
  };
  bool first_ten_zero = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  if (first_ten_zero && b[10] == 0xFF && b[11] == 0xFF) return v4_is_public(v4_at_end());  // ::ffff:a.b.c.d
  // Bytes 0 to 9 zero: the mapped form ::ffff:a.b.c.d is judged by its IPv4 part, and all of ::/96
  // is refused.
  if (first_ten_zero && b[10] == 0 && b[11] == 0) return false;  // ::, ::1 and the old IPv4-compatible forms
  // Any address with these first four bytes is judged by the IPv4 address in its last four bytes.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) return v4_is_public(v4_at_end());  // NAT64
  if (b[0] == 0xFF) return false;                                  // multicast
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;         // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;         // old site-local
  if ((b[0] & 0xFE) == 0xFC) return false;                         // unique local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
  // 6to4 addresses put the IPv4 address in bytes 2 to 5, so 2002:0a00:0001:: is refused as
  // 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) {  // 6to4 carries an IPv4 address
    const std::uint32_t a = (std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) | (std::uint32_t{b[4]} << 8) | b[5];
    return v4_is_public(a);
  }
  return true;
}

}  // namespace pilsar::preview
