/*
 * Declares the plain data records that server messages, client requests, the hello exchange and
 * media replies embed, each listing its fields to PILSAR_RECORD. Records nest: Welcome gathers
 * lists of Room, Member and VoiceState; Report wraps a Message with its ReportEntry list; Share
 * embeds a ShareSpec; and DirectPeer wraps a DirectOffer. Timestamps are signed 64-bit counts
 * whose unit, milliseconds or seconds, is noted per field. The four encode_ functions at the end
 * hand a single record to encode_value.
 */
#pragma once
// Channel records carried by server messages, client requests, the hello
// exchange and file-transfer replies. Fields are in wire order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pilsar/protocol/encoding.hpp"
#include "pilsar/protocol/enums.hpp"
#include "pilsar/protocol/helpers.hpp"

namespace pilsar::protocol {

struct Member {
  Uuid user_id;
  std::string username;
  std::string display_name;
  Role role = Role::Member;
  bool online = false;
  std::optional<std::string> avatar;
  PILSAR_RECORD(Member, user_id, username, display_name, role, online, avatar)
};

struct Room {
  std::int64_t id = 0;
  RoomKind kind = RoomKind::Text;
  std::string name;
  std::int32_t position = 0;
  PILSAR_RECORD(Room, id, kind, name, position)
};

struct Attachment {
  std::string id;
  ImageKind kind = ImageKind::Jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size = 0;
  PILSAR_RECORD(Attachment, id, kind, width, height, size)
};

struct Message {
  std::int64_t id = 0;
  std::int64_t room_id = 0;
  Uuid author_id;
  std::string body;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::optional<std::int64_t> edited_at;
  std::vector<Attachment> attachments;
  PILSAR_RECORD(Message, id, room_id, author_id, body, created_at, edited_at, attachments)
};

struct VoiceState {
  Uuid user_id;
  std::optional<std::int64_t> room_id;
  std::uint32_t ssrc = 0;
  bool muted = false;
  bool deafened = false;
  PILSAR_RECORD(VoiceState, user_id, room_id, ssrc, muted, deafened)
};

// max_upload_bytes is a uint64, the same width as Attachment::size and the size of an Upload
// request.
struct Welcome {
  std::string server_name;
  Member you;
  std::uint32_t your_ssrc = 0;
  JoinPolicy join_policy = JoinPolicy::Open;
  std::vector<Room> rooms;
  std::vector<Member> members;
  std::vector<VoiceState> voice;
  Permissions your_permissions;
  std::uint64_t max_upload_bytes = 0;
  PILSAR_RECORD(Welcome, server_name, you, your_ssrc, join_policy, rooms, members, voice, your_permissions,
                max_upload_bytes)
};

// uses_left and expires_at are each optional and are encoded independently.
struct Invite {
  std::string code;
  Uuid created_by;
  std::optional<std::uint32_t> uses_left;
  std::optional<std::int64_t> expires_at;  // Unix seconds
  PILSAR_RECORD(Invite, code, created_by, uses_left, expires_at)
};

struct Ban {
  Uuid user_id;
  std::string username;
  std::string display_name;
  std::int64_t created_at = 0;  // Unix seconds
  PILSAR_RECORD(Ban, user_id, username, display_name, created_at)
};

struct RoomHead {
  std::int64_t room_id = 0;
  std::int64_t message_id = 0;
  PILSAR_RECORD(RoomHead, room_id, message_id)
};

struct ShareSpec {
  ShareMode mode = ShareMode::Game;
  VideoCodec codec = VideoCodec::H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t fps = 0;
  bool audio = false;
  PILSAR_RECORD(ShareSpec, mode, codec, width, height, fps, audio)
};

struct Share {
  std::uint32_t share_id = 0;
  Uuid user_id;
  std::int64_t room_id = 0;
  ShareSpec spec;
  PILSAR_RECORD(Share, share_id, user_id, room_id, spec)
};

struct ReportEntry {
  ChannelReportReason reason = ChannelReportReason::Spam;
  std::string note;
  std::int64_t created_at = 0;
  PILSAR_RECORD(ReportEntry, reason, note, created_at)
};

struct Report {
  Message message;
  bool still_there = false;
  std::vector<ReportEntry> entries;
  PILSAR_RECORD(Report, message, still_there, entries)
};

// The account service's certificate of a device key; `claims` holds an
// encoded IdentityClaims.
struct IdentityCert {
  std::string key_id;
  Bytes claims;
  Bytes signature;
  PILSAR_RECORD(IdentityCert, key_id, claims, signature)
};

// device_key is a fixed 32-byte array, whereas signature is variable-length Bytes. signed_at is in
// milliseconds, unlike the second-based times in Invite and Ban.
struct MessageProof {
  std::array<std::uint8_t, 32> device_key{};
  std::int64_t signed_at = 0;  // Unix milliseconds, UTC
  Bytes signature;
  PILSAR_RECORD(MessageProof, device_key, signed_at, signature)
};

// The fingerprint is encoded as its 32 raw bytes through Codec<Fingerprint> in helpers.hpp, and
// token is a fixed 16 bytes, so only addrs varies in length.
struct DirectOffer {
  std::vector<SocketAddr> addrs;
  Fingerprint fingerprint;
  std::array<std::uint8_t, 16> token{};
  PILSAR_RECORD(DirectOffer, addrs, fingerprint, token)
};

struct DirectPeer {
  SocketAddr observed;
  DirectOffer offer;
  PILSAR_RECORD(DirectPeer, observed, offer)
};

// These append after whatever out already holds. encode_frame depends on that to keep its 4
// reserved header bytes at the front.
inline void encode_identity_cert(const IdentityCert& v, Bytes& out) { encode_value(v, out); }
inline void encode_message_proof(const MessageProof& v, Bytes& out) { encode_value(v, out); }
inline void encode_direct_offer(const DirectOffer& v, Bytes& out) { encode_value(v, out); }
inline void encode_share_spec(const ShareSpec& v, Bytes& out) { encode_value(v, out); }

}  // namespace pilsar::protocol
