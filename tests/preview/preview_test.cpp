/*
 * Unit tests for the pure parts of link previews: URL parsing and reference resolution, the
 * host-name and peer-address rules, and the redirect policy. They also cover reading attributes
 * from a tag, cleaning text with entity decoding and length cuts, the HTML content-type check, and
 * page reading up to its limit. Most tests are tables of inputs and expected outputs, each checked
 * in turn, with the input streamed into any failure message. previewable chains parse_url and
 * is_previewable_url, so an unparsable string counts as refused.
 */
#include "preview/preview.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

using namespace pilsar::preview;

namespace {
bool previewable(const char* text) {
  auto u = parse_url(text);
  return u && is_previewable_url(*u);
}
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

TEST(Url, ParsesAndNormalises) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"https://EXAMPLE.com/a/./b/../c?q=1#f", "https://example.com/a/c?q=1#f"},
      {"  https://example.com  ", "https://example.com/"},
      {"HTTPS://example.com:443/x", "https://example.com/x"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://user:pw@example.com/", "https://user:pw@example.com/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://[::1]:8080/", "https://[::1]:8080/"},
      {"https:\\\\example.com\\a", "https://example.com/a"},
      {"https://exa mple.com/", nullptr},
      {"https://256.1.1.1/", nullptr},
      {"https://example.com:99999/", nullptr},
      {"mailto:x@y", nullptr},
      {"not a url", nullptr},
  };
  // Normalising lowercases scheme and host, removes dot segments and trims outer spaces. It drops
  // the default port 443, gives an empty path "/", rewrites hex and single-integer IPv4 forms as
  // dotted quads, and reads backslashes as slashes. Userinfo survives parsing here and is refused
  // later by is_previewable_url.
  for (const auto& c : cases) {
    auto u = parse_url(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(u) << c.in;
    } else {
      ASSERT_TRUE(u) << c.in;
      EXPECT_EQ(u->to_string(), c.out) << c.in;
    }
  }
}

TEST(Url, ResolvesReferences) {
  auto base = *parse_url("https://example.com/news/post.html?x=1");
  struct Case {
    const char* ref;
    const char* out;
  } cases[] = {
      {"/img/card.png", "https://example.com/img/card.png"},
      {"card.png", "https://example.com/news/card.png"},
      {"../card.png", "https://example.com/card.png"},
      {"//cdn.example.net/a.png", "https://cdn.example.net/a.png"},
      {"https://other.org/b.png", "https://other.org/b.png"},
      {"http://other.org/b.png", "http://other.org/b.png"},
      {"?y=2", "https://example.com/news/post.html?y=2"},
  };
  // References resolve against the base path's directory (/news/), and a bare query replaces only
  // the query. http results are kept by the resolver; the scheme is refused by the address rule
  // instead.
  for (const auto& c : cases) {
    auto u = resolve_url(base, c.ref);
    ASSERT_TRUE(u) << c.ref;
    EXPECT_EQ(u->to_string(), c.out) << c.ref;
  }
  // A javascript: reference gives no URL.
  EXPECT_FALSE(resolve_url(base, "javascript:alert(1)"));
}

TEST(AddressRule, RefusesEverythingButPublicHttpsNames) {
  const char* refused[] = {"http://example.com/",     "https://user@example.com/", "https://u:p@example.com/",
                           "https://93.184.216.34/",  "https://[2606:2800::1]/",  "https://localhost/",
                           "https://printer.local/",  "https://my.router.lan/",   "https://nas.home/",
                           "https://wiki.corp/",      "https://x.home.arpa/",     "https://intranet/",
                           "https://my.notlocalhost/", "https://a.internal/",     "https://b.intranet./",
                           "https://0x7f000001/"};
  // Refused: plain http, any userinfo, IPv4 and IPv6 literals including the single-number form,
  // single-label names, and the local names listed.
  for (const char* u : refused) EXPECT_FALSE(previewable(u)) << u;
  const char* accepted[] = {"https://example.com/", "https://example.com:8443/x", "https://EXAMPLE.COM./",
                            "https://sub.example.co.uk/p?q"};
  // A trailing dot, upper-case letters or a non-default port do not stop a public name.
  for (const char* u : accepted) EXPECT_TRUE(previewable(u)) << u;
}

TEST(AddressRule, SuffixMatching) {
  // Matching works on whole labels: the suffix alone or with labels before it matches, while
  // localhost.com does not.
  EXPECT_TRUE(host_matches_suffix(REFUSED_HOST_NAMES, "local"));
  EXPECT_TRUE(host_matches_suffix(REFUSED_HOST_NAMES, "home.arpa"));
  EXPECT_TRUE(host_matches_suffix(REFUSED_HOST_NAMES, "a.b.home.arpa"));
  EXPECT_FALSE(host_matches_suffix(REFUSED_HOST_NAMES, "localhost.com"));
  EXPECT_FALSE(host_matches_suffix(REFUSED_HOST_NAMES, "example.com"));
}

TEST(AddressRule, RedirectPolicy) {
  auto pub = *parse_url("https://example.com/next");
  auto plain = *parse_url("http://example.com/next");
  // Hop counts 1 to 4 pass and 5 is refused, the same four-redirect limit the fetch tests see; an
  // http target is refused at any count.
  EXPECT_TRUE(preview_redirect_policy(pub, 1));
  EXPECT_TRUE(preview_redirect_policy(pub, 4));
  EXPECT_FALSE(preview_redirect_policy(pub, 5));
  EXPECT_FALSE(preview_redirect_policy(plain, 1));
}

TEST(HtmlAttribute, Table) {
  struct Case {
    const char* tag;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {R"( property="og:title" CONTENT="Hello")", "content", "Hello"},
      {R"( name='x' content = 'a b')", "content", "a b"},
      {R"( content=plain/rest)", "content", "plain"},
      {R"( content="unclosed)", "content", "unclosed"},
      {R"( data-content="x")", "content", std::nullopt},
      {R"( content=)", "content", std::nullopt},
      {R"(content="at start")", "content", std::nullopt},
      {R"( contentx="no" content="yes")", "content", "yes"},
      {" content=\t\"tab\"", "content", "tab"},
  };
  // The name matches case-insensitively, and only where whitespace precedes it, so data-content
  // and a name at the very start are skipped and contentx is passed over for the later content.
  // Spaces or tabs may surround "=", and quotes may be single or double. An unclosed quote runs to
  // the end, an unquoted value stops at "/", and an empty unquoted value gives none.
  for (const auto& c : cases) EXPECT_EQ(html_attribute(c.tag, c.name), c.value) << c.tag;
}

TEST(CleanText, ReferencesSpacesAndLength) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"&amp;lt;", 300, "&lt;"},
      {"&AMP; &unknown;", 300, "&AMP; &unknown;"},
      {"&#65;&#x41;&#X41;&#+65;", 300, "AAAA"},
      {"&#xD800; &#1114112;", 300, "&#xD800; &#1114112;"},
      {"&#00000000065;", 300, "&#00000000065;"},  // ";" 13 bytes after "&"
      {"&#000000065;", 300, "A"},
      {"a&nbsp;b &quot;c&apos;", 300, "a b \"c'"},
      {"  lots \t of\n\u00a0space  ", 300, "lots of space"},
      {"x&#0;y", 300, "x\uFFFDy"},  // never a NUL in display text
      {"& alone; &;", 300, "& alone; &;"},
  };
  // References are decoded in one pass, so &amp;lt; becomes &lt; and not <. Named references are
  // case-sensitive and limited to a known set; numeric ones accept x or X and a leading "+".
  // Surrogates, out-of-range code points and references whose ";" is too far from "&" stay as
  // written. Whitespace runs, NBSP included, collapse to one space and the ends are trimmed.
  for (const auto& c : cases) EXPECT_EQ(clean_html_text(c.in, c.n), c.out) << c.in;

  const std::string exact(150, 'a');
  EXPECT_EQ(clean_html_text(exact, 150), exact);
  const std::string longer = std::string(148, 'a') + " bc";
  // n counts characters, and this text has 151. It is cut to 149, the trailing space is trimmed
  // and an ellipsis is added, giving 148 a's plus the ellipsis.
  EXPECT_EQ(clean_html_text(longer, 150), std::string(148, 'a') + "\u2026");  // trailing space dropped
  const std::string wide = repeat("\u00e9", 150);
  // 150 two-byte characters still fit in 150, since length counts characters rather than bytes;
  // one more gives 149 plus the ellipsis.
  EXPECT_EQ(clean_html_text(wide, 150), wide);
  EXPECT_EQ(clean_html_text(wide + "\u00e9", 150), repeat("\u00e9", 149) + "\u2026");
  EXPECT_EQ(clean_html_text("&\xe2\x82", 10), "&\uFFFD");  // broken sequence after "&" is harmless
}

TEST(ContentType, OnlyHtml) {
  EXPECT_TRUE(is_html_content_type("text/html"));
  EXPECT_TRUE(is_html_content_type("TEXT/HTML; charset=utf-8"));
  // Only text/html counts, compared case-insensitively and with parameters allowed; a control byte
  // refuses it.
  EXPECT_FALSE(is_html_content_type("application/xhtml+xml"));
  EXPECT_FALSE(is_html_content_type("application/json"));
  EXPECT_FALSE(is_html_content_type("text/html\x01"));
}

TEST(Page, ReadsOpenGraphAndFallbacks) {
  auto full = read_page(bytes(
      R"(<html><head><meta property="og:title" content="T &amp; co"><meta property="og:description" content="D">)"
      R"(<meta property="og:site_name" content="S"><meta property="og:image" content="/img/a.png"><title>ignored</title></head>)"));
  // Open Graph values win over <title>, and each value is cleaned as clean_html_text does.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "T & co");
  EXPECT_EQ(full->description, "D");
  EXPECT_EQ(full->site_name, "S");
  EXPECT_EQ(full->image, "/img/a.png");

  auto plain = read_page(bytes(R"(<title> Plain  title </title><meta name="description" content="desc">)"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->title, "Plain title");
  EXPECT_EQ(plain->description, "desc");
  EXPECT_FALSE(plain->site_name);
  EXPECT_FALSE(plain->image);

  // A blank og:title is skipped for a later one, and property names match case-insensitively.
  auto later = read_page(bytes(R"(<meta property="og:title" content=" "><meta property="OG:TITLE" content="Later">)"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->title, "Later");

  auto empty_og = read_page(bytes(R"(<meta property="og:title" content=""><title>Fallback</title>)"));
  ASSERT_TRUE(empty_og);
  EXPECT_EQ(empty_og->title, "Fallback");

  // Without a non-blank title, no page is returned at all.
  EXPECT_FALSE(read_page(bytes("<title>   </title>")));
  EXPECT_FALSE(read_page(bytes("<p>no title</p>")));

  auto images = read_page(bytes(R"(<title>t</title><meta name="twitter:image" content="tw"><meta property="og:image:secure_url" content="sec"><meta property="og:image" content="og">)"));
  // og:image:secure_url is chosen over both og:image and twitter:image, while twitter:image alone
  // is still used.
  EXPECT_EQ(images->image, "sec");
  auto twitter = read_page(bytes(R"(<title>t</title><meta name="twitter:image" content="tw">)"));
  EXPECT_EQ(twitter->image, "tw");
  // One meta tag carrying both property and name gives its content to the description.
  auto both = read_page(bytes(R"(<title>t</title><meta property="og:description" name="description" content="p">)"));
  EXPECT_EQ(both->description, "p");

  auto long_title = read_page(bytes("<title>" + std::string(200, 'x') + "</title>"));
  // Titles are cut at 150 characters and descriptions at 300, each as 149 or 299 characters plus
  // an ellipsis.
  EXPECT_EQ(long_title->title, std::string(149, 'x') + "\u2026");
  auto long_desc = read_page(bytes("<title>t</title><meta name=\"description\" content=\"" + std::string(400, 'd') + "\">"));
  EXPECT_EQ(long_desc->description, std::string(299, 'd') + "\u2026");
}

TEST(Page, ReadLimitAndBrokenCharacters) {
  EXPECT_FALSE(page_read_enough("<html>"));
  // The read is enough once </head> appears in any case, or once PAGE_LIMIT bytes are in hand.
  EXPECT_TRUE(page_read_enough("<html><HEAD></HeAd>"));
  EXPECT_TRUE(page_read_enough(std::string(PAGE_LIMIT, 'x')));
  // A growing buffer is searched from where the last look ended, the end tag
  // possibly straddling the two pieces.
  const std::string page_head = "<html><head><title>t</title></HEAD>";
  // end_tag is where "</HEAD>" starts, 7 bytes before the end.
  const std::size_t end_tag = page_head.size() - 7;
  for (std::size_t scanned = 0; scanned <= page_head.size(); ++scanned) {
    // A search starting anywhere up to end_tag + 6, the tag's last byte, still finds it, so the
    // search backs up over a tag split between reads.
    EXPECT_TRUE(page_read_enough(page_head, std::min(scanned, end_tag + 6))) << scanned;
  }
  EXPECT_FALSE(page_read_enough(page_head, page_head.size()));  // that end tag was seen before
  // Without its closing ">", the tag does not count.
  EXPECT_FALSE(page_read_enough(page_head.substr(0, page_head.size() - 1), 0));
  // A title whose last character is cut by the limit ends in U+FFFD.
  std::string page = "<title>" + std::string(PAGE_LIMIT - 7 - 1, 'a');
  page += "\xc3\xa9</title>";
  auto info = read_page(bytes(page));
  EXPECT_FALSE(info);  // the closing tag lies beyond the limit
  // Here the 16-byte title closes well inside the limit, and the é straddling the limit does not
  // stop the page being read.
  std::string head = "<title>x</title>" + std::string(PAGE_LIMIT - 16 - 1, ' ') + "\xc3\xa9";
  EXPECT_TRUE(read_page(bytes(head)));
}

TEST(PeerAddress, OnlyPublicUnicast) {
  auto v4 = [](const char* a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, a, &s.sin_addr);
    return is_public_address(reinterpret_cast<sockaddr*>(&s));
  };
  auto v6 = [](const char* a) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    inet_pton(AF_INET6, a, &s.sin6_addr);
    return is_public_address(reinterpret_cast<sockaddr*>(&s));
  };
  for (const char* a : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.1.1",
                        "100.64.0.1", "100.127.255.255", "0.0.0.0", "224.0.0.1", "255.255.255.255"})
    EXPECT_FALSE(v4(a)) << a;
  for (const char* a : {"93.184.216.34", "8.8.8.8", "172.32.0.1", "100.128.0.1"}) EXPECT_TRUE(v4(a)) << a;
  for (const char* a : {"::1", "::", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "fe80::1", "fc00::1", "fd12::1", "ff02::1",
                        "::127.0.0.1", "64:ff9b::7f00:1", "2002:7f00:1::"})
    EXPECT_FALSE(v6(a)) << a;
  for (const char* a : {"2606:2800:220:1::1", "::ffff:93.184.216.34"}) EXPECT_TRUE(v6(a)) << a;
}
