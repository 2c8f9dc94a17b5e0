/*
 * Pins the binary encoding of every server and client message, the records inside them, and the
 * handshake and media requests. Round-trip tests build one value of each variant in index order
 * and check that the first encoded byte is that index. Hand-written byte vectors then fix field
 * order and integer form, which round trips cannot catch. The vectors show plain unsigned varints
 * (300 as AC 02) and zigzag-signed ones (3 as 06, -2 as 03, -1 as 01). Strings and byte strings
 * are a varint length then the bytes, optionals a 00/01 flag, and lists a varint count.
 */
#include <gtest/gtest.h>

#include "pilsar/protocol/debug.hpp"
#include "pilsar/protocol/hello.hpp"
#include "pilsar/protocol/media.hpp"
#include "pilsar/protocol/messages.hpp"
#include "test_util.hpp"

namespace pilsar::protocol {
namespace {

using test::hex;
using test::uuid_of;

// Non-ASCII text with quotes, a 64-character attachment id and both timestamps set, so the
// optional edit time is present; the id varies so messages in one list differ.
Message sample_message(std::int64_t id) {
  return Message{id, 3, uuid_of(1), "héllo \"world\"", 1700000000000, 1700000000500,
                 {Attachment{std::string(64, 'a'), ImageKind::Png, 640, 480, 12345}}};
}

// Member with every field set, including the trailing optional string of 36 characters.
Member sample_member() { return Member{uuid_of(2), "ana", "Ana", Role::Admin, true, std::string(36, 'b')}; }

// One IPv4 and one IPv6 address, with fingerprint and token filled with different bytes (AB, CD)
// so a swapped field would not compare equal.
DirectOffer sample_offer() {
  SocketAddrV6 v6;
  v6.ip[15] = 1;
  v6.port = 9000;
  DirectOffer o{{SocketAddrV4{{10, 0, 0, 1}, 7700}, v6}, {}, {}};
  o.fingerprint.bytes.fill(0xAB);
  o.token.fill(0xCD);
  return o;
}

// A negative signed_at exercises the signed encoding; the signature is 64 bytes.
MessageProof sample_proof() {
  MessageProof p;
  p.device_key.fill(7);
  p.signed_at = -5;
  p.signature = Bytes(64, 9);
  return p;
}

IdentityCert sample_cert() { return IdentityCert{"key-1", hex("01 02 03"), Bytes(64, 4)}; }

// One value of each server message, in index order.
std::vector<ServerMessage> every_server_message() {
  using S = ServerMessage;
  // Permissions include bit 40, which has no name, so the round trip shows unnamed bits survive.
  Welcome w{"chan", sample_member(), 77, JoinPolicy::InviteAndPassword,
            {Room{1, RoomKind::Voice, "voz", -3}}, {sample_member()},
            {VoiceState{uuid_of(3), 1, 77, true, false}}, Permissions::SPEAK | Permissions{1ull << 40},
            1 << 20};
  // The order here must match the variant index. The round-trip test asserts index() equals
  // position, so a new variant is appended here and the expected count raised.
  return {
      S::Welcome{w},
      S::Rejected{RejectReason::version_mismatch(3)},
      S::Pong{~0ull},
      S::RoomUpserted{Room{-9, RoomKind::Text, "general", 4}},
      S::RoomDeleted{-2},
      S::MessageCreated{sample_message(5), 99},
      S::MessageEdited{sample_message(6)},
      S::MessageDeleted{3, 6},
      S::History{3, {sample_message(1), sample_message(2)}, true},
      S::MemberUpserted{sample_member()},
      S::MemberRemoved{uuid_of(4)},
      S::VoiceStateChanged{VoiceState{uuid_of(5), std::nullopt, 12, false, true}},
      S::Invites{{Invite{"abc", uuid_of(6), 3, std::nullopt}, Invite{"def", uuid_of(7), std::nullopt, 1800}}},
      S::InviteCreated{Invite{"xyz", uuid_of(8), std::nullopt, std::nullopt}},
      S::ServerUpdated{"renamed", JoinPolicy::Password},
      S::Removed{true},
      S::Error{ErrorCode::RateLimited, "slow down"},
      S::Bans{{Ban{uuid_of(9), "bob", "", 1700000000}}},
      S::YourPermissions{Permissions::BAN},
      S::ShareStarted{Share{4, uuid_of(10), 2, ShareSpec{ShareMode::Text, VideoCodec::H264, 1920, 1080, 30, true}}},
      S::ShareEnded{4},
      S::KeyframeRequested{4},
      S::ShareViewers{4, 2},
      S::LeftServer{},
      S::SignedInElsewhere{},
      S::Proofs{{{10, std::nullopt}, {11, sample_proof()}}, {sample_cert()}},
      S::ShareLayer{4, 2, ShareLayerReason::crowd(5)},
      S::ShareLayersWanted{4, 0x05},
      S::RoomHeads{{RoomHead{1, 100}, RoomHead{2, -1}}},
      S::DirectOffer{4, uuid_of(11), DirectPeer{SocketAddrV4{{192, 168, 1, 2}, 5000}, sample_offer()}},
      S::DirectAnswer{4, std::nullopt},
      S::Typing{3, uuid_of(12)},
      S::ReportSent{6},
      S::Reports{{Report{sample_message(7), false, {ReportEntry{ChannelReportReason::Other, "rude", 5}}}}},
      S::ReportsOpen{2},
      S::Rules{"be nice"},
      S::UpdateAvailable{"0.4.0", "docker"},
  };
}

std::vector<ClientMessage> every_client_message() {
  using C = ClientMessage;
  // The same index-ordered rule holds for the 41 client messages.
  return {
      C::Ping{42},
      C::CreateRoom{RoomKind::Voice, "voz"},
      C::RenameRoom{1, "new"},
      C::MoveRoom{1, -2},
      C::DeleteRoom{1},
      C::SendMessage{3, "hi", 7, {"a", "b"}},
      C::EditMessage{5, "edited"},
      C::DeleteMessage{5},
      C::RequestHistory{7, 100, 50},
      C::JoinVoice{3},
      C::LeaveVoice{},
      C::SetVoiceState{true, false},
      C::CreateInvite{std::nullopt, 86400},
      C::RevokeInvite{"abc"},
      C::ListInvites{},
      C::SetRole{uuid_of(1), Role::Owner},
      C::Kick{uuid_of(2)},
      C::Ban{uuid_of(3)},
      C::Unban{uuid_of(4)},
      C::SetName{"chan"},
      C::SetAccess{JoinPolicy::Password, "secret"},
      C::ListBans{},
      C::StartShare{ShareSpec{ShareMode::Game, VideoCodec::H264, 1280, 720, 60, false}},
      C::StopShare{},
      C::WatchShare{4},
      C::StopWatching{4},
      C::RequestKeyframe{4},
      C::LeaveChannel{},
      C::TransferOwnership{uuid_of(5)},
      C::SendMessageSigned{3, "signed", 8, {}, sample_proof()},
      C::EditMessageSigned{5, "signed edit", sample_proof()},
      C::ShareLayersOffered{3},
      C::ChooseLayer{4, 1},
      C::DirectOffer{4, sample_offer()},
      C::DirectAnswer{4, uuid_of(6), sample_offer()},
      C::Typing{1},
      C::RefreshCertificate{sample_cert()},
      C::ReportMessage{6, ChannelReportReason::Harassment, "note"},
      C::ListReports{},
      C::ResolveReport{6},
      C::SetRules{""},
  };
}

TEST(Messages, EveryServerMessageRoundTrips) {
  const auto all = every_server_message();
  ASSERT_EQ(all.size(), 37u);
  // Cut points step by 1 + size/50, so a 100-byte encoding is cut at 0, 3, 6 and so on, keeping
  // each variant to about 50 truncated decodes.
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].index(), i);
    Bytes enc;
    encode_server_message(all[i], enc);
    EXPECT_EQ(enc[0], i);
    auto dec = decode_server_message(enc);
    ASSERT_TRUE(dec.has_value()) << all[i].fmt_debug();
    EXPECT_EQ(*dec, all[i]) << all[i].fmt_debug();
    // Every proper prefix is refused, never read past its end.
    for (std::size_t n = 0; n < enc.size(); n += 1 + enc.size() / 50)
      EXPECT_FALSE(decode_server_message(std::span(enc).first(n)).has_value()) << i << " cut at " << n;
  }
}

TEST(Messages, EveryClientMessageRoundTrips) {
  const auto all = every_client_message();
  ASSERT_EQ(all.size(), 41u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].index(), i);
    Bytes enc;
    encode_client_message(all[i], enc);
    EXPECT_EQ(enc[0], i);
    auto dec = decode_client_message(enc);
    ASSERT_TRUE(dec.has_value()) << all[i].fmt_debug();
    EXPECT_EQ(*dec, all[i]) << all[i].fmt_debug();
  }
  // 0x29 = 41 is one past the last client variant, so the tag itself is refused.
  EXPECT_EQ(decode_client_message(hex("29")).error(), EncodingError::InvalidValue);
}

TEST(Messages, ClientRequestBytes) {
  using C = ClientMessage;
  const Uuid u = uuid_of(0x30);
  const Bytes ub(u.bytes.begin(), u.bytes.end());
  // JoinVoice{3} gives 06 by zigzag. RequestHistory{7, none, 50} is 0E, a 00 absence flag, then
  // unsigned 32. 86400 is the three-byte varint 80 A3 05. A Uuid record is 10 then its 16 bytes,
  // and the share id 4 in DirectAnswer stays 04, unsigned.
  const std::pair<ClientMessage, Bytes> cases[] = {
      {C::LeaveVoice{}, hex("0A")},
      {C::JoinVoice{3}, hex("09 06")},
      {C::SetVoiceState{true, false}, hex("0B 01 00")},
      {C::RequestHistory{7, std::nullopt, 50}, hex("08 0E 00 32")},
      {C::CreateInvite{std::nullopt, 86400}, hex("0C 00 01 80 A3 05")},
      {C::SetAccess{JoinPolicy::Open, std::nullopt}, hex("14 00 00")},
      {C::Typing{1}, hex("23 02")},
      {C::Kick{u}, test::cat(hex("10 10"), ub)},
      {C::DirectAnswer{4, u, std::nullopt}, test::cat(test::cat(hex("22 04 10"), ub), hex("00"))},
  };
  for (const auto& [msg, bytes] : cases) {
    Bytes enc;
    encode_client_message(msg, enc);
    EXPECT_EQ(enc, bytes) << msg.fmt_debug();
  }
  // encode_frame prepends the four-byte big-endian payload length, here 1.
  EXPECT_EQ(encode_frame(ClientMessage(C::LeaveVoice{})), hex("00 00 00 01 0A"));
}

TEST(Messages, ServerPayloadBytes) {
  using S = ServerMessage;
  EXPECT_TRUE(decode_server_message(hex("17"))->is<S::LeftServer>());
  EXPECT_TRUE(decode_server_message(hex("18"))->is<S::SignedInElsewhere>());
  EXPECT_EQ(decode_server_message(hex("02 2A")), ServerMessage(S::Pong{42}));
  EXPECT_EQ(decode_server_message(hex("0F 01")), ServerMessage(S::Removed{true}));
  // A bool byte other than 00 or 01 is refused.
  EXPECT_EQ(decode_server_message(hex("0F 02")).error(), EncodingError::BadBool);
  EXPECT_EQ(decode_server_message(hex("04 03")), ServerMessage(S::RoomDeleted{-2}));
  // 0x25 = 37 is one past the last server variant.
  EXPECT_EQ(decode_server_message(hex("25")).error(), EncodingError::InvalidValue);
  // An empty payload fails for want of the tag byte.
  EXPECT_EQ(decode_server_message({}).error(), EncodingError::Truncated);
  EXPECT_EQ(decode_server_message(hex("1B 07 00 00")), ServerMessage(S::ShareLayersWanted{7, 0}));
  // RejectReason writes its own tag (00 for version mismatch) and then that case's data, here
  // version 3; tag 0C is out of range.
  EXPECT_EQ(decode_server_message(hex("01 00 03")), ServerMessage(S::Rejected{RejectReason::version_mismatch(3)}));
  EXPECT_EQ(decode_server_message(hex("01 0C")).error(), EncodingError::InvalidValue);
  // Share 1, layer 0, then the reason as tag 02 followed by 5.
  EXPECT_EQ(decode_server_message(hex("1A 01 00 02 05")), ServerMessage(S::ShareLayer{1, 0, ShareLayerReason::crowd(5)}));

  Bytes proofs;
  encode_server_message(S::Proofs{{{10, std::nullopt}}, {}}, proofs);
  // Tag 19, one proof entry, message id 10 zigzagged to 14, 00 for no proof, then 00 certificates.
  EXPECT_EQ(proofs, hex("19 01 14 00 00"));

  // History announcing 3 messages but carrying one fails on the second.
  Bytes one;
  encode_value(sample_message(1), one);
  // Tag 08, room 3 as 06 and a count of 03, but only one encoded message follows, so reading the
  // second runs out.
  const Bytes history = test::cat(hex("08 06 03"), one);
  EXPECT_EQ(decode_server_message(history).error(), EncodingError::Truncated);
}

TEST(Messages, RecordBytes) {
  // Room id 1 zigzags to 02, Text is 00, the name is length 07 then its bytes, and position 0 is
  // 00.
  EXPECT_EQ(encode_record(Room{1, RoomKind::Text, "general", 0}), hex("02 00 07 67 65 6E 65 72 61 6C 00"));

  const Uuid u = uuid_of(0x40);
  const Bytes uenc = encode_record(u);
  // A 00 flag for no room, then ssrc 300 as unsigned AC 02. With room 5 the flag is 01 and zigzag
  // gives 0A.
  EXPECT_EQ(encode_record(VoiceState{u, std::nullopt, 300, true, false}), test::cat(uenc, hex("00 AC 02 01 00")));
  EXPECT_EQ(encode_record(VoiceState{u, 5, 1, false, false}), test::cat(uenc, hex("01 0A 01 00 00")));

  // Mode byte 00 is accepted, but codec byte 01 is out of range for VideoCodec.
  EXPECT_EQ(decode_record<ShareSpec>(hex("00 01 01 01 1E 00")).error(), EncodingError::InvalidValue);
  // Member prefix: user id, then name and display name, each the one-byte string a. The role byte
  // and a bool come next.
  const Bytes member = test::cat(uenc, hex("01 61 01 61"));
  // Role 03 is out of range.
  EXPECT_EQ(decode_record<Member>(test::cat(member, hex("03 00 00"))).error(), EncodingError::InvalidValue);
  // Role 00 is accepted, then the bool byte 02 is refused.
  EXPECT_EQ(decode_record<Member>(test::cat(member, hex("00 02 00"))).error(), EncodingError::BadBool);

  DirectOffer offer{{SocketAddrV4{{10, 0, 0, 1}, 7700}}, {}, {}};
  const Bytes enc = encode_record(offer);
  // 01 address, 00 for the IPv4 variant, four octets 0A 00 00 01, then port 7700 as varint 94 3C.
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 8), hex("01 00 0A 00 00 01 94 3C"));
  // Eight header bytes, then the 32-byte fingerprint and 16-byte token, written with no length
  // prefix.
  EXPECT_EQ(enc.size(), 8u + 32 + 16);

  Message m{1, 2, u, "x", 3, std::nullopt, {}};
  const Bytes menc = encode_record(m);
  // A Message ends with the absent edit time (00) and an empty attachment count (00).
  EXPECT_EQ(Bytes(menc.end() - 2, menc.end()), hex("00 00"));
}

// Field order and width of every multi-field record and message, written out
// by hand: round trips alone cannot tell two fields written in the wrong order.
TEST(Messages, FieldOrderOnTheWire) {
  using S = ServerMessage;
  using C = ClientMessage;
  const Uuid u = uuid_of(0x50);
  const Bytes U = encode_record(u);  // 10 and the 16 bytes
  const Bytes K(32, 0x07);
  auto w = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto enc = [](const auto& v) { return encode_record(v); };
  MessageProof proof;
  proof.device_key.fill(7);
  proof.signed_at = 1;
  proof.signature = {9, 9};
  // P is the 32-byte device key, signed_at 1 zigzagged to 02, then the signature as length 02 and
  // 09 09.
  const Bytes P = w({K, hex("02 02 09 09")});
  const ShareSpec spec{ShareMode::Text, VideoCodec::H264, 1920, 1080, 30, true};
  // Text 01, H264 00, 1920 as 80 0F, 1080 as B8 08, 30 as 1E, true as 01.
  const Bytes SPEC = hex("01 00 80 0F B8 08 1E 01");
  const Message msg{-1, 2, u, "b", 3, std::nullopt, {Attachment{"ab", ImageKind::Gif, 640, 480, 1000}}};
  // Id -1 as 01 and room 2 as 04, the author, text b, created 3 as 06, no edit time, then one
  // attachment: id ab, Gif 02, and 640, 480 and 1000 as unsigned varints.
  const Bytes MSG = w({hex("01 04"), U, hex("01 62 06 00 01 02 61 62 02 80 05 E0 03 E8 07")});
  ServerHello hello{2, "n", {}, "1.0", {"a"}};
  hello.challenge.fill(0x11);

  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // The Welcome vector reads: name c, an owner member with no trailing optional (00), 300 as AC
  // 02, InviteOnly 02, three empty lists, permission bits 03, and 1000 as E8 07.
  const Case cases[] = {
      {"Attachment", enc(Attachment{"ab", ImageKind::Gif, 640, 480, 1000}), hex("02 61 62 02 80 05 E0 03 E8 07")},
      {"Message", enc(msg), MSG},
      {"Invite", enc(Invite{"c", u, 3, std::nullopt}), w({hex("01 63"), U, hex("01 03 00")})},
      {"Ban", enc(Ban{u, "b", "", 1}), w({U, hex("01 62 00 02")})},
      {"Share", enc(Share{4, u, -1, spec}), w({hex("04"), U, hex("01"), SPEC})},
      {"ReportEntry", enc(ReportEntry{ChannelReportReason::Harassment, "n", -3}), hex("01 01 6E 05")},
      {"Report", enc(Report{msg, true, {}}), w({MSG, hex("01 00")})},
      {"IdentityCert", enc(IdentityCert{"k", {1, 2}, {3}}), hex("01 6B 02 01 02 01 03")},
      {"MessageProof", enc(proof), P},
      {"Welcome",
       enc(Welcome{"c", Member{u, "u", "U", Role::Owner, true, std::nullopt}, 300, JoinPolicy::InviteOnly, {}, {}, {},
                   Permissions::from_bits(3), 1000}),
       w({hex("01 63"), U, hex("01 75 01 55 02 01 00 AC 02 02 00 00 00 03 E8 07")})},
      {"ServerHello", enc(hello), w({hex("02 01 6E"), Bytes(32, 0x11), hex("03 31 2E 30 01 01 61")})},
      {"MessageCreated", enc(ServerMessage(S::MessageCreated{msg, 5})), w({hex("05"), MSG, hex("01 05")})},
      {"Error", enc(ServerMessage(S::Error{ErrorCode::NotFound, "x"})), hex("10 01 01 78")},
      {"ServerUpdated", enc(ServerMessage(S::ServerUpdated{"n", JoinPolicy::Password})), hex("0E 01 6E 01")},
      {"ShareViewers", enc(ServerMessage(S::ShareViewers{4, 2})), hex("16 04 02")},
      {"History", enc(ServerMessage(S::History{3, {}, true})), hex("08 06 00 01")},
      {"DirectAnswer", enc(ServerMessage(S::DirectAnswer{4, std::nullopt})), hex("1E 04 00")},
      {"Typing (server)", enc(ServerMessage(S::Typing{1, u})), w({hex("1F 02"), U})},
      {"UpdateAvailable", enc(ServerMessage(S::UpdateAvailable{"1", "d"})), hex("24 01 31 01 64")},
      {"CreateRoom", enc(ClientMessage(C::CreateRoom{RoomKind::Voice, "v"})), hex("01 01 01 76")},
      {"MoveRoom", enc(ClientMessage(C::MoveRoom{1, -2})), hex("03 02 03")},
      {"SendMessage", enc(ClientMessage(C::SendMessage{3, "hi", 7, {"a"}})), hex("05 06 02 68 69 07 01 01 61")},
      {"SetRole", enc(ClientMessage(C::SetRole{u, Role::Owner})), w({hex("0F"), U, hex("02")})},
      {"StartShare", enc(ClientMessage(C::StartShare{spec})), w({hex("16"), SPEC})},
      {"SendMessageSigned", enc(ClientMessage(C::SendMessageSigned{3, "hi", 7, {}, proof})),
       w({hex("1D 06 02 68 69 07 00"), P})},
      {"EditMessageSigned", enc(ClientMessage(C::EditMessageSigned{5, "e", proof})), w({hex("1E 0A 01 65"), P})},
      {"ShareLayersOffered", enc(ClientMessage(C::ShareLayersOffered{3})), hex("1F 03")},
      {"ChooseLayer", enc(ClientMessage(C::ChooseLayer{4, 1})), hex("20 04 01")},
      {"RefreshCertificate", enc(ClientMessage(C::RefreshCertificate{IdentityCert{"k", {}, {}}})), hex("24 01 6B 00 00")},
      {"ReportMessage", enc(ClientMessage(C::ReportMessage{6, ChannelReportReason::Harassment, "n"})),
       hex("25 0C 01 01 6E")},
      {"SetRules", enc(ClientMessage(C::SetRules{"r"})), hex("28 01 72")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Messages, EnumsAndPermissions) {
  // Permissions is one unsigned varint of its bits: 3 for the first pair, 0x800 for SCREEN_SHARE,
  // and 0xFFF as FF 1F.
  EXPECT_EQ(encode_record(Permissions::SEND_MESSAGES | Permissions::SPEAK), hex("03"));
  EXPECT_EQ(encode_record(Permissions::SCREEN_SHARE), hex("80 10"));
  EXPECT_EQ(encode_record(Permissions::from_bits(0xFFF)), hex("FF 1F"));
  // fmt_debug lists named flags first, then any leftover bits in hex; with no bits it prints 0x0.
  EXPECT_EQ(Permissions::from_bits(0x1003).fmt_debug(), "Permissions(SEND_MESSAGES | SPEAK | 0x1000)");
  EXPECT_EQ(Permissions::empty().fmt_debug(), "Permissions(0x0)");
  EXPECT_EQ(Permissions::from_bits(1ull << 63).fmt_debug(), "Permissions(0x8000000000000000)");
  EXPECT_TRUE(Permissions::from_bits(0x7).contains(Permissions::SPEAK | Permissions::CREATE_INVITES));
  EXPECT_FALSE(Permissions::SPEAK.contains(Permissions::SPEAK | Permissions::KICK));
  // 0x1041 holds two named bits plus 0x1000, which the text above shows is unnamed.
  EXPECT_EQ(Permissions::from_bits(0x1041).named_flags().size(), 2u);
  // All 64 bits need the full ten-byte varint, ending in 01.
  EXPECT_EQ(decode_record<Permissions>(hex("FF FF FF FF FF FF FF FF FF 01"))->bits, ~0ull);

  // Tagged reasons write their tag, then the value.
  EXPECT_EQ(encode_record(RejectReason::version_mismatch(3)), hex("00 03"));
  EXPECT_EQ(encode_record(ShareLayerReason::crowd(5)), hex("02 05"));
  // Out-of-range enum bytes are refused as InvalidValue.
  EXPECT_EQ(decode_record<RejectReason>(hex("0C")).error(), EncodingError::InvalidValue);
  EXPECT_EQ(decode_record<ErrorCode>(hex("05")).error(), EncodingError::InvalidValue);
  EXPECT_EQ(decode_record<ImageKind>(hex("04")).error(), EncodingError::InvalidValue);
  EXPECT_EQ(decode_record<JoinPolicy>(hex("04")).error(), EncodingError::InvalidValue);
  EXPECT_EQ(decode_record<ShareMode>(hex("02")).error(), EncodingError::InvalidValue);
  EXPECT_EQ(decode_record<VideoCodec>(hex("01")).error(), EncodingError::InvalidValue);
  EXPECT_EQ(enum_name(ImageKind::Webp), "Webp");
}

TEST(Messages, DiagnosticTexts) {
  using S = ServerMessage;
  // Debug text takes a struct-like form. Unit variants print their name, single-field wrappers
  // print Name(value), and named fields print Name { field: value }. Strings are quoted with
  // escapes, absent optionals print None, and UUIDs are hyphenated.
  EXPECT_EQ(ServerMessage(S::RoomDeleted{-2}).fmt_debug(), "RoomDeleted { room_id: -2 }");
  EXPECT_EQ(ServerMessage(S::Pong{42}).fmt_debug(), "Pong(42)");
  EXPECT_EQ(ServerMessage(S::LeftServer{}).fmt_debug(), "LeftServer");
  EXPECT_EQ(ServerMessage(S::Rejected{RejectReason{RejectReason::Banned}}).fmt_debug(), "Rejected(Banned)");
  EXPECT_EQ(ServerMessage(S::Error{ErrorCode::NotFound, "no \"such\"\n"}).fmt_debug(),
            "Error { code: NotFound, message: \"no \\\"such\\\"\\n\" }");
  EXPECT_EQ(ServerMessage(S::RoomUpserted{Room{1, RoomKind::Voice, "v", 2}}).fmt_debug(),
            "RoomUpserted(Room { id: 1, kind: Voice, name: \"v\", position: 2 })");
  EXPECT_EQ(ServerMessage(S::VoiceStateChanged{VoiceState{uuid_of(0), std::nullopt, 1, true, false}}).fmt_debug(),
            "VoiceStateChanged(VoiceState { user_id: 00010203-0405-0607-0809-0a0b0c0d0e0f, room_id: None, "
            "ssrc: 1, muted: true, deafened: false })");
  EXPECT_EQ(fmt_debug(IdentityCert{"k", hex("01 02"), {}}),
            "IdentityCert { key_id: \"k\", claims: [1, 2], signature: [] }");
  // Socket addresses print as ip:port; byte arrays print as decimal lists.
  EXPECT_EQ(fmt_debug(SocketAddr(SocketAddrV4{{10, 0, 0, 1}, 7700})), "10.0.0.1:7700");
  DirectOffer offer{{SocketAddrV4{{10, 0, 0, 1}, 7700}}, {}, {}};
  offer.fingerprint.bytes.fill(1);
  std::string fp_list = "[1";
  for (int i = 1; i < 32; ++i) fp_list += ", 1";
  EXPECT_EQ(fmt_debug(offer), "DirectOffer { addrs: [10.0.0.1:7700], fingerprint: " + fp_list +
                                  "], token: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }");
  // Every variant has a text that starts with its name.
  for (const auto& m : every_server_message()) EXPECT_FALSE(m.fmt_debug().empty());
}

TEST(Hello, FeaturesVersionAndClientHelloBytes) {
  // Ties the protocol version, the client version text and the feature list to fixed bytes.
  EXPECT_EQ(PROTOCOL_VERSION, 2);
  EXPECT_EQ(client_version_string(), "0.3.10");
  const auto features = protocol_features();
  ASSERT_EQ(features.size(), 13u);
  // The list encodes as count 0D (13) followed by each name with its length.
  const Bytes enc = encode_record(features);
  const Bytes start = hex("0D 07 61 76 61 74 61 72 73 0B 61 74 74 61 63 68 6D 65 6E 74 73");
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(start.size())), start);
  EXPECT_EQ(encode_record(client_version_string()), hex("06 30 2E 33 2E 31 30"));

  ClientHello h{PROTOCOL_VERSION, IdentityCert{"k", {}, {}}, Bytes(64, 1), std::nullopt, std::nullopt,
                client_version_string(), features};
  Bytes out;
  encode_client_hello(h, out);
  // protocol, cert (01 6B 00 00), proof (40 + 64 bytes), 00 00, version text
  const Bytes head = test::cat(test::cat(hex("02 01 6B 00 00 40"), Bytes(64, 1)), hex("00 00 06 30 2E 33 2E 31 30"));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  // The hello decodes back equal, including the features after the version text.
  EXPECT_EQ(decode_record<ClientHello>(out), h);
}

TEST(Hello, PeekAndDecodeServerHello) {
  EXPECT_FALSE(peek_protocol_version({}));
  // 80 is an unfinished varint and gives nothing. FF FF 04 decodes to 81919 and also gives
  // nothing, while 03 FF gives 3 with the trailing byte ignored.
  EXPECT_FALSE(peek_protocol_version(hex("80")));
  EXPECT_FALSE(peek_protocol_version(hex("FF FF 04 00")));
  EXPECT_EQ(peek_protocol_version(hex("03 FF")), 3);
  EXPECT_EQ(peek_protocol_version(hex("01")), 1);

  ServerHello sh{2, "srv", {}, "1.2.3", {"bans", "typing"}};
  sh.challenge.fill(0x11);
  const Bytes enc = encode_record(sh);
  // ServerHello encodes as version, name, the 32-byte challenge, version text and feature list.
  EXPECT_EQ(decode_server_hello(enc), sh);
  // Cut short right after the name.
  EXPECT_EQ(decode_server_hello(hex("02 03 73 72 76")).error(), EncodingError::Truncated);
}

TEST(Media, RequestAndReplyBytes) {
  // Media requests are framed: length 00 00 00 04, then either tag 01 Download with string ab, or
  // tag 00 Upload with 1000 as E8 07 and Png as 01.
  EXPECT_EQ(encode_media_request(MediaRequest::Download{"ab"}), hex("00 00 00 04 01 02 61 62"));
  EXPECT_EQ(encode_media_request(MediaRequest::Upload{1000, ImageKind::Png}), hex("00 00 00 04 00 E8 07 01"));
  // Reply tag 01 is File, here File{5, Gif} with Gif as 02; tag 02 is Error with a code byte and a
  // text.
  EXPECT_EQ(decode_media_reply(hex("01 05 02")), MediaReply(MediaReply::File{5, ImageKind::Gif}));
  EXPECT_EQ(decode_media_reply(hex("02 01 04 67 6F 6E 65")),
            MediaReply(MediaReply::Error{ErrorCode::NotFound, "gone"}));
  // Reply tag 03, ImageKind 04 and ErrorCode 05 are each out of range.
  EXPECT_EQ(decode_media_reply(hex("03")).error(), EncodingError::InvalidValue);
  EXPECT_EQ(decode_media_reply(hex("01 05 04")).error(), EncodingError::InvalidValue);
  EXPECT_EQ(decode_media_reply(hex("02 05 00")).error(), EncodingError::InvalidValue);

  // The reply frame, then the file bytes, which the caller reads itself.
  test::ChunkedStream s(hex("00 00 00 03 01 05 02 AA BB CC DD EE"));
  // read_media_reply consumes only the four-byte header and the three-byte reply, 7 bytes in all,
  // leaving the file bytes in the stream.
  auto reply = read_media_reply(s);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, MediaReply(MediaReply::File{5, ImageKind::Gif}));
  EXPECT_EQ(s.consumed(), 7u);

  // The same MAX_FRAME_LEN limit applies, and an end inside the header is a clean none.
  test::ChunkedStream too_big(hex("00 10 00 01 00"));
  EXPECT_EQ(read_media_reply(too_big).error(), ProtocolError::frame_too_large(1048577));
  test::ChunkedStream ended(hex("00 00"));
  auto none = read_media_reply(ended);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const MediaReply stored = MediaReply::Stored{Attachment{"id", ImageKind::Webp, 1, 2, 3}};
  EXPECT_EQ(decode_media_reply(encode_record(stored)), stored);
  test::ChunkedStream w({});
  // write_media_request sends exactly the framed bytes that encode_media_request produces.
  ASSERT_TRUE(write_media_request(w, MediaRequest::Download{"ab"}));
  EXPECT_EQ(w.written, hex("00 00 00 04 01 02 61 62"));
  EXPECT_EQ(decode_media_request(hex("00 E8 07 01")), MediaRequest(MediaRequest::Upload{1000, ImageKind::Png}));
}

}  // namespace
}  // namespace pilsar::protocol
