/*
 * Defines the control-stream vocabulary as two variants: ServerMessage with 37 cases and
 * ClientMessage with 41. Each case is a small struct in server_message or client_message that
 * either wraps one value (PILSAR_TUPLE) or lists named fields (PILSAR_RECORD). A case's position
 * in its PILSAR_VARIANT list is its variant index, which is the byte that leads its encoding, and
 * the static_asserts pin both counts. A client sends with write_client_message (encode, frame,
 * write) and receives with read_server_message (read one frame, decode it); the functions for the
 * other direction serve servers and tests.
 */
#pragma once
// The control-stream messages: the server's 37 messages and the client's 41
// requests. Each is its variant's index followed by the variant's fields.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pilsar/protocol/encoding.hpp"
#include "pilsar/protocol/enums.hpp"
#include "pilsar/protocol/error.hpp"
#include "pilsar/protocol/frame.hpp"
#include "pilsar/protocol/records.hpp"

namespace pilsar::protocol {


namespace server_message {
// The member is spelled ::pilsar::protocol::Welcome because inside this struct the bare name
// Welcome means the wrapper itself. The client DirectOffer and DirectAnswer cases qualify the
// record DirectOffer for the same reason.
struct Welcome {
  ::pilsar::protocol::Welcome value;
  PILSAR_TUPLE(Welcome, value)
};
struct Rejected {
  RejectReason value;
  PILSAR_TUPLE(Rejected, value)
};
struct Pong {
  std::uint64_t value = 0;
  PILSAR_TUPLE(Pong, value)
};
struct RoomUpserted {
  Room value;
  PILSAR_TUPLE(RoomUpserted, value)
};
struct RoomDeleted {
  std::int64_t room_id = 0;
  PILSAR_RECORD(RoomDeleted, room_id)
};
// nonce is optional here, although SendMessage and SendMessageSigned always carry a uint64 nonce.
struct MessageCreated {
  Message message;
  std::optional<std::uint64_t> nonce;
  PILSAR_RECORD(MessageCreated, message, nonce)
};
struct MessageEdited {
  Message value;
  PILSAR_TUPLE(MessageEdited, value)
};
struct MessageDeleted {
  std::int64_t room_id = 0;
  std::int64_t message_id = 0;
  PILSAR_RECORD(MessageDeleted, room_id, message_id)
};
struct History {
  std::int64_t room_id = 0;
  std::vector<Message> messages;
  bool has_more = false;
  PILSAR_RECORD(History, room_id, messages, has_more)
};
struct MemberUpserted {
  Member value;
  PILSAR_TUPLE(MemberUpserted, value)
};
struct MemberRemoved {
  Uuid user_id;
  PILSAR_RECORD(MemberRemoved, user_id)
};
struct VoiceStateChanged {
  VoiceState value;
  PILSAR_TUPLE(VoiceStateChanged, value)
};
struct Invites {
  std::vector<Invite> value;
  PILSAR_TUPLE(Invites, value)
};
struct InviteCreated {
  Invite value;
  PILSAR_TUPLE(InviteCreated, value)
};
struct ServerUpdated {
  std::string name;
  JoinPolicy join_policy = JoinPolicy::Open;
  PILSAR_RECORD(ServerUpdated, name, join_policy)
};
struct Removed {
  bool banned = false;
  PILSAR_RECORD(Removed, banned)
};
// Has the same fields and defaults as media_reply::Error, but it is a separate type, so neither
// converts into the other.
struct Error {
  ErrorCode code = ErrorCode::Forbidden;
  std::string message;
  PILSAR_RECORD(Error, code, message)
};
// Ban here resolves to the record in records.hpp, because server_message declares no Ban.
// client_message::Ban is a request holding only a user id, not this type.
struct Bans {
  std::vector<Ban> value;
  PILSAR_TUPLE(Bans, value)
};
struct YourPermissions {
  Permissions value;
  PILSAR_TUPLE(YourPermissions, value)
};
struct ShareStarted {
  Share value;
  PILSAR_TUPLE(ShareStarted, value)
};
struct ShareEnded {
  std::uint32_t share_id = 0;
  PILSAR_RECORD(ShareEnded, share_id)
};
struct KeyframeRequested {
  std::uint32_t share_id = 0;
  PILSAR_RECORD(KeyframeRequested, share_id)
};
struct ShareViewers {
  std::uint32_t share_id = 0;
  std::uint32_t viewers = 0;
  PILSAR_RECORD(ShareViewers, share_id, viewers)
};
// Has no fields, so its encoding is the index byte alone. SignedInElsewhere and the empty client
// requests encode the same way.
struct LeftServer {
  PILSAR_RECORD(LeftServer)
};
struct SignedInElsewhere {
  PILSAR_RECORD(SignedInElsewhere)
};
// The proofs and certs lists are independent vectors, each with its own length.
struct Proofs {
  // Per message id its proof, absent when the message is unsigned.
  std::vector<std::pair<std::int64_t, std::optional<MessageProof>>> proofs;
  std::vector<IdentityCert> certs;
  PILSAR_RECORD(Proofs, proofs, certs)
};
struct ShareLayer {
  std::uint32_t share_id = 0;
  std::uint8_t layer = 0;
  ShareLayerReason reason;
  PILSAR_RECORD(ShareLayer, share_id, layer, reason)
};
struct ShareLayersWanted {
  std::uint32_t share_id = 0;
  std::uint8_t mask = 0;
  PILSAR_RECORD(ShareLayersWanted, share_id, mask)
};
struct RoomHeads {
  std::vector<RoomHead> value;
  PILSAR_TUPLE(RoomHeads, value)
};
// Unlike the client case of the same name, this one adds the sender's id and a DirectPeer, which
// pairs an observed SocketAddr with the DirectOffer record.
struct DirectOffer {
  std::uint32_t share_id = 0;
  Uuid from;
  DirectPeer peer;
  PILSAR_RECORD(DirectOffer, share_id, from, peer)
};
// The client form names the recipient in `to` and carries a bare optional DirectOffer. This form
// has no recipient field and wraps the optional offer in a DirectPeer.
struct DirectAnswer {
  std::uint32_t share_id = 0;
  std::optional<DirectPeer> peer;
  PILSAR_RECORD(DirectAnswer, share_id, peer)
};
// Adds user_id to what the client's Typing request carries, which is only room_id.
struct Typing {
  std::int64_t room_id = 0;
  Uuid user_id;
  PILSAR_RECORD(Typing, room_id, user_id)
};
struct ReportSent {
  std::int64_t message_id = 0;
  PILSAR_RECORD(ReportSent, message_id)
};
struct Reports {
  std::vector<Report> value;
  PILSAR_TUPLE(Reports, value)
};
struct ReportsOpen {
  std::uint32_t count = 0;
  PILSAR_RECORD(ReportsOpen, count)
};
struct Rules {
  std::string text;
  PILSAR_RECORD(Rules, text)
};
struct UpdateAvailable {
  std::string version;
  std::string install;
  PILSAR_RECORD(UpdateAvailable, version, install)
};

}  // namespace server_message

// The aliases let callers write ServerMessage::Pong, while the structs live in server_message,
// where names such as Welcome, Error, DirectOffer and Typing do not collide with records or client
// requests.
struct ServerMessage {
  using Welcome = server_message::Welcome;
  using Rejected = server_message::Rejected;
  using Pong = server_message::Pong;
  using RoomUpserted = server_message::RoomUpserted;
  using RoomDeleted = server_message::RoomDeleted;
  using MessageCreated = server_message::MessageCreated;
  using MessageEdited = server_message::MessageEdited;
  using MessageDeleted = server_message::MessageDeleted;
  using History = server_message::History;
  using MemberUpserted = server_message::MemberUpserted;
  using MemberRemoved = server_message::MemberRemoved;
  using VoiceStateChanged = server_message::VoiceStateChanged;
  using Invites = server_message::Invites;
  using InviteCreated = server_message::InviteCreated;
  using ServerUpdated = server_message::ServerUpdated;
  using Removed = server_message::Removed;
  using Error = server_message::Error;
  using Bans = server_message::Bans;
  using YourPermissions = server_message::YourPermissions;
  using ShareStarted = server_message::ShareStarted;
  using ShareEnded = server_message::ShareEnded;
  using KeyframeRequested = server_message::KeyframeRequested;
  using ShareViewers = server_message::ShareViewers;
  using LeftServer = server_message::LeftServer;
  using SignedInElsewhere = server_message::SignedInElsewhere;
  using Proofs = server_message::Proofs;
  using ShareLayer = server_message::ShareLayer;
  using ShareLayersWanted = server_message::ShareLayersWanted;
  using RoomHeads = server_message::RoomHeads;
  using DirectOffer = server_message::DirectOffer;
  using DirectAnswer = server_message::DirectAnswer;
  using Typing = server_message::Typing;
  using ReportSent = server_message::ReportSent;
  using Reports = server_message::Reports;
  using ReportsOpen = server_message::ReportsOpen;
  using Rules = server_message::Rules;
  using UpdateAvailable = server_message::UpdateAvailable;

  // The list order is the wire index: Welcome is 0, Rejected 1, Pong 2, through UpdateAvailable at
  // 36. Inserting or reordering a case shifts the index of every later case, while appending one
  // at the end keeps the existing indexes.
  PILSAR_VARIANT(ServerMessage, Welcome, Rejected, Pong, RoomUpserted, RoomDeleted, MessageCreated,
                 MessageEdited, MessageDeleted, History, MemberUpserted, MemberRemoved, VoiceStateChanged,
                 Invites, InviteCreated, ServerUpdated, Removed, Error, Bans, YourPermissions, ShareStarted,
                 ShareEnded, KeyframeRequested, ShareViewers, LeftServer, SignedInElsewhere, Proofs,
                 ShareLayer, ShareLayersWanted, RoomHeads, DirectOffer, DirectAnswer, Typing, ReportSent,
                 Reports, ReportsOpen, Rules, UpdateAvailable)

  // The variant name and its fields, e.g. `RoomDeleted { room_id: -2 }`.
  std::string fmt_debug() const;
};
// Adding or removing a case makes this fail until the count here and in the file comment are
// changed to match.
static_assert(std::variant_size_v<ServerMessage::Variant> == 37);

namespace client_message {
struct Ping {
  std::uint64_t value = 0;
  PILSAR_RECORD(Ping, value)
};
struct CreateRoom {
  RoomKind kind = RoomKind::Text;
  std::string name;
  PILSAR_RECORD(CreateRoom, kind, name)
};
struct RenameRoom {
  std::int64_t room_id = 0;
  std::string name;
  PILSAR_RECORD(RenameRoom, room_id, name)
};
struct MoveRoom {
  std::int64_t room_id = 0;
  std::int32_t position = 0;
  PILSAR_RECORD(MoveRoom, room_id, position)
};
struct DeleteRoom {
  std::int64_t room_id = 0;
  PILSAR_RECORD(DeleteRoom, room_id)
};
struct SendMessage {
  std::int64_t room_id = 0;
  std::string body;
  std::uint64_t nonce = 0;
  std::vector<std::string> attachments;
  PILSAR_RECORD(SendMessage, room_id, body, nonce, attachments)
};
struct EditMessage {
  std::int64_t message_id = 0;
  std::string body;
  PILSAR_RECORD(EditMessage, message_id, body)
};
struct DeleteMessage {
  std::int64_t message_id = 0;
  PILSAR_RECORD(DeleteMessage, message_id)
};
// limit is 50 unless the caller sets it; before is optional and is encoded as its own field.
struct RequestHistory {
  std::int64_t room_id = 0;
  std::optional<std::int64_t> before;
  std::uint16_t limit = 50;
  PILSAR_RECORD(RequestHistory, room_id, before, limit)
};
struct JoinVoice {
  std::int64_t room_id = 0;
  PILSAR_RECORD(JoinVoice, room_id)
};
struct LeaveVoice {
  PILSAR_RECORD(LeaveVoice)
};
struct SetVoiceState {
  bool muted = false;
  bool deafened = false;
  PILSAR_RECORD(SetVoiceState, muted, deafened)
};
// Both limits are optional. expires_in is a relative number of seconds, whereas the Invite record
// reports expires_at as absolute Unix seconds.
struct CreateInvite {
  std::optional<std::uint32_t> max_uses;
  std::optional<std::uint64_t> expires_in;  // seconds
  PILSAR_RECORD(CreateInvite, max_uses, expires_in)
};
struct RevokeInvite {
  std::string code;
  PILSAR_RECORD(RevokeInvite, code)
};
struct ListInvites {
  PILSAR_RECORD(ListInvites)
};
struct SetRole {
  Uuid user_id;
  Role role = Role::Member;
  PILSAR_RECORD(SetRole, user_id, role)
};
struct Kick {
  Uuid user_id;
  PILSAR_RECORD(Kick, user_id)
};
struct Ban {
  Uuid user_id;
  PILSAR_RECORD(Ban, user_id)
};
struct Unban {
  Uuid user_id;
  PILSAR_RECORD(Unban, user_id)
};
struct SetName {
  std::string name;
  PILSAR_RECORD(SetName, name)
};
struct SetAccess {
  JoinPolicy join_policy = JoinPolicy::Open;
  std::optional<std::string> password;
  PILSAR_RECORD(SetAccess, join_policy, password)
};
struct ListBans {
  PILSAR_RECORD(ListBans)
};
struct StartShare {
  ShareSpec spec;
  PILSAR_RECORD(StartShare, spec)
};
struct StopShare {
  PILSAR_RECORD(StopShare)
};
struct WatchShare {
  std::uint32_t share_id = 0;
  PILSAR_RECORD(WatchShare, share_id)
};
struct StopWatching {
  std::uint32_t share_id = 0;
  PILSAR_RECORD(StopWatching, share_id)
};
struct RequestKeyframe {
  std::uint32_t share_id = 0;
  PILSAR_RECORD(RequestKeyframe, share_id)
};
struct LeaveChannel {
  PILSAR_RECORD(LeaveChannel)
};
struct TransferOwnership {
  Uuid user_id;
  PILSAR_RECORD(TransferOwnership, user_id)
};
// Carries the same four fields as SendMessage in the same order, followed by the proof.
// EditMessageSigned extends EditMessage the same way.
struct SendMessageSigned {
  std::int64_t room_id = 0;
  std::string body;
  std::uint64_t nonce = 0;
  std::vector<std::string> attachments;
  MessageProof proof;
  PILSAR_RECORD(SendMessageSigned, room_id, body, nonce, attachments, proof)
};
struct EditMessageSigned {
  std::int64_t message_id = 0;
  std::string body;
  MessageProof proof;
  PILSAR_RECORD(EditMessageSigned, message_id, body, proof)
};
// Wraps a single uint8. ShareLayersWanted::mask and the layer fields of ChooseLayer and ShareLayer
// are also one byte wide.
struct ShareLayersOffered {
  std::uint8_t value = 0;
  PILSAR_TUPLE(ShareLayersOffered, value)
};
struct ChooseLayer {
  std::uint32_t share_id = 0;
  std::uint8_t layer = 0;
  PILSAR_RECORD(ChooseLayer, share_id, layer)
};
struct DirectOffer {
  std::uint32_t share_id = 0;
  ::pilsar::protocol::DirectOffer offer;
  PILSAR_RECORD(DirectOffer, share_id, offer)
};
struct DirectAnswer {
  std::uint32_t share_id = 0;
  Uuid to;
  std::optional<::pilsar::protocol::DirectOffer> offer;
  PILSAR_RECORD(DirectAnswer, share_id, to, offer)
};
struct Typing {
  std::int64_t room_id = 0;
  PILSAR_RECORD(Typing, room_id)
};
struct RefreshCertificate {
  IdentityCert cert;
  PILSAR_RECORD(RefreshCertificate, cert)
};
struct ReportMessage {
  std::int64_t message_id = 0;
  ChannelReportReason reason = ChannelReportReason::Spam;
  std::string note;
  PILSAR_RECORD(ReportMessage, message_id, reason, note)
};
struct ListReports {
  PILSAR_RECORD(ListReports)
};
struct ResolveReport {
  std::int64_t message_id = 0;
  PILSAR_RECORD(ResolveReport, message_id)
};
struct SetRules {
  std::string text;
  PILSAR_RECORD(SetRules, text)
};

}  // namespace client_message

struct ClientMessage {
  using Ping = client_message::Ping;
  using CreateRoom = client_message::CreateRoom;
  using RenameRoom = client_message::RenameRoom;
  using MoveRoom = client_message::MoveRoom;
  using DeleteRoom = client_message::DeleteRoom;
  using SendMessage = client_message::SendMessage;
  using EditMessage = client_message::EditMessage;
  using DeleteMessage = client_message::DeleteMessage;
  using RequestHistory = client_message::RequestHistory;
  using JoinVoice = client_message::JoinVoice;
  using LeaveVoice = client_message::LeaveVoice;
  using SetVoiceState = client_message::SetVoiceState;
  using CreateInvite = client_message::CreateInvite;
  using RevokeInvite = client_message::RevokeInvite;
  using ListInvites = client_message::ListInvites;
  using SetRole = client_message::SetRole;
  using Kick = client_message::Kick;
  using Ban = client_message::Ban;
  using Unban = client_message::Unban;
  using SetName = client_message::SetName;
  using SetAccess = client_message::SetAccess;
  using ListBans = client_message::ListBans;
  using StartShare = client_message::StartShare;
  using StopShare = client_message::StopShare;
  using WatchShare = client_message::WatchShare;
  using StopWatching = client_message::StopWatching;
  using RequestKeyframe = client_message::RequestKeyframe;
  using LeaveChannel = client_message::LeaveChannel;
  using TransferOwnership = client_message::TransferOwnership;
  using SendMessageSigned = client_message::SendMessageSigned;
  using EditMessageSigned = client_message::EditMessageSigned;
  using ShareLayersOffered = client_message::ShareLayersOffered;
  using ChooseLayer = client_message::ChooseLayer;
  using DirectOffer = client_message::DirectOffer;
  using DirectAnswer = client_message::DirectAnswer;
  using Typing = client_message::Typing;
  using RefreshCertificate = client_message::RefreshCertificate;
  using ReportMessage = client_message::ReportMessage;
  using ListReports = client_message::ListReports;
  using ResolveReport = client_message::ResolveReport;
  using SetRules = client_message::SetRules;

  // The same order-is-index rule applies here: Ping is 0, CreateRoom 1, and SetRules is 40.
  PILSAR_VARIANT(ClientMessage, Ping, CreateRoom, RenameRoom, MoveRoom, DeleteRoom, SendMessage, EditMessage,
                 DeleteMessage, RequestHistory, JoinVoice, LeaveVoice, SetVoiceState, CreateInvite,
                 RevokeInvite, ListInvites, SetRole, Kick, Ban, Unban, SetName, SetAccess, ListBans,
                 StartShare, StopShare, WatchShare, StopWatching, RequestKeyframe, LeaveChannel,
                 TransferOwnership, SendMessageSigned, EditMessageSigned, ShareLayersOffered, ChooseLayer,
                 DirectOffer, DirectAnswer, Typing, RefreshCertificate, ReportMessage, ListReports,
                 ResolveReport, SetRules)

  std::string fmt_debug() const;
};
// With 41 cases, every index from 0 to 40 fits in the single index byte that encode_client_message
// appends.
static_assert(std::variant_size_v<ClientMessage::Variant> == 41);

// Reads one ServerMessage from a frame payload; bytes after it are ignored.
std::expected<ServerMessage, EncodingError> decode_server_message(std::span<const std::uint8_t> payload);
// Appends the index byte and the fields; cannot fail.
void encode_client_message(const ClientMessage& msg, Bytes& out);

// One ServerMessage frame from the control stream; nullopt at a clean end.
std::expected<std::optional<ServerMessage>, ProtocolError> read_server_message(ByteStream& stream);
// Encodes, frames and writes one request; FrameTooLarge writes nothing.
std::expected<void, ProtocolError> write_client_message(ByteStream& stream, const ClientMessage& msg);

// The other direction, for servers and tests.
void encode_server_message(const ServerMessage& msg, Bytes& out);
std::expected<ClientMessage, EncodingError> decode_client_message(std::span<const std::uint8_t> payload);

}  // namespace pilsar::protocol
