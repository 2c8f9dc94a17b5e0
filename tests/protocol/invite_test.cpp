#include <gtest/gtest.h>

#include "pilsar/protocol/invite.hpp"

namespace pilsar::protocol {
namespace {

// Byte i is i * 7 cut to eight bits, so values wrap past 255; the result only serves as a valid
// fingerprint text.
const std::string FP_TEXT = Fingerprint{[] {
                              Sha256 b;
                              for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
                              return b;
                            }()}.fmt_display();

TEST(Invite, ParsesAddressesAndLinks) {
  struct Case {
    std::string input;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> invite;
  };
  // Port defaults to 7700, a leading + is accepted and 0 is allowed. Brackets are stripped from
  // IPv6 hosts, and a bare ::1 is kept whole. With repeated inv keys the last value is used, keys
  // match case-sensitively, and a bare inv with no = gives no code. Trailing slashes and non-ASCII
  // white space are dropped.
  const Case cases[] = {
      {"  pilsar://example:7000/?inv=abc \t", "example", 7000, "abc"},
      {"10.0.0.5", "10.0.0.5", 7700, std::nullopt},
      {"10.0.0.5:+80", "10.0.0.5", 80, std::nullopt},
      {"10.0.0.5:0", "10.0.0.5", 0, std::nullopt},
      {"[::1]:7000", "::1", 7000, std::nullopt},
      {"[::1]", "::1", 7700, std::nullopt},
      {"::1", "::1", 7700, std::nullopt},
      {"host?inv=&inv=x", "host", 7700, "x"},
      {"host?inv=a&inv=b", "host", 7700, "b"},
      {"host?other=1&INV=z&inv", "host", 7700, std::nullopt},
      {"\u00A0host//\u3000", "host", 7700, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_invite_link(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().fmt_display();
    EXPECT_EQ(r->host, c.host) << c.input;
    EXPECT_EQ(r->port, c.port) << c.input;
    EXPECT_EQ(r->invite, c.invite) << c.input;
    EXPECT_FALSE(r->fingerprint) << c.input;
  }
}

TEST(Invite, RefusesBadAddressesWithTheTrimmedInput) {
  const char* bad[] = {"10.0.0.5:",      "10.0.0.5:65536", "10.0.0.5:-1", "10.0.0.5:+", "10.0.0.5:8a",
                       "[::1]x",         "[::1",           "[]",          "PILSAR://host", "host name:7000",
                       "",               ":7000",          "pilsar://",   "[::1]:"};
  for (const char* in : bad) {
    // Each input is padded with a space on both sides, yet the error must carry the input without
    // that padding.
    auto r = parse_invite_link(std::string(" ") + in + " ");
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error(), ProtocolError::invalid_server_address(in)) << in;
  }
}

// Only well-formed UTF-8 white space is trimmed: overlong forms of a space,
// a no-break space or a next-line, and their bare last bytes, stay part of
// the input.
TEST(Invite, TrimsOnlyWellFormedWhiteSpace) {
  const std::string overlong[] = {"\xC0\xA0", "\xE0\x80\xA0", "\xF0\x80\x80\xA0", "\xE0\x82\x85",
                                  "\xE0\x82\xA0", "\xC0\x89", "\xA0", "\x85"};
  for (const auto& ws : overlong) {
    // At the front these bytes stay in the host and parsing succeeds. At the back they follow the
    // port digits and make the port invalid.
    auto front = parse_invite_link(ws + "host");
    ASSERT_TRUE(front.has_value()) << front.error().fmt_display();
    EXPECT_EQ(front->host, ws + "host");

    auto back = parse_invite_link("host:7000" + ws);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error(), ProtocolError::invalid_server_address("host:7000" + ws));
  }
  // Well-formed neighbours of the same characters are trimmed; a cut-off
  // sequence is not.
  EXPECT_EQ(parse_invite_link("\xC2\x85host:1\xE2\x80\xA8")->port, 1);
  // A three-byte sequence cut after two bytes is not white space, so it spoils the port.
  EXPECT_EQ(parse_invite_link("host:1\xE3\x80").error(), ProtocolError::invalid_server_address("host:1\xE3\x80"));
}

TEST(Invite, FingerprintKey) {
  auto ok = parse_invite_link("pilsar://h:1?fp=" + FP_TEXT + "&inv=c");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->fingerprint->fmt_display(), FP_TEXT);
  // Empty, too short, with a stray trailing = and with one extra character: each is refused as a
  // malformed fingerprint.
  for (const std::string& q : std::vector<std::string>{"host?fp=", "host?fp=abc", "host?fp=" + FP_TEXT + "=", "host?fp=" + FP_TEXT + "A"}) {
    auto r = parse_invite_link(q);
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_EQ(r.error().fmt_display(), "malformed: fingerprint") << q;
  }
  // A bad address is reported before the query is looked at.
  EXPECT_EQ(parse_invite_link("h:x?fp=bad").error().kind, ProtocolError::InvalidServerAddress);
}

TEST(Invite, PrintsLinksThatParseBack) {
  // IPv6 hosts are printed in brackets, fp comes before inv, and fingerprint text that fails to
  // decode is simply omitted.
  EXPECT_EQ(invite_link("example", 7700, std::nullopt, "abc"), "pilsar://example:7700?inv=abc");
  EXPECT_EQ(invite_link("fe80::1", 7000, FP_TEXT, "c0de"), "pilsar://[fe80::1]:7000?fp=" + FP_TEXT + "&inv=c0de");
  EXPECT_EQ(invite_link("h", 1, std::string("not a fingerprint"), "x"), "pilsar://h:1?inv=x");

  for (auto [host, port] : {std::pair<std::string, std::uint16_t>{"fe80::1", 7000}, {"chat.example", 7700}}) {
    // Printing then parsing must give back host, port, code and the decoded fingerprint unchanged.
    auto back = parse_invite_link(invite_link(host, port, FP_TEXT, "code-1"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (InviteLink{host, port, "code-1", decode_fingerprint(FP_TEXT)}));
  }
}

}  // namespace
}  // namespace pilsar::protocol
