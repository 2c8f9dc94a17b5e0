/*
 * Tests the report module: picking the messages that go with a reported one, building the JSON
 * documents for message and media reports, trimming the user's note, and posting a document to the
 * account service. The Channel fixture keeps rooms, proofs and certificates in maps and exposes
 * them to the report code as three lookup callbacks, so each test fills only the maps it needs.
 * Expected documents are spelled out as exact strings, so key order (alphabetical here), nulls,
 * omitted keys and escaping are all checked byte for byte. The send test runs against a fake
 * account server and checks both the parsed status and the request the client made.
 */
#include "report/report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "fake_account/fake_account.hpp"

using namespace pilsar;
using protocol::Message;

namespace {

// Only the last byte is set; the expected documents show the result printing as
// 00000000-0000-0000-0000-0000000000NN, so uuid(1) ends in 01.
protocol::Uuid uuid(std::uint8_t last) {
  protocol::Uuid u;
  u.bytes[15] = last;
  return u;
}

// Every message is by uuid(1) and created at 1000 + id, which is why message 11 shows
// "created_at":1011 in the exact-document test.
Message msg(std::int64_t id, std::int64_t room, std::string body = "hi") {
  Message m;
  m.id = id;
  m.room_id = room;
  m.author_id = uuid(1);
  m.body = std::move(body);
  m.created_at = 1000 + id;
  return m;
}

// The callbacks built by data() capture this, so a Channel must outlive the ChannelReportData it
// returns and every call made through it.
struct Channel {
  std::map<std::int64_t, std::vector<Message>> rooms;
  std::map<std::int64_t, protocol::MessageProof> proofs;
  std::map<std::array<std::uint8_t, 32>, protocol::IdentityCert> certs;

  report::ChannelReportData data() const {
    report::ChannelReportData d;
    // An unknown room yields an empty span, which is how the room-99 case gathers nothing.
    d.room_messages = [this](std::int64_t room) -> std::span<const Message> {
      auto it = rooms.find(room);
      if (it == rooms.end()) return {};
      return it->second;
    };
    // A null result means the message has no proof, which the document writes as "proof":null.
    d.proof = [this](std::int64_t id) -> const protocol::MessageProof* {
      auto it = proofs.find(id);
      return it == proofs.end() ? nullptr : &it->second;
    };
    d.certificate = [this](const std::array<std::uint8_t, 32>& key) -> const protocol::IdentityCert* {
      auto it = certs.find(key);
      return it == certs.end() ? nullptr : &it->second;
    };
    return d;
  }
};

// Bytes 0, 1, 2 and so on; the tests take the expected text from fmt_display instead of spelling
// it out.
protocol::Fingerprint fingerprint() {
  protocol::Fingerprint f;
  for (std::size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<std::uint8_t>(i);
  return f;
}

}  // namespace

// Reporting message 8 in room 7: the earlier ids there are 1 to 7 and the five latest are 3 to 7,
// oldest first; the id-3 message in room 8 must not be picked up.
TEST(Report, GathersTheFiveLatestEarlierMessagesOfTheRoom) {
  Channel c;
  for (int id = 1; id <= 9; ++id) c.rooms[7].push_back(msg(id, 7));
  c.rooms[8].push_back(msg(3, 8));
  auto got = report::gather_report_messages(c.data(), 8, 7);
  std::vector<std::int64_t> ids;
  for (auto* m : got) ids.push_back(m->id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 5, 6, 7}));
  // Message 1 has nothing before it, and room 99 holds no messages.
  EXPECT_TRUE(report::gather_report_messages(c.data(), 1, 7).empty());
  EXPECT_TRUE(report::gather_report_messages(c.data(), 5, 99).empty());
}

TEST(Report, MessageDocumentIsExact) {
  Channel c;
  Message first = msg(10, 7, "first");
  first.edited_at = 2000;
  protocol::Attachment a;
  a.id = std::string(64, 'a');
  first.attachments.push_back(a);
  c.rooms[7] = {first, msg(11, 7, "reported \"it\"")};

  // c.rooms[7][1] is message 11, so the earlier message 10 is the only companion; the note "  why
  // \n" must come out as "why".
  auto doc = report::message_report_document(c.data(), c.rooms[7][1], report::ReportReason::ChildAbuse, "  why \n",
                                             fingerprint());
  const std::string fp = fingerprint().fmt_display();
  // The reported message comes first, then the earlier one; an unset edited_at is null,
  // attachments are listed by id, and the quotes in the body are escaped.
  EXPECT_EQ(doc,
            R"({"certificates":[],"messages":[{"attachments":[],"author_id":"00000000-0000-0000-0000-000000000001",)"
            R"("body":"reported \"it\"","created_at":1011,"edited_at":null,"id":11,"proof":null,"room_id":7},)"
            R"({"attachments":[")" + std::string(64, 'a') +
                R"("],"author_id":"00000000-0000-0000-0000-000000000001","body":"first","created_at":1010,)"
                R"("edited_at":2000,"id":10,"proof":null,"room_id":7}],"note":"why","reason":"child_abuse",)"
                R"("server_fingerprint":")" + fp + R"("})");
}

// Message 4 is reported, so the array reads 4, 1, 2, 3: message 1 has no proof, message 2 has b's,
// and messages 3 and 4 share a's.
TEST(Report, ProofsAndCertificatesAreDeduplicated) {
  Channel c;
  c.rooms[1] = {msg(1, 1), msg(2, 1), msg(3, 1), msg(4, 1)};
  protocol::MessageProof signed_by_a;
  signed_by_a.device_key[0] = 0xA;
  signed_by_a.signed_at = 5;
  signed_by_a.signature = protocol::Bytes(64, 1);
  protocol::MessageProof signed_by_b = signed_by_a;
  signed_by_b.device_key[0] = 0xB;
  c.proofs[4] = signed_by_a;
  c.proofs[3] = signed_by_a;
  c.proofs[2] = signed_by_b;  // no certificate for b
  protocol::IdentityCert cert_a{"kid", protocol::Bytes{1, 2, 3}, protocol::Bytes(64, 9)};
  c.certs[signed_by_a.device_key] = cert_a;

  // A note of only spaces becomes the empty string.
  auto doc = nlohmann::json::parse(
      report::message_report_document(c.data(), c.rooms[1][3], report::ReportReason::Terms, "   ", fingerprint()));
  EXPECT_EQ(doc["note"], "");
  ASSERT_EQ(doc["messages"].size(), 4u);
  protocol::Bytes encoded;
  encoded.reserve(128);
  protocol::encode_value(signed_by_a, encoded);
  // A proof appears as the base64 of its encode_value bytes.
  EXPECT_EQ(doc["messages"][0]["proof"], protocol::base64_encode(encoded));
  EXPECT_TRUE(doc["messages"][2]["proof"].is_string());  // b's proof is there, its certificate is not
  EXPECT_TRUE(doc["messages"][1]["proof"].is_null());
  protocol::Bytes cert_bytes;
  cert_bytes.reserve(128);
  protocol::encode_value(cert_a, cert_bytes);
  // Two messages carry a's proof yet its certificate is listed once, and b, having none stored,
  // adds nothing.
  EXPECT_EQ(doc["certificates"], nlohmann::json::array({protocol::base64_encode(cert_bytes)}));
}

// An avatar report always has avatar_key, null when no key is given; a screen report has no
// avatar_key at all and drops the key passed in.
TEST(Report, MediaDocuments) {
  const std::string fp = fingerprint().fmt_display();
  EXPECT_EQ(report::media_report_document(report::ReportReason::Illegal, " x ", uuid(2), fingerprint(),
                                          report::MediaReportKind::Avatar, std::nullopt),
            R"({"avatar_key":null,"kind":"avatar","note":"x","reason":"illegal","server_fingerprint":")" + fp +
                R"(","user_id":"00000000-0000-0000-0000-000000000002"})");
  EXPECT_EQ(report::media_report_document(report::ReportReason::Threats, "", uuid(2), fingerprint(),
                                          report::MediaReportKind::Avatar, std::string("0123456789abcdef0123456789abcdef.png")),
            R"({"avatar_key":"0123456789abcdef0123456789abcdef.png","kind":"avatar","note":"","reason":"threats","server_fingerprint":")" +
                fp + R"(","user_id":"00000000-0000-0000-0000-000000000002"})");
  EXPECT_EQ(report::media_report_document(report::ReportReason::Terms, "", uuid(2), fingerprint(),
                                          report::MediaReportKind::Screen, std::string("ignored")),
            R"({"kind":"screen","note":"","reason":"terms","server_fingerprint":")" + fp +
                R"(","user_id":"00000000-0000-0000-0000-000000000002"})");
}

TEST(Report, NotesLoseUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string note, want;
  };
  const Case cases[] = {
      {"\u00a0\u2003 x y \u3000\n", "x y"},    // no-break, em and ideographic spaces
      {"\u200a\u2028\u0085", ""},            // only white space
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // not white space: kept
  };
  // Each note goes through a media document, and the parsed "note" field is compared with the
  // expected trim.
  for (const Case& c : cases) {
    auto doc = nlohmann::json::parse(report::media_report_document(
        report::ReportReason::Illegal, c.note, uuid(2), fingerprint(), report::MediaReportKind::Screen, std::nullopt));
    EXPECT_EQ(doc["note"], c.want) << c.note;
  }
}

// Only the exact status "sent" reads as true; "Sent" and any other status read as false, and an
// error reply becomes an error carrying the reply's "error" code.
TEST(Report, SendsToTheServiceAndReadsTheStatus) {
  pilsar::testing::FakeAccount fake;
  auto client = account::AccountClient::make(fake.base_url(), fake.base_url());
  ASSERT_TRUE(client);
  struct Case {
    pilsar::testing::Reply reply;
    std::optional<bool> sent;
  } cases[] = {
      {pilsar::testing::Reply::json(200, R"({"status":"sent"})"), true},
      {pilsar::testing::Reply::json(200, R"({"status":"Sent"})"), false},
      {pilsar::testing::Reply::json(200, R"({"status":"already"})"), false},
      {pilsar::testing::Reply::json(429, R"({"error":"rate_limited","message":"slow down"})"), std::nullopt},
  };
  for (auto& c : cases) {
    // Cleared per case so the size check below counts only this case's request.
    fake.clear_requests();
    fake.push_reply("POST", "/v1/reports", c.reply);
    auto r = report::send_report(*client, std::string_view("token-1"), R"({"a":1})");
    if (c.sent) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(*r, *c.sent);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "rate_limited");
    }
    auto reqs = fake.requests("POST", "/v1/reports");
    ASSERT_EQ(reqs.size(), 1u);
    // The document is posted unchanged, with the token as a Bearer authorization header.
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    ASSERT_NE(reqs[0].header("Authorization"), nullptr);
    EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer token-1");
  }
}
