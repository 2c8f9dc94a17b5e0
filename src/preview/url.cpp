/*
 * Parses text into Url records for the http, https, ws, wss and ftp schemes, and resolves
 * references against a base. parse_url and resolve_url share parse_authority_and_rest. It splits
 * off user information and the port, passes the host to parse_host, and passes the rest to
 * set_tail. parse_host stores a bracketed IPv6, a normalised dotted IPv4 or a lower-cased domain
 * in url.host, together with its HostKind. set_tail cuts the fragment, then the query, and
 * rebuilds the path through normalize_path. to_string joins the fields back in the same order.
 */
#include "preview/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace pilsar::preview {

namespace {

bool is_special(std::string_view s) { return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp"; }

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// Trims every control byte and space at both ends, then removes tabs and line breaks anywhere, so
// "exa\nmple.com" reads as "example.com".
std::string strip_input(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded. "%zz" or a lone '%' is kept as written.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Encodes controls, spaces, non-ASCII bytes and the characters a set names.
std::string encode(std::string_view s, std::string_view extra) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' itself is never encoded, so existing escapes pass through unchanged. A space becomes
    // "%20", and byte E9 becomes "%E9".
    if (c <= 0x20 || c >= 0x7F || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or 0 octal. Nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  // "0x1F" is hex and "017" is octal 15. A lone "0" stays decimal, and "0x" with no digits is 0.
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : p) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Stops before the 64-bit value can overflow. Any such value exceeds every limit in
    // parse_ipv4, which then refuses it.
    if (v > 0xFFFFFFFFull * 256) return v;  // large enough to be refused below
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// A host whose last label is all digits, or a valid 0x number, must be parsed as IPv4. "a.123"
// therefore fails in parse_ipv4 and is refused instead of being kept as a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is allowed, as in "1.2.3.4.". A bare "." keeps its single empty part and
  // fails below.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last part fills all the bytes left over. With two parts it must stay below 2^24, and with
  // one part below 2^32.
  const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

// Validates an IPv6 literal (without brackets) and gives its lower-cased text.
std::optional<std::string> parse_ipv6(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  // A leading "::" counts as the one compression allowed. The loop then reads colon-separated
  // groups of one to four hex digits.
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
  }
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] != ':') ++j;
    std::string_view g = s.substr(i, j - i);
    // A dotted IPv4 tail is allowed only as the last group, needs four decimal parts up to 255,
    // and counts as two groups.
    if (g.find('.') != std::string_view::npos) {  // embedded IPv4 at the end
      if (j != s.size()) return std::nullopt;
      auto parts = split(g, '.');
      if (parts.size() != 4) return std::nullopt;
      for (auto p : parts) {
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit) || std::stoi(std::string(p)) > 255)
          return std::nullopt;
      }
      groups += 2;
      i = j;
      break;
    }
    if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), [](char c) { return hex_value(c) >= 0; }))
      return std::nullopt;
    ++groups;
    if (j == s.size()) {
      i = j;
      break;
    }
    // An empty group between two colons is the compression, and a second one refuses the literal.
    // A single trailing colon, as in "1:", is refused.
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      i = j + 2;
    } else {
      if (j + 1 == s.size()) return std::nullopt;
      i = j + 1;
    }
  }
  // Without "::" there must be exactly eight groups; with it at most seven, since the compression
  // stands for at least one.
  if (groups > 8 || (!compressed && groups != 8) || (compressed && groups > 7)) return std::nullopt;
  // The text is only lower-cased, not rewritten to a shortest form, so "[0:0::1]" and "[::1]" stay
  // different strings.
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool parse_host(std::string_view raw, Url& url) {
  if (raw.empty()) return false;
  if (raw.front() == '[') {
    if (raw.back() != ']') return false;
    auto v6 = parse_ipv6(raw.substr(1, raw.size() - 2));
    if (!v6) return false;
    url.host = "[" + *v6 + "]";
    url.host_kind = Url::HostKind::Ipv6;
    return true;
  }
  // Checks run on the decoded text, so "%2F" becomes '/' and refuses the host, and "%41" becomes
  // 'a'.
  std::string host = percent_decode(raw);
  for (auto& ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    // Internationalised names are not converted here; they are not previewed.
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
    if (std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) return false;
    ch = static_cast<char>(std::tolower(c));
  }
  if (host.empty()) return false;
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4(host);
    if (!v4) return false;
    url.host = *v4;
    url.host_kind = Url::HostKind::Ipv4;
    return true;
  }
  url.host = host;
  url.host_kind = Url::HostKind::Domain;
  return true;
}

// Removes dot segments, including their percent-encoded spellings, and encodes each kept segment.
// "/a/b/../c" gives "/a/c", and ".." at the root stays at the root.
std::string normalize_path(std::string_view path) {
  std::vector<std::string> out;
  auto segs = split(path.substr(path.starts_with('/') ? 1 : 0), '/');
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string seg(segs[i]);
    std::string lower = seg;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool last = i + 1 == segs.size();
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty segment, so "/a/b/.." gives "/a/" with its
      // trailing slash.
      if (last) out.emplace_back();
    } else if (lower == "." || lower == "%2e") {
      if (last) out.emplace_back();
    } else {
      out.push_back(encode(seg, "\"<>`#?{}"));
    }
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  // An empty path, or one that reduced to nothing, becomes "/", so every parsed path starts with
  // '/'.
  return result.empty() ? "/" : result;
}

// Splits "path?query#fragment" into the url.
void set_tail(std::string_view rest, Url& url, bool keep_path) {
  std::optional<std::string> fragment, query;
  // The fragment is cut first, so a '?' after '#' belongs to the fragment.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = encode(rest.substr(h + 1), "\"<>`");
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = encode(rest.substr(q + 1), "\"#<>'");
    rest = rest.substr(0, q);
  }
  if (!keep_path) url.path = normalize_path(rest);
  // Both fields are overwritten even when absent. Callers that keep the base query must restore it
  // afterwards.
  url.query = query;
  url.fragment = fragment;
}

std::string backslashes_to_slashes(std::string_view s) {
  std::string out(s);
  // Only the part before the query and fragment changes.
  const auto end = out.find_first_of("?#");
  std::replace(out.begin(), end == std::string::npos ? out.end() : out.begin() + static_cast<std::ptrdiff_t>(end), '\\',
               '/');
  return out;
}

std::optional<Url> parse_authority_and_rest(std::string_view scheme, std::string_view after) {
  Url url;
  url.scheme = std::string(scheme);
  std::string s = backslashes_to_slashes(after);
  std::size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  std::string_view rest(s);
  rest.remove_prefix(i);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' ends the user information, and the first ':' inside it separates the password. In
  // "a:b:c@h" the password is "b:c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      url.username = encode(info.substr(0, colon), "\"#<>?`{}/:;=@[\\]^|");
      url.password = encode(info.substr(colon + 1), "\"#<>?`{}/:;=@[\\]^|");
    } else {
      url.username = encode(info, "\"#<>?`{}/:;=@[\\]^|");
    }
  }
  std::string_view host = authority;
  std::string_view port_text;
  bool has_port = false;
  // A bracketed host may be followed only by ":" and a port; anything else after ']' refuses the
  // URL.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_text = authority.substr(close + 2);
      has_port = true;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits off the port. A host that still contains a colon is refused by
    // parse_host.
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    has_port = true;
  }
  if (!parse_host(host, url)) return std::nullopt;
  // An empty port, as in "h:", is ignored. Non-digits, or values above 65535, refuse the URL.
  if (has_port && !port_text.empty()) {
    std::uint32_t p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      if (p > 65535) return std::nullopt;
    }
    if (default_port(scheme) != static_cast<std::uint16_t>(p)) url.port = static_cast<std::uint16_t>(p);
  }
  // The tail starts at '/', '?' or '#', or is empty. An empty tail still gets the path "/".
  set_tail(tail, url, false);
  return url;
}

}  // namespace

// The path is written right after the host and port, which assumes it starts with '/' as
// normalize_path makes it.
std::string Url::to_string() const {
  std::string out = scheme + "://";
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  const std::string input = strip_input(text);
  const auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  std::string scheme = input.substr(0, colon);
  for (auto& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!is_special(scheme)) return std::nullopt;  // only web addresses are of interest here
  return parse_authority_and_rest(scheme, std::string_view(input).substr(colon + 1));
}

// Absolute references are handled first, then scheme-relative "//" ones. Every other form starts
// from a copy of the base without its fragment.
std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
  const std::string ref = strip_input(reference);
  // An absolute reference with a scheme of its own.
  if (auto colon = ref.find(':'); colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(ref[0]))) {
    std::string scheme = ref.substr(0, colon);
    bool scheme_like = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (scheme_like) {
      for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!is_special(scheme)) return std::nullopt;
      std::string_view rest = std::string_view(ref).substr(colon + 1);
      // The recursion drops the scheme, so the rest resolves as a relative reference against the
      // same base.
      if (scheme == base.scheme && !rest.starts_with("/") && !rest.starts_with("\\"))
        return resolve_url(base, rest);  // "https:foo" is relative for a special scheme
      return parse_authority_and_rest(scheme, rest);
    }
  }
  const std::string s = backslashes_to_slashes(ref);
  // The whole "//host/path" goes to the authority parser, which skips the slashes and keeps the
  // base scheme.
  if (s.starts_with("//")) return parse_authority_and_rest(base.scheme, s);
  Url url = base;
  url.fragment.reset();
  if (s.empty()) return url;
  if (s.starts_with("#")) {
    set_tail(s, url, true);
    // set_tail cleared the query, so it is put back: "#x" keeps the base path and query and
    // replaces only the fragment.
    url.query = base.query;
    return url;
  }
  // A new query replaces the base query, and the base path stays.
  if (s.starts_with("?")) {
    set_tail(s, url, true);
    return url;
  }
  if (s.starts_with("/")) {
    set_tail(s, url, false);
    return url;
  }
  // Everything after the base path's last '/' is replaced. Base "/a/b" and reference "c/../d" give
  // "/a/c/../d", which normalises to "/a/d".
  const auto slash = base.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
  set_tail(dir + s, url, false);
  return url;
}

}  // namespace pilsar::preview
