/*
 * Runs a self-contained chat channel server over QUIC. It accepts connections, checks each
 * client's hello and identity certificate, and admits clients by ban, capacity, invite and
 * password rules. Once admitted, a client gets text rooms, signed messages, voice relay, image
 * uploads, moderation and screen-share signalling. Server forwards every call to Impl, which owns
 * all channel state in maps keyed by user, room, invite code or id, and runs each connection as
 * coroutines spawned on the one io_context it is given. Each connection has a control stream read
 * by serve and answered through a per-client outbox, a datagram loop for voice, and a loop that
 * accepts media streams for file transfers. State changes schedule a delayed save of a Kept record
 * when a data directory is set, and construction restores that record through load.
 */
#include "local_channel/local_channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <type_traits>

#include <pilsar/protocol/invite.hpp>
#include <pilsar/protocol/media.hpp>
#include <pilsar/protocol/messages.hpp>
#include <pilsar/quic/frame.hpp>

#include "channel_server/serving.hpp"

namespace pilsar::local_channel {

using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using protocol::Bytes;
using protocol::ClientMessage;
using protocol::ErrorCode;
using protocol::Permissions;
using protocol::Role;
using protocol::ServerMessage;
using protocol::Uuid;

namespace {

// Software version sent in the server hello; serve compares the client's protocol version against
// protocol::PROTOCOL_VERSION, not this string.
constexpr std::string_view kVersion = "0.3.10";
// Limit in bytes, not characters: check_body compares body.size(), so a body of multi-byte UTF-8
// text holds fewer than 4000 characters.
constexpr std::size_t kMaxBody = 4000;
// Attachment ids per message; create_message refuses a fifth id after the body check has passed.
constexpr std::size_t kMaxAttachments = 4;
// Report notes are measured with char_count, so this counts characters rather than bytes.
constexpr std::size_t kMaxNote = 1000;
// Reports one user may file in any rolling 24-hour window, enforced against report_times.
constexpr std::size_t kReportsPerDay = 20;
// Concurrent connections; admission lets a user who already has a connection replace it even when
// the count is at this limit.
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxOutbox = 20000;  // frames queued for one slow client before it is dropped
// Total bytes of stored files across all uploads (1 GiB); an upload that would push stored_bytes
// past it is refused.
constexpr std::uint64_t kMaxStoredBytes = 1ull << 30;
// Ten minutes either way: a message proof's signed_at may differ from the server clock by up to
// this many milliseconds.
constexpr std::int64_t kSignedAtSlackMs = 10 * 60 * 1000;

// Wall-clock milliseconds since the Unix epoch; used for message timestamps and for the proof time
// check.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Whole Unix seconds, used for invite expiry, ban times and report rate limiting.
std::int64_t now_s() { return now_ms() / 1000; }

// Counts UTF-8 code points by skipping continuation bytes (those of the form 10xxxxxx); "héllo" is
// 6 bytes but counts 5.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// A name: 1 to 64 characters of one line.
bool valid_name(std::string_view name) {
  // Counted in code points, so a name of 64 multi-byte characters passes even though it is longer
  // in bytes.
  const auto n = char_count(name);
  return n >= 1 && n <= 64 && protocol::is_valid_text(name) && name.find_first_of("\t\r\n") == std::string_view::npos;
}

// Roles compare by their enum value, so permission checks here and in check_target assume that
// value grows with authority.
int rank(Role r) { return static_cast<int>(r); }

// Every role gets the member set; admins and above add moderation, and only the owner adds role
// and server management.
Permissions permissions_of(Role role) {
  Permissions p = Permissions::SEND_MESSAGES | Permissions::SPEAK | Permissions::CREATE_INVITES |
                  Permissions::ATTACH_FILES | Permissions::SCREEN_SHARE;
  // Applies to Admin and Owner alike, so an owner's permissions are a superset of an admin's.
  if (rank(role) >= rank(Role::Admin))
    p |= Permissions::MANAGE_ROOMS | Permissions::MANAGE_MESSAGES | Permissions::MANAGE_INVITES | Permissions::KICK |
         Permissions::BAN;
  if (role == Role::Owner) p |= Permissions::MANAGE_ROLES | Permissions::MANAGE_SERVER;
  return p;
}

// Ten characters drawn uniformly from a 32-symbol alphabet without l, o, 0 or 1, giving 32^10 =
// 2^50 possible codes.
std::string random_code() {
  static constexpr std::string_view alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string code(10, 'a');
  // randombytes_uniform returns an unbiased value below the bound, so each symbol is equally
  // likely.
  for (auto& c : code) c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  return code;
}

// Policies that ask joiners for the channel password; admission and SetAccess both rely on this.
bool needs_password(protocol::JoinPolicy p) {
  return p == protocol::JoinPolicy::Password || p == protocol::JoinPolicy::InviteAndPassword;
}
// Policies that ask joiners for a usable invite code.
bool needs_invite(protocol::JoinPolicy p) {
  return p == protocol::JoinPolicy::InviteOnly || p == protocol::JoinPolicy::InviteAndPassword;
}

// Big-endian 16-bit read; the caller must have checked that at + 1 is in range.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
// Little-endian 16-bit read, returned widened to 32 bits so it can be masked and passed straight
// to nonzero.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
// Little-endian 24-bit read, as used by the extended WebP header fields.
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16);
}
// Big-endian 32-bit read, each byte widened before shifting so the top byte does not overflow int.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
// True when the bytes at offset at equal magic exactly; false when the buffer is too short, so
// callers need no separate bound check for the magic itself.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  if (b.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char m, std::uint8_t x) { return static_cast<std::uint8_t>(m) == x; });
}

}  // namespace

// Reads width and height from the header of a PNG, GIF, JPEG or WebP image, returning nothing when
// the signature does not match, the header is cut short or either side is zero; answer_transfer
// uses it to accept an upload only when its bytes really are the kind claimed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(protocol::ImageKind kind,
                                                                  std::span<const std::uint8_t> b) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // Zero-sized images count as invalid, so every path funnels its result through this check.
  auto nonzero = [](std::uint32_t w, std::uint32_t h) -> std::optional<Size> {
    if (w == 0 || h == 0) return std::nullopt;
    return Size{w, h};
  };
  switch (kind) {
    case protocol::ImageKind::Png:
      // PNG keeps width and height as big-endian words at offsets 16 and 20, inside the first
      // chunk, which must be IHDR at offset 12.
      if (b.size() < 24 || !starts(b, 0, "\x89PNG\r\n\x1a\n") || !starts(b, 12, "IHDR")) return std::nullopt;
      return nonzero(be32(b, 16), be32(b, 20));
    case protocol::ImageKind::Gif:
      if (b.size() < 10 || !(starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a"))) return std::nullopt;
      // GIF's logical screen width and height are little-endian words at offsets 6 and 8.
      return nonzero(le16(b, 6), le16(b, 8));
    case protocol::ImageKind::Jpeg: {
      // A JPEG must open with the start-of-image marker; the loop then walks segments until it
      // meets a frame header.
      if (b.size() < 4 || b[0] != 0xff || b[1] != 0xd8) return std::nullopt;
      std::size_t at = 2;
      // Each step needs a marker and a length word, so fewer than four bytes left ends the walk
      // with no size.
      while (at + 4 <= b.size()) {
        // A byte other than 0xff where a marker should be means the segment chain is broken, so
        // the file is refused.
        if (b[at] != 0xff) return std::nullopt;
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xff) {  // fill byte
          ++at;
          continue;
        }
        // Markers that carry no length field are skipped as two bytes.
        if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
          at += 2;
          continue;
        }
        // The length counts itself but not the marker, so a segment at offset 2 with length 16
        // puts the next marker at 2 + 2 + 16 = 20.
        const std::size_t len = be16(b, at + 2);
        if (len < 2) return std::nullopt;
        // Start-of-frame markers lie in the 0xc0–0xcf range, minus the three codes excluded here,
        // which share the range without being frame headers.
        const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (sof) {
          // The frame header holds height at at + 5 and width at at + 7, so nine bytes from the
          // marker must be present.
          if (at + 9 > b.size()) return std::nullopt;
          return nonzero(be16(b, at + 7), be16(b, at + 5));
        }
        at += 2 + len;
      }
      // Ran out of bytes before any frame header.
      return std::nullopt;
    }
    case protocol::ImageKind::Webp:
      // Thirty bytes cover the deepest fixed read below (offset 28 plus two), so every branch may
      // index up to there without further checks.
      if (b.size() < 30 || !starts(b, 0, "RIFF") || !starts(b, 8, "WEBP")) return std::nullopt;
      if (starts(b, 12, "VP8 ")) {
        // A lossy VP8 key frame carries a fixed three-byte start code before its dimensions.
        if (b[23] != 0x9d || b[24] != 0x01 || b[25] != 0x2a) return std::nullopt;
        // The top two bits of each 16-bit field hold scaling, not size, so only the low 14 bits
        // are kept.
        return nonzero(le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff);
      }
      if (starts(b, 12, "VP8L")) {
        // Lossless VP8L data begins with a one-byte signature.
        if (b[20] != 0x2f) return std::nullopt;
        const std::uint32_t bits = static_cast<std::uint32_t>(b[21]) | static_cast<std::uint32_t>(b[22]) << 8 |
                                   static_cast<std::uint32_t>(b[23]) << 16 | static_cast<std::uint32_t>(b[24]) << 24;
        // Width and height are packed as 14-bit fields each storing the size minus one; for
        // example, low 14 bits of 639 and next 14 bits of 479 give 640 by 480.
        return nonzero((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
      }
      // The extended header stores canvas width and height minus one as 24-bit little-endian
      // values at offsets 24 and 27.
      if (starts(b, 12, "VP8X")) return nonzero(le24(b, 24) + 1, le24(b, 27) + 1);
      return std::nullopt;
  }
  // Reached only for an ImageKind value outside the switch.
  return std::nullopt;
}

namespace {

// One live connection. The control stream carries framed messages, outbox with writing ensures at
// most one write_loop runs per client, and watching mirrors the viewers sets of the shares this
// user watches.
struct Client {
  std::shared_ptr<quic::Connection> conn;
  quic::Stream control;
  Uuid user;
  protocol::IdentityCert cert;
  // Device key from the hello's claims; message proofs and refreshed certificates must name this
  // same key.
  protocol::PublicKey device_key{};
  // Synchronisation source assigned at connect from next_ssrc; relayed voice is tagged with it and
  // the Welcome tells the client its own.
  std::uint32_t ssrc = 0;
  std::deque<Bytes> outbox;
  bool writing = false;
  bool gone = false;  // replaced, removed or disconnected: nothing more is sent or handled
  // Share ids this client watches; end_voice and end_share use it to undo viewers entries on both
  // sides.
  std::set<std::uint32_t> watching;
};
using ClientPtr = std::shared_ptr<Client>;

// A message together with the optional signature it was sent or last edited with.
struct StoredMessage {
  protocol::Message message;
  std::optional<protocol::MessageProof> proof;
};

// File bytes held in memory with their attachment metadata; the id is the SHA-256 hex of the
// bytes, so identical uploads share one entry.
struct StoredFile {
  Bytes bytes;
  protocol::Attachment attachment;
};

// A report gathered per message id. The message copy lets moderators see it after deletion,
// still_there turns false when the message or its room is deleted, and reporters collects the
// users who reported it.
struct ReportState {
  protocol::Message message;
  bool still_there = true;
  bool open = true;
  std::vector<protocol::ReportEntry> entries;
  std::set<Uuid> reporters;
};

// A screen share announced to everyone, with the set of users currently watching it.
struct ShareState {
  protocol::Share share;
  std::set<Uuid> viewers;
};

// What a channel with a data directory keeps across restarts, in the
// protocol's own record encoding; the bytes of stored files lie beside it.
constexpr std::uint32_t kKeptFormat = 1;

// Persisted form of StoredMessage, listed in the record macro so it can be encoded.
struct KeptMessage {
  protocol::Message message;
  std::optional<protocol::MessageProof> proof;
  PILSAR_RECORD(KeptMessage, message, proof)
};

// Persisted device certificate, kept as a key and certificate pair because the record form stores
// a vector rather than a map.
struct KeptCert {
  protocol::PublicKey device_key{};
  protocol::IdentityCert cert;
  PILSAR_RECORD(KeptCert, device_key, cert)
};

// Persisted form of ReportState, with the reporter set flattened to a vector.
struct KeptReport {
  protocol::Message message;
  bool still_there = true;
  bool open = true;
  std::vector<protocol::ReportEntry> entries;
  std::vector<Uuid> reporters;
  PILSAR_RECORD(KeptReport, message, still_there, open, entries, reporters)
};

// Persisted per-user report timestamps, used to carry the daily report limit across restarts.
struct KeptReportTimes {
  Uuid user;
  std::vector<std::int64_t> times;
  PILSAR_RECORD(KeptReportTimes, user, times)
};

// Whole saved channel; load treats a file whose format field differs from kKeptFormat as
// unreadable and sets it aside.
struct Kept {
  std::uint32_t format = kKeptFormat;
  std::string name;
  protocol::JoinPolicy join_policy = protocol::JoinPolicy::Open;
  std::optional<std::string> password;
  std::string rules;
  std::vector<protocol::Room> rooms;
  std::int64_t next_room_id = 1;
  // save walks history in room-id order and each list in id order, which gives this ordering.
  std::vector<KeptMessage> messages;  // room by room, ascending ids
  std::int64_t next_message_id = 1;
  std::vector<protocol::Member> members;
  std::optional<Uuid> owner;
  std::vector<protocol::Ban> bans;
  std::vector<protocol::Invite> invites;
  std::string start_invite;
  std::vector<KeptCert> certs;
  std::vector<protocol::Attachment> files;
  std::vector<KeptReport> reports;
  std::vector<KeptReportTimes> report_times;
  PILSAR_RECORD(Kept, format, name, join_policy, password, rules, rooms, next_room_id, messages, next_message_id,
                members, owner, bans, invites, start_invite, certs, files, reports, report_times)
};

// Requests that change nothing a channel keeps.
template <class T>
constexpr bool keeps_nothing =
    std::is_same_v<T, ClientMessage::Ping> || std::is_same_v<T, ClientMessage::RequestHistory> ||
    std::is_same_v<T, ClientMessage::JoinVoice> || std::is_same_v<T, ClientMessage::LeaveVoice> ||
    std::is_same_v<T, ClientMessage::SetVoiceState> || std::is_same_v<T, ClientMessage::ListInvites> ||
    std::is_same_v<T, ClientMessage::ListBans> || std::is_same_v<T, ClientMessage::ListReports> ||
    std::is_same_v<T, ClientMessage::StartShare> || std::is_same_v<T, ClientMessage::StopShare> ||
    std::is_same_v<T, ClientMessage::WatchShare> || std::is_same_v<T, ClientMessage::StopWatching> ||
    std::is_same_v<T, ClientMessage::RequestKeyframe> || std::is_same_v<T, ClientMessage::ShareLayersOffered> ||
    std::is_same_v<T, ClientMessage::ChooseLayer> || std::is_same_v<T, ClientMessage::DirectOffer> ||
    std::is_same_v<T, ClientMessage::DirectAnswer> || std::is_same_v<T, ClientMessage::Typing>;

// Replaces a file through a temporary one beside it, so a crash leaves the old or the new.
bool replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // The temporary file sits in the same directory as the target, with ".tmp" added to the name.
  const auto tmp = std::filesystem::path(path) += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed write shows up as a failed flush; the target is left untouched in that case.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  // Rename over the existing file is the step that swaps old for new; any error is reported as
  // false.
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// Reads a whole file, or nothing when it cannot be opened or a read fails partway.
std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() rather than fail(): reaching end of file sets failbit but is expected here.
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Refusals, as a value that handlers return early with.
struct Refusal {
  ErrorCode code;
  std::string message;
};
// Default text for permission failures; handlers pass their own text for more specific cases.
Refusal forbidden(std::string message = "not allowed") { return {ErrorCode::Forbidden, std::move(message)}; }
Refusal not_found(std::string message) { return {ErrorCode::NotFound, std::move(message)}; }
Refusal invalid(std::string message) { return {ErrorCode::InvalidInput, std::move(message)}; }
using Handled = std::optional<Refusal>;

}  // namespace

// All server state and logic behind Server. Member initialisers run in declaration order, so
// options is set before cert reads it, and cert before fp is computed from it.
struct Server::Impl {
  asio::io_context& io;
  Options options;
  // A supplied identity keeps the fingerprint stable across runs; otherwise a fresh self-signed
  // certificate gives a new one each time.
  quic::SelfSignedCertificate cert = options.identity ? *options.identity : quic::self_signed_certificate();
  // Fingerprint of the TLS certificate, also fed into message signing fields and hello checks so
  // signatures are bound to this channel.
  protocol::Fingerprint fp = protocol::Fingerprint::of_der(cert.certificate_der);
  quic::Endpoint endpoint;
  // Actual UDP port after binding, which differs from options.port when that is zero.
  std::uint16_t bound_port = 0;
  // Set by stop so that handshakes finishing afterwards are dropped and floods end.
  bool stopping = false;

  std::string name;
  protocol::JoinPolicy join_policy;
  std::optional<std::string> password;
  std::string rules;
  std::vector<protocol::Room> rooms;
  std::int64_t next_room_id = 1;
  // Ids come from one channel-wide counter and are appended in order, so each room's list is
  // sorted, which find_message and RequestHistory rely on for binary search.
  std::map<std::int64_t, std::vector<StoredMessage>> history;  // per room, ascending ids
  std::int64_t next_message_id = 1;
  std::map<Uuid, protocol::Member> members;
  std::optional<Uuid> owner;
  std::map<Uuid, protocol::Ban> bans;
  std::map<std::string, protocol::Invite> invites;
  std::string start_invite;
  // Latest identity certificate seen for each device key, sent alongside proofs so clients can
  // check signatures from that device.
  std::map<protocol::PublicKey, protocol::IdentityCert> device_certs;
  // At most one client per user; welcome replaces an older entry for the same user.
  std::map<Uuid, ClientPtr> clients;
  std::map<Uuid, protocol::VoiceState> voice;  // users in a voice room
  // Remembered per user even outside voice, so JoinVoice restores a user's last mute and deafen
  // choice.
  std::map<Uuid, std::pair<bool, bool>> voice_flags;  // muted, deafened
  std::uint32_t next_ssrc = 1;
  std::map<std::string, StoredFile> files;
  std::uint64_t stored_bytes = 0;
  // Ordered by message id, so ListReports lists reports in message order.
  std::map<std::int64_t, ReportState> reports;  // by message id
  std::map<Uuid, std::vector<std::int64_t>> report_times;  // Unix seconds, per reporter
  std::map<std::uint32_t, ShareState> shares;
  std::uint32_t next_share_id = 1;
  asio::steady_timer save_timer{io};
  // True while a save is scheduled, so changed arms the timer only once per burst.
  bool save_due = false;

  // Restores saved state when possible; otherwise builds a fresh channel with a text room, a voice
  // room and an unlimited start invite, saving it at once if a data directory is set.
  Impl(asio::io_context& io_, Options o) : io(io_), options(std::move(o)) {
    if (load()) return;
    name = options.name;
    join_policy = options.join_policy;
    password = options.password;
    add_room(protocol::RoomKind::Text, "general");
    add_room(protocol::RoomKind::Voice, "Voice");
    start_invite = random_code();
    // The start invite has an empty creator, no use limit and no expiry, so usable_invite never
    // treats it as spent.
    invites[start_invite] = protocol::Invite{start_invite, Uuid{}, std::nullopt, std::nullopt};
    if (options.data_dir) save();
  }

  // Writes one prefixed line to stderr and flushes at once, so lines appear promptly even when
  // stderr is redirected.
  static void log(const std::string& line) {
    std::fprintf(stderr, "pilsar-local-channel: %s\n", line.c_str());
    std::fflush(stderr);
  }

  // Places the new room after the highest position; positions 0 and 3 give 4, and an empty list
  // gives 0. The returned reference is valid only until rooms next grows.
  protocol::Room& add_room(protocol::RoomKind kind, std::string room_name) {
    std::int32_t position = 0;
    for (auto& r : rooms) position = std::max(position, r.position + 1);
    rooms.push_back(protocol::Room{next_room_id++, kind, std::move(room_name), position});
    return rooms.back();
  }
  protocol::Room* find_room(std::int64_t id) {
    for (auto& r : rooms)
      if (r.id == id) return &r;
    return nullptr;
  }
  // Searches each room's sorted list in turn, so cost grows with the number of rooms times log of
  // messages per room.
  StoredMessage* find_message(std::int64_t id) {
    for (auto& [room, list] : history) {
      auto it = std::lower_bound(list.begin(), list.end(), id,
                                 [](const StoredMessage& m, std::int64_t v) { return m.message.id < v; });
      if (it != list.end() && it->message.id == id) return &*it;
    }
    return nullptr;
  }
  protocol::Member* member(const Uuid& id) {
    auto it = members.find(id);
    return it == members.end() ? nullptr : &it->second;
  }
  // Non-members have no permissions at all.
  Permissions perms(const Uuid& id) {
    auto* m = member(id);
    return m ? permissions_of(m->role) : Permissions::empty();
  }
  bool may(const Client& c, Permissions p) { return perms(c.user).contains(p); }

  // ------------------------------------------------------------ keeping

  std::filesystem::path kept_file() const { return *options.data_dir / "channel.state"; }
  // Stored file bytes live under the data directory in "files", named by their content hash.
  std::filesystem::path file_path(const std::string& id) const { return *options.data_dir / "files" / id; }

  // Takes over what the data directory holds; false when it holds nothing usable.
  bool load() {
    // Without a data directory nothing is kept, and the constructor builds a fresh channel.
    if (!options.data_dir) return false;
    std::error_code ec;
    std::filesystem::create_directories(*options.data_dir / "files", ec);
    // A failure here is only logged; later file writes will then fail and be refused per upload.
    if (ec) log("cannot make " + (*options.data_dir / "files").string() + ": " + ec.message());
    if (!std::filesystem::exists(kept_file())) return false;
    auto bytes = read_file(kept_file());
    // A read failure is treated like a truncated record, so both end in the set-aside path.
    auto kept = bytes ? protocol::decode_record<Kept>(*bytes) : std::unexpected(protocol::EncodingError::Truncated);
    if (!kept || kept->format != kKeptFormat) {
      // Kept aside rather than overwritten by the fresh channel.
      const auto aside = std::filesystem::path(kept_file()) += ".bad";
      // The rename error is ignored; the fresh channel that follows is then saved over the same
      // path.
      std::filesystem::rename(kept_file(), aside, ec);
      log("cannot read " + kept_file().string() + "; starting afresh, the old file kept as " + aside.string());
      return false;
    }
    name = std::move(kept->name);
    join_policy = kept->join_policy;
    password = std::move(kept->password);
    rules = std::move(kept->rules);
    rooms = std::move(kept->rooms);
    next_room_id = kept->next_room_id;
    for (auto& m : kept->messages) history[m.message.room_id].push_back({std::move(m.message), std::move(m.proof)});
    next_message_id = kept->next_message_id;
    for (auto& m : kept->members) {
      // Nobody is connected right after a start, so every restored member begins offline.
      m.online = false;
      members[m.user_id] = std::move(m);
    }
    owner = kept->owner;
    for (auto& b : kept->bans) bans[b.user_id] = std::move(b);
    for (auto& i : kept->invites) invites[i.code] = std::move(i);
    start_invite = std::move(kept->start_invite);
    for (auto& c : kept->certs) device_certs[c.device_key] = std::move(c.cert);
    // A file whose bytes are missing or of the wrong size is skipped, so stored_bytes and files
    // count only what is actually present.
    for (auto& a : kept->files) {
      auto file = read_file(file_path(a.id));
      if (!file || file->size() != a.size) {
        log("stored file " + a.id + " is missing");
        continue;
      }
      stored_bytes += a.size;
      files[a.id] = StoredFile{std::move(*file), a};
    }
    for (auto& r : kept->reports) {
      const auto id = r.message.id;
      reports[id] = ReportState{std::move(r.message), r.still_there, r.open, std::move(r.entries),
                                std::set<Uuid>(r.reporters.begin(), r.reporters.end())};
    }
    // Kept report timestamps let the daily limit survive a restart.
    for (auto& t : kept->report_times) report_times[t.user] = std::move(t.times);
    log("carried on from " + kept_file().string());
    return true;
  }

  // Builds a full Kept snapshot of current state and replaces the state file; connections, voice
  // and shares are not kept.
  void save() {
    Kept k;
    k.name = name;
    k.join_policy = join_policy;
    k.password = password;
    k.rules = rules;
    k.rooms = rooms;
    k.next_room_id = next_room_id;
    for (auto& [room, list] : history)
      for (auto& m : list) k.messages.push_back({m.message, m.proof});
    k.next_message_id = next_message_id;
    for (auto& [id, m] : members) k.members.push_back(m);
    k.owner = owner;
    for (auto& [id, b] : bans) k.bans.push_back(b);
    for (auto& [code, i] : invites) k.invites.push_back(i);
    k.start_invite = start_invite;
    for (auto& [key, cert] : device_certs) k.certs.push_back({key, cert});
    for (auto& [id, f] : files) k.files.push_back(f.attachment);
    for (auto& [id, r] : reports)
      k.reports.push_back({r.message, r.still_there, r.open, r.entries, {r.reporters.begin(), r.reporters.end()}});
    for (auto& [user, times] : report_times) k.report_times.push_back({user, times});
    // A failed write is logged and the in-memory state is left as it is.
    if (!replace_file(kept_file(), protocol::encode_record(k))) log("cannot write " + kept_file().string());
  }

  // Saves a little later, so a burst of changes is written once.
  void changed() {
    // Nothing to save without a data directory; with a save already scheduled, this change joins
    // that one.
    if (!options.data_dir || save_due) return;
    save_due = true;
    save_timer.expires_after(200ms);
    // stop cancels the timer, which completes this wait with an error so the handler returns
    // without saving twice.
    save_timer.async_wait([this](const std::error_code& ec) {
      if (ec) return;
      save_due = false;
      save();
    });
  }

  // ------------------------------------------------------------ sending

  void send(const ClientPtr& c, const ServerMessage& m) {
    // Replaced, removed or disconnected clients get nothing more.
    if (c->gone) return;
    auto framed = protocol::encode_frame(m);
    // A message that fails to encode is dropped without notice.
    if (!framed) return;
    // Once 20000 frames wait unsent, the connection is closed rather than letting memory grow; the
    // message in hand is discarded.
    if (c->outbox.size() >= kMaxOutbox) {
      log("dropping a client that does not read");
      c->conn->close(0, "too slow");
      return;
    }
    c->outbox.push_back(std::move(*framed));
    // A single writer coroutine drains the queue; later sends only append while it runs.
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(io, write_loop(c), asio::detached);
    }
  }

  // Writes queued frames in order until the queue is empty, then clears writing so the next send
  // starts a new loop.
  asio::awaitable<void> write_loop(ClientPtr c) {
    while (!c->outbox.empty()) {
      auto bytes = std::move(c->outbox.front());
      c->outbox.pop_front();
      // After a failed write the remaining frames are discarded, since the stream cannot carry
      // them.
      if (!co_await quic::write_framed(c->control, bytes)) {
        c->outbox.clear();
        break;
      }
    }
    c->writing = false;
  }

  // Sends to every connected client except the one passed in, which lets a change skip the client
  // that caused it.
  void broadcast(const ServerMessage& m, const Client* except = nullptr) {
    for (auto& [id, c] : clients)
      if (c.get() != except) send(c, m);
  }
  // Reaches only clients whose role currently grants the given permissions, such as moderators for
  // report counts.
  void broadcast_if(const ServerMessage& m, Permissions needed) {
    for (auto& [id, c] : clients)
      if (perms(id).contains(needed)) send(c, m);
  }
  void refuse(const ClientPtr& c, const Refusal& r) {
    send(c, ServerMessage{ServerMessage::Error{r.code, r.message}});
  }

  // The proofs of these messages and the certificates of their signers.
  ServerMessage proofs_of(const std::vector<const StoredMessage*>& list) {
    ServerMessage::Proofs p;
    std::set<protocol::PublicKey> keys;
    for (auto* m : list) {
      p.proofs.emplace_back(m->message.id, m->proof);
      if (m->proof && keys.insert(m->proof->device_key).second) {
        auto it = device_certs.find(m->proof->device_key);
        if (it != device_certs.end()) p.certs.push_back(it->second);
      }
    }
    return ServerMessage{std::move(p)};
  }

  // Counts reports still open; resolved reports are erased, so in practice this counts all
  // entries.
  std::uint32_t open_reports() const {
    return static_cast<std::uint32_t>(
        std::count_if(reports.begin(), reports.end(), [](auto& r) { return r.second.open; }));
  }

  // ------------------------------------------------------------ connections

  std::expected<void, std::string> start() {
    std::error_code ec;
    auto address = asio::ip::make_address(options.host, ec);
    if (ec) return std::unexpected("invalid address: " + options.host);
    auto bound = testing::bind_server_endpoint(io.get_executor(), asio::ip::udp::endpoint(address, options.port), cert);
    if (!bound) return std::unexpected(bound.error());
    endpoint = std::move(*bound);
    bound_port = endpoint.local_endpoint().port();
    asio::co_spawn(io, accept_loop(endpoint), asio::detached);
    return {};
  }

  // Saves immediately instead of waiting for a pending timer, then marks every client gone so
  // loops stop handling input, and closes the endpoint.
  void stop() {
    if (options.data_dir) {
      save_timer.cancel();
      save_due = false;
      save();
    }
    stopping = true;
    for (auto& [id, c] : clients) c->gone = true;
    clients.clear();
    if (endpoint) endpoint.close(0, "shutdown");
  }

  // Spawns one serve coroutine per accepted connection; ends when accept fails, as after the
  // endpoint closes.
  asio::awaitable<void> accept_loop(quic::Endpoint ep) {
    for (;;) {
      auto conn = co_await ep.accept();
      if (!conn) co_return;
      asio::co_spawn(io, serve(std::move(*conn)), asio::detached);
    }
  }

  // Waits (bounded) for the peer to close after a refusal, then closes.
  asio::awaitable<void> linger_and_close(std::shared_ptr<quic::Connection> conn, const char* reason) {
    // Polls every 20 ms up to 100 times, giving the peer about two seconds to close first so it
    // can read the last frames.
    for (int i = 0; i < 100 && !conn->close_error(); ++i) {
      asio::steady_timer t(io, 20ms);
      co_await t.async_wait(use_awaitable);
    }
    conn->close(0, reason);
  }

  // Sends a Rejected frame, ignoring write failure, then lingers so the peer can read it before
  // the close.
  asio::awaitable<void> reject(std::shared_ptr<quic::Connection> conn, quic::Stream& stream,
                               protocol::RejectReason why) {
    const ServerMessage reply{ServerMessage::Rejected{why}};
    (void)co_await quic::write_frame(stream, reply);
    co_await linger_and_close(conn, "rejected");
  }

  // Runs one connection. It sends the hello with a challenge, waits up to ten seconds for the
  // client hello, and checks version, certificate, expiry, proof and admission in that order. Once
  // the client is admitted, it welcomes it, starts its voice and media loops, and handles control
  // requests until the stream ends.
  asio::awaitable<void> serve(std::shared_ptr<quic::Connection> conn) {
    using Reject = protocol::RejectReason;
    auto opened = co_await conn->open_bidi();
    if (!opened) co_return;
    quic::Stream stream = *opened;
    std::vector<std::string> features(std::begin(protocol::PROTOCOL_FEATURES), std::end(protocol::PROTOCOL_FEATURES));
    const auto hello = testing::make_server_hello(name, std::string(kVersion), std::move(features));
    if (!co_await quic::write_frame(stream, hello)) co_return;

    asio::steady_timer limit(io, 10s);
    // Whichever finishes first wins; index 0 means the client hello arrived before the timer.
    auto read = co_await (quic::read_frame_payload(stream) || limit.async_wait(use_awaitable));
    if (read.index() != 0) {
      conn->close(0, "handshake timed out");
      co_return;
    }
    auto& payload = std::get<0>(read);
    // An error or an ended stream before any hello closes without reply.
    if (!payload || !*payload) co_return;
    // The version is peeked before a full decode, so a client of another protocol version gets a
    // proper rejection instead of "bad hello".
    if (auto version = protocol::peek_protocol_version(**payload); version && *version != protocol::PROTOCOL_VERSION) {
      const auto why = Reject::version_mismatch(protocol::PROTOCOL_VERSION);
      co_await reject(conn, stream, why);
      co_return;
    }
    auto decoded = protocol::decode_record<protocol::ClientHello>(**payload);
    if (!decoded) {
      conn->close(0, "bad hello");
      co_return;
    }
    const auto& ch = *decoded;
    const auto check = testing::check_client_hello(ch, options.auth_keys, hello.challenge, fp);
    if (!check.certificate_ok) {
      const auto why = Reject{Reject::InvalidCertificate};
      co_await reject(conn, stream, why);
      co_return;
    }
    const auto& claims = *check.claims;
    // Expiry is checked against the server's clock in whole seconds.
    if (static_cast<std::int64_t>(claims.expires_at) < now_s()) {
      const auto why = Reject{Reject::CertificateExpired};
      co_await reject(conn, stream, why);
      co_return;
    }
    if (!check.proof_ok) {
      const auto why = Reject{Reject::InvalidProof};
      co_await reject(conn, stream, why);
      co_return;
    }
    // A stop during the handshake must not add a client to the cleared map.
    if (stopping) co_return;
    if (auto why = admission(claims, ch)) {
      log("refused " + claims.username + ": " + std::string(why->name()));
      co_await reject(conn, stream, *why);
      co_return;
    }

    auto client = std::make_shared<Client>();
    client->conn = conn;
    client->control = stream;
    client->user = claims.user_id;
    client->cert = ch.cert;
    client->device_key = claims.device_key;
    // SSRCs are handed out sequentially per connection, so a reconnecting user gets a new one.
    client->ssrc = next_ssrc++;
    welcome(client, claims, ch.invite);
    log("connected " + claims.username + " (" + claims.user_id.to_string() + ")");

    asio::co_spawn(io, datagram_loop(client), asio::detached);
    asio::co_spawn(io, media_loop(client), asio::detached);
    std::string why = "stream ended";
    // Requests are handled one at a time in arrival order on this stream.
    for (;;) {
      auto request = co_await quic::read_frame_payload(stream);
      if (!request) {
        why = request.error().text;
        break;
      }
      // A clean end of stream leaves why as "stream ended".
      if (!*request) break;
      auto message = protocol::decode_client_message(**request);
      if (!message) {
        // An unreadable request ends the connection after the error is queued.
        refuse(client, invalid("unreadable request"));
        break;
      }
      // A replaced or removed client stops being served even if its stream still delivers data.
      if (client->gone) break;
      handle(client, *message);
    }
    // disconnect does nothing for a client already marked gone by replacement or removal.
    disconnect(client);
    log("connection of " + claims.username + " ended: " + why);
    co_await linger_and_close(conn, "bye");
  }

  // Why this user may not join now, if they may not.
  std::optional<protocol::RejectReason> admission(const protocol::IdentityClaims& claims,
                                                  const protocol::ClientHello& ch) {
    using Reject = protocol::RejectReason;
    // Bans are checked before anything else, so a banned owner-to-be is still refused.
    if (bans.contains(claims.user_id)) return Reject{Reject::Banned};
    // Reconnecting users do not count as new, since they will replace their own entry.
    if (!clients.contains(claims.user_id) && clients.size() >= kMaxClients) return Reject{Reject::ServerFull};
    // Known members and the future owner skip invite and password checks.
    if (members.contains(claims.user_id) || will_own(claims)) return std::nullopt;
    // With InviteAndPassword both checks apply, the invite first.
    if (needs_invite(join_policy)) {
      if (!ch.invite) return Reject{Reject::InviteRequired};
      if (!usable_invite(*ch.invite)) return Reject{Reject::InvalidInvite};
    }
    if (needs_password(join_policy)) {
      if (!ch.password) return Reject{Reject::PasswordRequired};
      // A password policy with no password set refuses every new joiner.
      if (!password || *ch.password != *password) return Reject{Reject::WrongPassword};
    }
    return std::nullopt;
  }

  // Once an owner exists, only that user id owns. Before that, the configured owner username takes
  // it; failing that, the first person to join becomes owner.
  bool will_own(const protocol::IdentityClaims& claims) const {
    if (owner) return *owner == claims.user_id;
    return options.owner ? *options.owner == claims.username : members.empty();
  }

  // An invite is usable while it exists, has not reached its expiry second and has uses left;
  // having no limit means unlimited.
  bool usable_invite(const std::string& code) {
    auto it = invites.find(code);
    if (it == invites.end()) return false;
    const auto& inv = it->second;
    if (inv.expires_at && *inv.expires_at <= now_s()) return false;
    return !inv.uses_left || *inv.uses_left > 0;
  }

  // Removes expired and used-up invites from the map.
  void drop_spent_invites() {
    std::erase_if(invites, [&](auto& kv) { return !usable_invite(kv.first); });
  }

  // Registers an admitted client. It records the device certificate, creates or updates the
  // member, takes ownership if due, replaces any older session, then sends the welcome, room
  // heads, active shares, rules and, for moderators, the open report count, and tells others about
  // the member.
  void welcome(const ClientPtr& client, const protocol::IdentityClaims& claims,
               const std::optional<std::string>& invite) {
    device_certs[claims.device_key] = client->cert;
    const bool owns = will_own(claims);
    const bool is_new = !members.contains(claims.user_id);
    auto& m = members[claims.user_id];
    if (is_new) {
      m.user_id = claims.user_id;
      m.role = Role::Member;
      // Invite uses are consumed only by new members; returning members and the owner path pass
      // without spending one.
      if (invite) {
        auto it = invites.find(*invite);
        if (it != invites.end() && it->second.uses_left && *it->second.uses_left > 0) --*it->second.uses_left;
      }
    }
    // Reapplied on each connection of the owner, so an owner demoted by old data regains the role.
    if (owns) {
      owner = claims.user_id;
      m.role = Role::Owner;
    }
    // Profile fields follow the latest certificate claims on every connect.
    m.username = claims.username;
    m.display_name = claims.display_name;
    m.avatar = claims.avatar;
    m.online = true;

    // One session per account: the older connection learns it was replaced.
    if (auto it = clients.find(claims.user_id); it != clients.end()) {
      auto old = it->second;
      // The older connection gets SignedInElsewhere before it is marked gone, since send skips
      // gone clients.
      send(old, ServerMessage{ServerMessage::SignedInElsewhere{}});
      old->gone = true;
      // Its voice state, shares and watching end with it, before the new client is stored.
      end_voice(*old);
      clients.erase(it);
      asio::co_spawn(io, linger_and_close(old->conn, "signed in elsewhere"), asio::detached);
    }
    clients[claims.user_id] = client;

    protocol::Welcome w;
    w.server_name = name;
    w.you = m;
    w.your_ssrc = client->ssrc;
    w.join_policy = join_policy;
    w.rooms = rooms;
    for (auto& [id, mem] : members) w.members.push_back(mem);
    for (auto& [id, v] : voice) w.voice.push_back(v);
    w.your_permissions = permissions_of(m.role);
    w.max_upload_bytes = options.max_upload_bytes;
    send(client, ServerMessage{ServerMessage::Welcome{std::move(w)}});

    ServerMessage::RoomHeads heads;
    // One head per room with messages: the newest id, which clients can use to request history.
    for (auto& [room, list] : history)
      if (!list.empty()) heads.value.push_back({room, list.back().message.id});
    send(client, ServerMessage{std::move(heads)});
    for (auto& [id, s] : shares) send(client, ServerMessage{ServerMessage::ShareStarted{s.share}});
    if (!rules.empty()) send(client, ServerMessage{ServerMessage::Rules{rules}});
    if (may(*client, Permissions::MANAGE_MESSAGES))
      send(client, ServerMessage{ServerMessage::ReportsOpen{open_reports()}});
    broadcast(ServerMessage{ServerMessage::MemberUpserted{m}}, client.get());
    changed();
    // Test mode: floods this client with generated messages.
    if (options.flood) asio::co_spawn(io, flood(client), asio::detached);
  }

  // Keeps the client's outbox half full until the flood is sent.
  asio::awaitable<void> flood(ClientPtr c) {
    // Uses the first text room, or room 0 if there is none.
    std::int64_t room = 0;
    for (const auto& r : rooms)
      if (r.kind == protocol::RoomKind::Text) {
        room = r.id;
        break;
      }
    // A fixed made-up author id for the flood messages.
    Uuid someone;
    someone.bytes.fill(0x5a);
    asio::steady_timer wait(io);
    for (std::uint64_t i = 1; i <= options.flood && !c->gone && !stopping; ++i) {
      // Waits in 1 ms steps while the outbox is at or above half of kMaxOutbox (10000 frames), so
      // the flood stays below the drop limit.
      while (c->outbox.size() >= kMaxOutbox / 2 && !c->gone && !stopping) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(use_awaitable);
      }
      // Flood messages take real message ids but are never added to history, so later messages
      // skip those ids.
      protocol::Message m{next_message_id++, room, someone, "flood " + std::to_string(i), now_ms(), std::nullopt, {}};
      send(c, ServerMessage{ServerMessage::MessageCreated{std::move(m), std::nullopt}});
    }
    log("flood of " + std::to_string(options.flood) + " queued");
  }

  // Marks the client gone and, if it is still the user's current connection, removes it, ends its
  // voice and shows the member offline.
  void disconnect(const ClientPtr& client) {
    if (client->gone) return;
    client->gone = true;
    auto it = clients.find(client->user);
    // A replaced connection is already out of the map, so it must not erase its successor.
    if (it == clients.end() || it->second != client) return;
    clients.erase(it);
    end_voice(*client);
    if (auto* m = member(client->user)) {
      m->online = false;
      broadcast(ServerMessage{ServerMessage::MemberUpserted{*m}});
      log("disconnected " + m->username);
    }
  }

  // Takes the user out of voice, ending their share and their watching.
  void end_voice(Client& c) {
    // unwatch does not touch c.watching, so iterating it here while unwatch runs is fine; the set
    // is cleared afterwards.
    for (auto share_id : c.watching) unwatch(c.user, share_id);
    c.watching.clear();
    std::vector<std::uint32_t> own;
    // Collected first because end_share erases from shares.
    for (auto& [id, s] : shares)
      if (s.share.user_id == c.user) own.push_back(id);
    for (auto id : own) end_share(id);
    auto it = voice.find(c.user);
    if (it == voice.end()) return;
    auto state = it->second;
    voice.erase(it);
    // A state with no room id tells clients the user left voice; it keeps the user's mute flags.
    state.room_id.reset();
    broadcast(ServerMessage{ServerMessage::VoiceStateChanged{state}});
  }

  // Removes a member (kick, ban, leaving) and the connection they have.
  void remove_member(const Uuid& user, std::optional<bool> removed_banned) {
    if (auto it = clients.find(user); it != clients.end()) {
      auto c = it->second;
      end_voice(*c);
      // Sent before gone is set, since send drops messages to gone clients.
      if (removed_banned) send(c, ServerMessage{ServerMessage::Removed{*removed_banned}});
      c->gone = true;
      clients.erase(it);
      // An optional converts to true when it holds a value, so kicks and bans close with "removed"
      // and leaving with "left".
      asio::co_spawn(io, linger_and_close(c->conn, removed_banned ? "removed" : "left"), asio::detached);
    }
    // Bans live apart from members, so a banned user stays banned after this erase.
    members.erase(user);
    broadcast(ServerMessage{ServerMessage::MemberRemoved{user}});
  }

  // ------------------------------------------------------------ voice

  asio::awaitable<void> datagram_loop(ClientPtr c) {
    // Relays each voice datagram from this client to the others in the same voice room who are not
    // deafened.
    for (;;) {
      auto d = co_await c->conn->read_datagram();
      if (!d) co_return;
      // Gone clients keep draining datagrams until the connection ends, but nothing is relayed.
      if (c->gone) continue;
      auto it = voice.find(c->user);
      // Datagrams from users outside voice, muted or without SPEAK are dropped silently.
      if (it == voice.end() || it->second.muted || !may(*c, Permissions::SPEAK)) continue;
      // relayed_voice returns nothing for datagrams it does not accept, which are then dropped.
      auto relayed = testing::relayed_voice(*d, c->ssrc);
      if (!relayed) continue;
      const auto room = it->second.room_id;
      for (auto& [id, v] : voice) {
        if (id == c->user || v.room_id != room || v.deafened) continue;
        if (auto other = clients.find(id); other != clients.end()) other->second->conn->send_datagram(*relayed);
      }
    }
  }

  // ------------------------------------------------------------ files

  asio::awaitable<void> media_loop(ClientPtr c) {
    for (;;) {
      auto s = co_await c->conn->accept_bidi();
      if (!s) co_return;
      asio::co_spawn(io, transfer(c, *s), asio::detached);
    }
  }

  // Builds the error form of a transfer reply.
  static protocol::MediaReply media_refusal(ErrorCode code, std::string message) {
    return protocol::MediaReply{protocol::MediaReply::Error{code, std::move(message)}};
  }

  // Every argument of a co_await here is a named value: g++ 12 destroys the
  // temporaries of a co_await expression twice when a jump follows.
  asio::awaitable<void> transfer(ClientPtr c, quic::Stream s) {
    // A client has 60 seconds to send its request frame after opening the stream.
    asio::steady_timer limit(io, 60s);
    auto first = co_await (quic::read_frame_payload(s) || limit.async_wait(use_awaitable));
    if (first.index() != 0) co_return;
    auto& payload = std::get<0>(first);
    if (!payload || !*payload || c->gone) co_return;
    // Filled only for downloads and written after the reply frame.
    Bytes body;  // the file bytes that follow the reply of a download
    const auto reply = co_await answer_transfer(*c, s, **payload, body);
    if (!co_await quic::write_frame(s, reply)) co_return;
    // The stream is finished only after the reply and any body were written.
    if (!body.empty() && !co_await s.write_all(body)) co_return;
    (void)s.finish();
  }

  // The reply to one transfer request, after reading an upload's bytes.
  asio::awaitable<protocol::MediaReply> answer_transfer(const Client& c, quic::Stream& s, const Bytes& payload,
                                                         Bytes& body) {
    // Answers a download with the file's size and kind, or reads, checks and stores an upload;
    // refusals come back as MediaReply errors rather than control messages.
    auto request = protocol::decode_media_request(payload);
    if (!request) co_return media_refusal(ErrorCode::InvalidInput, "unreadable request");
    if (auto* down = request->get_if<protocol::MediaRequest::Download>()) {
      auto it = files.find(down->id);
      if (it == files.end()) co_return media_refusal(ErrorCode::NotFound, "file not found");
      // A copy: the file may go while this transfer waits on the peer.
      body = it->second.bytes;
      const auto& att = it->second.attachment;
      co_return protocol::MediaReply{protocol::MediaReply::File{att.size, att.kind}};
    }
    // Anything not a download is treated as an upload.
    const auto up = *request->get_if<protocol::MediaRequest::Upload>();
    if (!may(c, Permissions::ATTACH_FILES)) co_return media_refusal(ErrorCode::Forbidden, "not allowed");
    // Zero-byte uploads and those above the configured limit are refused before any bytes are
    // read; stop_sending tells the peer to stop sending.
    if (up.size == 0 || up.size > options.max_upload_bytes) {
      s.stop_sending(0);
      co_return media_refusal(ErrorCode::InvalidInput,
                              "files go up to " + std::to_string(options.max_upload_bytes) + " bytes");
    }
    // The check uses the announced size, so a 1 KiB upload is refused when stored_bytes is already
    // within 1 KiB of the 1 GiB cap.
    if (stored_bytes + up.size > kMaxStoredBytes) {
      s.stop_sending(0);
      co_return media_refusal(ErrorCode::Internal, "storage full");
    }
    Bytes bytes(static_cast<std::size_t>(up.size));
    auto read = co_await s.read_exact(bytes);
    // A stream ending before the announced size is refused without storing anything.
    if (!read) co_return media_refusal(ErrorCode::InvalidInput, "fewer bytes than announced");
    std::uint8_t extra = 0;
    const std::span<std::uint8_t> probe(&extra, 1);
    // One more read must report end of stream (zero bytes); any extra byte means the client sent
    // more than it announced.
    auto end = co_await s.read_some(probe);
    if (!end || *end != 0) {
      s.stop_sending(0);
      co_return media_refusal(ErrorCode::InvalidInput, "more bytes than announced");
    }
    // Bytes must parse as the announced image kind with nonzero dimensions.
    auto size = image_size(up.kind, bytes);
    if (!size)
      co_return media_refusal(ErrorCode::InvalidInput, "not a " + std::string(protocol::enum_name(up.kind)) + " image");
    // The content hash is the id, so the same image uploaded twice maps to one entry.
    protocol::Attachment att{protocol::sha256_hex(bytes), up.kind, size->first, size->second, up.size};
    // For a duplicate nothing is written and stored_bytes is unchanged; the reply still carries
    // the attachment.
    if (!files.contains(att.id)) {
      // With a data directory the file goes to disk before memory, so a failed write leaves no
      // entry that save would list.
      if (options.data_dir && !replace_file(file_path(att.id), bytes))
        co_return media_refusal(ErrorCode::Internal, "cannot store the file");
      stored_bytes += up.size;
      files[att.id] = StoredFile{std::move(bytes), att};
      changed();
    }
    co_return protocol::MediaReply{protocol::MediaReply::Stored{att}};
  }

  // ------------------------------------------------------------ requests

  void handle(const ClientPtr& c, const ClientMessage& message) {
    // Runs the matching on overload for the request, refuses non-members outright, and sends any
    // refusal back as an Error.
    Handled refusal;
    if (!member(c->user)) {
      refusal = forbidden("not a member");
    } else {
      refusal = std::visit(
          [&](const auto& m) {
            auto r = on(c, m);
            // A save is scheduled only for a successful request whose type can change kept state.
            if (!r && !keeps_nothing<std::remove_cvref_t<decltype(m)>>) changed();
            return r;
          },
          message.value);
    }
    if (refusal) refuse(c, *refusal);
  }

  Handled on(const ClientPtr& c, const ClientMessage::Ping& m) {
    send(c, ServerMessage{ServerMessage::Pong{m.value}});
    return {};
  }

  // Adds a room at the end of the order and announces it to everyone.
  Handled on(const ClientPtr& c, const ClientMessage::CreateRoom& m) {
    if (!may(*c, Permissions::MANAGE_ROOMS)) return forbidden();
    if (!valid_name(m.name)) return invalid("names must be 1-64 characters");
    broadcast(ServerMessage{ServerMessage::RoomUpserted{add_room(m.kind, m.name)}});
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::RenameRoom& m) {
    if (!may(*c, Permissions::MANAGE_ROOMS)) return forbidden();
    auto* room = find_room(m.room_id);
    if (!room) return not_found("room not found");
    if (!valid_name(m.name)) return invalid("names must be 1-64 characters");
    room->name = m.name;
    broadcast(ServerMessage{ServerMessage::RoomUpserted{*room}});
    return {};
  }

  // Positions are taken as given; two rooms may end up with the same position.
  Handled on(const ClientPtr& c, const ClientMessage::MoveRoom& m) {
    if (!may(*c, Permissions::MANAGE_ROOMS)) return forbidden();
    auto* room = find_room(m.room_id);
    if (!room) return not_found("room not found");
    room->position = m.position;
    broadcast(ServerMessage{ServerMessage::RoomUpserted{*room}});
    return {};
  }

  // Removes a room along with its history. It first takes everyone in that room out of voice,
  // which also ends their shares, then marks reports on its messages as gone.
  Handled on(const ClientPtr& c, const ClientMessage::DeleteRoom& m) {
    if (!may(*c, Permissions::MANAGE_ROOMS)) return forbidden();
    if (!find_room(m.room_id)) return not_found("room not found");
    for (auto& [id, other] : clients)
      if (auto v = voice.find(id); v != voice.end() && v->second.room_id == m.room_id) end_voice(*other);
    std::erase_if(rooms, [&](auto& r) { return r.id == m.room_id; });
    if (auto h = history.find(m.room_id); h != history.end()) {
      for (auto& sm : h->second)
        if (auto r = reports.find(sm.message.id); r != reports.end()) r->second.still_there = false;
      history.erase(h);
    }
    broadcast(ServerMessage{ServerMessage::RoomDeleted{m.room_id}});
    return {};
  }

  // The checks every new or edited message passes; nothing when it is fine.
  Handled check_body(const std::string& body, std::size_t attachments) {
    // A body may be empty only when the message has attachments; for example an image with no text
    // passes.
    if (body.size() > kMaxBody || (body.empty() && attachments == 0)) return invalid("messages must be 1-4000 bytes");
    if (!protocol::is_valid_text(body)) return invalid("messages must be plain text");
    return {};
  }

  // A signed message or edit as the client signs it; nothing when it checks out.
  Handled check_proof(const Client& c, const protocol::MessageProof& proof, std::int64_t room,
                      std::optional<std::int64_t> edit_of, const std::string& body,
                      const std::vector<std::string>& attachments) {
    // The proof must come from the device this connection authenticated with.
    if (proof.device_key != c.device_key) return invalid("sign with this connection's device");
    // A signed_at more than ten minutes away from now in either direction is refused.
    if (std::llabs(proof.signed_at - now_ms()) > kSignedAtSlackMs)
      return invalid("the signature's time is off; check the clock");
    // The signed fields bind the channel fingerprint, room, author and, for edits, the edited id,
    // so a signature cannot be replayed in another channel, room or message.
    protocol::MessageSigningFields fields{fp, room, c.user, edit_of, body, {}};
    for (auto& a : attachments) fields.attachments.emplace_back(a);
    if (!protocol::verify_message_proof(proof, c.cert, options.auth_keys, fields))
      return invalid("the signature doesn't match the message");
    return {};
  }

  // Shared by plain and signed sends. Every check runs before a message id is taken, so refused
  // requests use up no ids. Proofs go out before MessageCreated, so clients hold the proof when
  // the message arrives.
  Handled create_message(const ClientPtr& c, std::int64_t room_id, const std::string& body, std::uint64_t nonce,
                         const std::vector<std::string>& ids, const protocol::MessageProof* proof) {
    if (!may(*c, Permissions::SEND_MESSAGES)) return forbidden();
    auto* room = find_room(room_id);
    if (!room || room->kind != protocol::RoomKind::Text) return not_found("text room not found");
    if (auto r = check_body(body, ids.size())) return r;
    // Checked after the body, so an empty body with five images fails here rather than in
    // check_body.
    if (ids.size() > kMaxAttachments) return invalid("up to 4 images per message");
    if (!ids.empty() && !may(*c, Permissions::ATTACH_FILES)) return forbidden();
    std::vector<protocol::Attachment> attachments;
    for (auto& id : ids) {
      auto f = files.find(id);
      // Attachments must refer to files already uploaded on a media stream.
      if (f == files.end()) return invalid("upload the images first");
      attachments.push_back(f->second.attachment);
    }
    if (proof)
      if (auto r = check_proof(*c, *proof, room_id, std::nullopt, body, ids)) return r;
    StoredMessage sm;
    sm.message = protocol::Message{next_message_id++, room_id, c->user, body, now_ms(), std::nullopt,
                                   std::move(attachments)};
    if (proof) sm.proof = *proof;
    auto& list = history[room_id];
    list.push_back(std::move(sm));
    const auto& stored = list.back();
    broadcast(proofs_of({&stored}));
    // Only the sender's copy carries its nonce, letting it match the echo to its pending message.
    for (auto& [id, other] : clients) {
      std::optional<std::uint64_t> n;
      if (other == c) n = nonce;
      send(other, ServerMessage{ServerMessage::MessageCreated{stored.message, n}});
    }
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::SendMessage& m) {
    return create_message(c, m.room_id, m.body, m.nonce, m.attachments, nullptr);
  }
  Handled on(const ClientPtr& c, const ClientMessage::SendMessageSigned& m) {
    return create_message(c, m.room_id, m.body, m.nonce, m.attachments, &m.proof);
  }

  // Only the author may edit. A signed edit is checked against the message's room, its id as
  // edit_of and its existing attachment ids; attachments cannot change.
  Handled edit_message(const ClientPtr& c, std::int64_t id, const std::string& body,
                       const protocol::MessageProof* proof) {
    auto* sm = find_message(id);
    if (!sm) return not_found("message not found");
    if (sm->message.author_id != c->user) return forbidden("only the author edits a message");
    if (auto r = check_body(body, sm->message.attachments.size())) return r;
    std::vector<std::string> ids;
    for (auto& a : sm->message.attachments) ids.push_back(a.id);
    if (proof)
      if (auto r = check_proof(*c, *proof, sm->message.room_id, id, body, ids)) return r;
    sm->message.body = body;
    sm->message.edited_at = now_ms();
    // An unsigned edit drops any earlier proof, since that proof covered the old body.
    sm->proof = proof ? std::optional(*proof) : std::nullopt;
    broadcast(proofs_of({sm}));
    broadcast(ServerMessage{ServerMessage::MessageEdited{sm->message}});
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::EditMessage& m) {
    return edit_message(c, m.message_id, m.body, nullptr);
  }
  Handled on(const ClientPtr& c, const ClientMessage::EditMessageSigned& m) {
    return edit_message(c, m.message_id, m.body, &m.proof);
  }

  Handled on(const ClientPtr& c, const ClientMessage::DeleteMessage& m) {
    auto* sm = find_message(m.message_id);
    if (!sm) return not_found("message not found");
    // Authors delete their own messages; others need MANAGE_MESSAGES.
    if (sm->message.author_id != c->user && !may(*c, Permissions::MANAGE_MESSAGES)) return forbidden();
    const auto room = sm->message.room_id;
    std::erase_if(history[room], [&](auto& x) { return x.message.id == m.message_id; });
    // A report on the message stays, marked as no longer there, so moderators still see what was
    // reported.
    if (auto r = reports.find(m.message_id); r != reports.end()) r->second.still_there = false;
    broadcast(ServerMessage{ServerMessage::MessageDeleted{room, m.message_id}});
    return {};
  }

  // Returns up to 100 messages ending just before the id given in before, or the newest ones. With
  // ids 1..250 in a room, before 201 and limit 50, it returns 151..200 and flags more, since 200
  // are available.
  Handled on(const ClientPtr& c, const ClientMessage::RequestHistory& m) {
    auto* room = find_room(m.room_id);
    if (!room || room->kind != protocol::RoomKind::Text) return not_found("text room not found");
    // A limit of 0 becomes 1, and anything above 100 becomes 100.
    const std::size_t limit = std::clamp<std::size_t>(m.limit, 1, 100);
    // operator[] may create an empty list for a room with no messages; empty lists produce no room
    // head and save nothing.
    auto& list = history[m.room_id];
    auto end = list.end();
    if (m.before)
      end = std::lower_bound(list.begin(), list.end(), *m.before,
                             [](const StoredMessage& x, std::int64_t v) { return x.message.id < v; });
    const auto available = static_cast<std::size_t>(end - list.begin());
    auto begin = end - static_cast<std::ptrdiff_t>(std::min(limit, available));
    ServerMessage::History page{m.room_id, {}, available > limit};
    std::vector<const StoredMessage*> shown;
    for (auto it = begin; it != end; ++it) {
      page.messages.push_back(it->message);
      shown.push_back(&*it);
    }
    // Proofs go before the page so the client can check messages as they arrive.
    send(c, proofs_of(shown));
    send(c, ServerMessage{std::move(page)});
    return {};
  }

  // Joins or rejoins a voice room, carrying over the user's remembered mute and deafen flags.
  Handled on(const ClientPtr& c, const ClientMessage::JoinVoice& m) {
    if (!may(*c, Permissions::SPEAK)) return forbidden();
    auto* room = find_room(m.room_id);
    if (!room || room->kind != protocol::RoomKind::Voice) return not_found("voice room not found");
    // Switching rooms ends the old voice state, shares and watching first; rejoining the same room
    // keeps them and only rebroadcasts.
    if (auto v = voice.find(c->user); v != voice.end() && v->second.room_id != m.room_id) end_voice(*c);
    auto [muted, deafened] = voice_flags[c->user];
    protocol::VoiceState state{c->user, m.room_id, c->ssrc, muted, deafened};
    voice[c->user] = state;
    broadcast(ServerMessage{ServerMessage::VoiceStateChanged{state}});
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::LeaveVoice&) {
    end_voice(*c);
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::SetVoiceState& m) {
    // Stored even when the user is not in voice, so the choice applies on the next JoinVoice.
    voice_flags[c->user] = {m.muted, m.deafened};
    if (auto v = voice.find(c->user); v != voice.end()) {
      v->second.muted = m.muted;
      v->second.deafened = m.deafened;
      broadcast(ServerMessage{ServerMessage::VoiceStateChanged{v->second}});
    }
    return {};
  }

  // Makes an invite owned by the requester; only the requester hears of it.
  Handled on(const ClientPtr& c, const ClientMessage::CreateInvite& m) {
    if (!may(*c, Permissions::CREATE_INVITES)) return forbidden();
    // A limit of zero uses is refused; no limit at all means unlimited.
    if (m.max_uses && *m.max_uses == 0) return invalid("an invite needs at least one use");
    protocol::Invite inv{random_code(), c->user, m.max_uses, std::nullopt};
    if (m.expires_in) {
      // Expiry is capped at ten years ahead, which also keeps a huge expires_in from overflowing
      // when added to now.
      constexpr std::uint64_t kTenYears = 10ull * 365 * 86400;
      inv.expires_at = now_s() + static_cast<std::int64_t>(std::min(*m.expires_in, kTenYears));
    }
    invites[inv.code] = inv;
    send(c, ServerMessage{ServerMessage::InviteCreated{inv}});
    return {};
  }

  // Drops spent invites, then lists all invites for managers or only the caller's own otherwise.
  // ListInvites counts as keeping nothing, so the pruning reaches disk only with a later save.
  std::vector<protocol::Invite> invites_for(const Client& c) {
    drop_spent_invites();
    std::vector<protocol::Invite> out;
    const bool all = may(c, Permissions::MANAGE_INVITES);
    for (auto& [code, inv] : invites)
      if (all || inv.created_by == c.user) out.push_back(inv);
    return out;
  }

  Handled on(const ClientPtr& c, const ClientMessage::RevokeInvite& m) {
    auto it = invites.find(m.code);
    if (it == invites.end()) return not_found("invite not found");
    // Creators revoke their own invites; others need MANAGE_INVITES.
    if (it->second.created_by != c->user && !may(*c, Permissions::MANAGE_INVITES)) return forbidden();
    invites.erase(it);
    send(c, ServerMessage{ServerMessage::Invites{invites_for(*c)}});
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::ListInvites&) {
    if (!may(*c, Permissions::CREATE_INVITES) && !may(*c, Permissions::MANAGE_INVITES)) return forbidden();
    send(c, ServerMessage{ServerMessage::Invites{invites_for(*c)}});
    return {};
  }

  // Sends the user their current permissions if connected, after a role change.
  void tell_permissions(const Uuid& user) {
    if (auto it = clients.find(user); it != clients.end())
      send(it->second, ServerMessage{ServerMessage::YourPermissions{perms(user)}});
  }

  // The actor may act on the target only from a higher role.
  Handled check_target(const Client& c, const Uuid& target, Permissions needed) {
    if (!may(c, needed)) return forbidden();
    auto* t = member(target);
    if (!t) return not_found("member not found");
    // member(c.user) is non-null here because handle refuses non-members before any handler runs.
    if (target == c.user || rank(t->role) >= rank(member(c.user)->role)) return forbidden();
    return {};
  }

  // Sets a lower-ranked member's role; MANAGE_ROLES is owner-only, so in effect only the owner
  // changes roles.
  Handled on(const ClientPtr& c, const ClientMessage::SetRole& m) {
    if (auto r = check_target(*c, m.user_id, Permissions::MANAGE_ROLES)) return r;
    if (m.role == Role::Owner) return invalid("transfer the ownership instead");
    auto* t = member(m.user_id);
    t->role = m.role;
    broadcast(ServerMessage{ServerMessage::MemberUpserted{*t}});
    tell_permissions(m.user_id);
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::Kick& m) {
    if (auto r = check_target(*c, m.user_id, Permissions::KICK)) return r;
    remove_member(m.user_id, false);
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::Ban& m) {
    if (auto r = check_target(*c, m.user_id, Permissions::BAN)) return r;
    auto* t = member(m.user_id);
    // The ban keeps the name and display name from before removal, for the ban list.
    bans[m.user_id] = protocol::Ban{m.user_id, t->username, t->display_name, now_s()};
    remove_member(m.user_id, true);
    return {};
  }

  std::vector<protocol::Ban> ban_list() {
    std::vector<protocol::Ban> out;
    for (auto& [id, b] : bans) out.push_back(b);
    return out;
  }

  Handled on(const ClientPtr& c, const ClientMessage::Unban& m) {
    if (!may(*c, Permissions::BAN)) return forbidden();
    // erase returns the count removed, so zero means there was no such ban.
    if (!bans.erase(m.user_id)) return not_found("ban not found");
    send(c, ServerMessage{ServerMessage::Bans{ban_list()}});
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::ListBans&) {
    if (!may(*c, Permissions::BAN)) return forbidden();
    send(c, ServerMessage{ServerMessage::Bans{ban_list()}});
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::SetName& m) {
    if (!may(*c, Permissions::MANAGE_SERVER)) return forbidden();
    if (!valid_name(m.name)) return invalid("names must be 1-64 characters");
    name = m.name;
    broadcast(ServerMessage{ServerMessage::ServerUpdated{name, join_policy}});
    return {};
  }

  // Changes the join policy and optionally the password. A new password must be 4 to 256
  // characters, and a password policy needs one set now or earlier.
  Handled on(const ClientPtr& c, const ClientMessage::SetAccess& m) {
    if (!may(*c, Permissions::MANAGE_SERVER)) return forbidden();
    if (m.password) {
      const auto n = char_count(*m.password);
      if (n < 4 || n > 256) return invalid("password must be 4-256 characters");
    }
    if (needs_password(m.join_policy) && !m.password && !password) return invalid("set a password for this policy");
    join_policy = m.join_policy;
    // Omitting the password keeps the current one; this request never clears it.
    if (m.password) password = m.password;
    broadcast(ServerMessage{ServerMessage::ServerUpdated{name, join_policy}});
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::LeaveChannel&) {
    // The owner must hand over ownership first, so the channel never loses its owner this way.
    if (owner == c->user) return invalid("transfer the ownership before leaving");
    // LeftServer goes out before remove_member marks the client gone.
    send(c, ServerMessage{ServerMessage::LeftServer{}});
    remove_member(c->user, std::nullopt);
    return {};
  }

  // Only the current owner may hand over, and the old owner becomes Admin.
  Handled on(const ClientPtr& c, const ClientMessage::TransferOwnership& m) {
    if (owner != c->user) return forbidden();
    auto* t = member(m.user_id);
    if (!t) return not_found("member not found");
    if (m.user_id == c->user) return invalid("you own the channel already");
    t->role = Role::Owner;
    owner = m.user_id;
    auto* me = member(c->user);
    me->role = Role::Admin;
    broadcast(ServerMessage{ServerMessage::MemberUpserted{*t}});
    broadcast(ServerMessage{ServerMessage::MemberUpserted{*me}});
    tell_permissions(m.user_id);
    tell_permissions(c->user);
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::Typing& m) {
    if (!may(*c, Permissions::SEND_MESSAGES)) return forbidden();
    auto* room = find_room(m.room_id);
    if (!room || room->kind != protocol::RoomKind::Text) return not_found("text room not found");
    // The typer does not get their own notice.
    broadcast(ServerMessage{ServerMessage::Typing{m.room_id, c->user}}, c.get());
    return {};
  }

  // Takes a renewed identity certificate for the same user and device, updates the stored device
  // certificate used with later proofs, and broadcasts profile changes only when something
  // differs.
  Handled on(const ClientPtr& c, const ClientMessage::RefreshCertificate& m) {
    auto claims = protocol::verify_identity_cert(m.cert, options.auth_keys);
    if (!claims) return invalid("the certificate does not check out");
    if (claims->user_id != c->user) return invalid("the certificate names another user");
    if (claims->device_key != c->device_key) return invalid("the certificate names another device");
    c->cert = m.cert;
    device_certs[claims->device_key] = m.cert;
    auto* me = member(c->user);
    if (me->username != claims->username || me->display_name != claims->display_name || me->avatar != claims->avatar) {
      me->username = claims->username;
      me->display_name = claims->display_name;
      me->avatar = claims->avatar;
      broadcast(ServerMessage{ServerMessage::MemberUpserted{*me}});
    }
    return {};
  }

  // Files or adds to a report on someone else's message. Each new report reopens it and appends an
  // entry, and the daily limit counts reports per reporter.
  Handled on(const ClientPtr& c, const ClientMessage::ReportMessage& m) {
    auto* sm = find_message(m.message_id);
    if (!sm) return not_found("message not found");
    if (sm->message.author_id == c->user) return invalid("that's your own message");
    if (char_count(m.note) > kMaxNote || !protocol::is_valid_text(m.note))
      return invalid("notes go up to 1000 characters");
    auto& times = report_times[c->user];
    // Drops timestamps a day or more old, so the limit is over a rolling 86400 seconds: after 20
    // reports, the next is allowed once the oldest ages out.
    std::erase_if(times, [now = now_s()](std::int64_t t) { return t <= now - 86400; });
    if (times.size() >= kReportsPerDay) return {{ErrorCode::RateLimited, "too many reports today"}};
    // Counted only after validation, so refused reports do not use up the allowance.
    times.push_back(now_s());
    auto& r = reports[m.message_id];
    // The stored copy is refreshed on each report, showing the message as it is now.
    r.message = sm->message;
    r.still_there = true;
    r.open = true;
    r.reporters.insert(c->user);
    r.entries.push_back(protocol::ReportEntry{m.reason, m.note, now_s()});
    send(c, ServerMessage{ServerMessage::ReportSent{m.message_id}});
    // Moderators get the updated count of open reports.
    broadcast_if(ServerMessage{ServerMessage::ReportsOpen{open_reports()}}, Permissions::MANAGE_MESSAGES);
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::ListReports&) {
    if (!may(*c, Permissions::MANAGE_MESSAGES)) return forbidden();
    ServerMessage::Reports list;
    for (auto& [id, r] : reports)
      if (r.open) list.value.push_back(protocol::Report{r.message, r.still_there, r.entries});
    send(c, ServerMessage{std::move(list)});
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::ResolveReport& m) {
    if (!may(*c, Permissions::MANAGE_MESSAGES)) return forbidden();
    auto it = reports.find(m.message_id);
    if (it == reports.end() || !it->second.open) return not_found("report not found");
    // Resolving erases the report, so a later report on the same message starts with fresh
    // entries.
    reports.erase(it);
    broadcast_if(ServerMessage{ServerMessage::ReportsOpen{open_reports()}}, Permissions::MANAGE_MESSAGES);
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::SetRules& m) {
    if (!may(*c, Permissions::MANAGE_SERVER)) return forbidden();
    // Only the plain-text check runs here.
    if (!protocol::is_valid_text(m.text)) return invalid("rules must be up to 8000 characters of plain text");
    rules = m.text;
    broadcast(ServerMessage{ServerMessage::Rules{rules}});
    return {};
  }

  // ------------------------------------------------------------ screen shares (signalling only)

  void end_share(std::uint32_t id) {
    auto it = shares.find(id);
    if (it == shares.end()) return;
    for (auto& viewer : it->second.viewers)
      if (auto v = clients.find(viewer); v != clients.end()) v->second->watching.erase(id);
    shares.erase(it);
    broadcast(ServerMessage{ServerMessage::ShareEnded{id}});
  }

  // Removes one viewer and updates the sharer's viewer count; nothing happens if the viewer was
  // not watching.
  void unwatch(const Uuid& viewer, std::uint32_t id) {
    auto it = shares.find(id);
    if (it == shares.end() || !it->second.viewers.erase(viewer)) return;
    tell_viewers(it->second);
  }

  // Sends the sharer the current number of viewers, if the sharer is connected.
  void tell_viewers(const ShareState& s) {
    if (auto sharer = clients.find(s.share.user_id); sharer != clients.end())
      send(sharer->second, ServerMessage{ServerMessage::ShareViewers{
                               s.share.share_id, static_cast<std::uint32_t>(s.viewers.size())}});
  }

  ShareState* share_of(std::uint32_t id) {
    auto it = shares.find(id);
    return it == shares.end() ? nullptr : &it->second;
  }

  // Starts a share in the sharer's current voice room; each user may have only one share at a
  // time.
  Handled on(const ClientPtr& c, const ClientMessage::StartShare& m) {
    if (!may(*c, Permissions::SCREEN_SHARE)) return forbidden();
    auto v = voice.find(c->user);
    if (v == voice.end()) return invalid("join a voice room first");
    for (auto& [id, s] : shares)
      if (s.share.user_id == c->user) return invalid("you share a screen already");
    // The room id is present because voice only holds states with a room.
    protocol::Share share{next_share_id++, c->user, *v->second.room_id, m.spec};
    shares[share.share_id] = ShareState{share, {}};
    broadcast(ServerMessage{ServerMessage::ShareStarted{share}});
    return {};
  }

  // Ends the caller's one share; returning inside the loop avoids touching the map after end_share
  // erased the entry.
  Handled on(const ClientPtr& c, const ClientMessage::StopShare&) {
    for (auto& [id, s] : shares)
      if (s.share.user_id == c->user) {
        end_share(id);
        return {};
      }
    return not_found("share not found");
  }

  // Adds the caller as a viewer if they are in the share's voice room. A repeated watch changes
  // nothing and sends no count.
  Handled on(const ClientPtr& c, const ClientMessage::WatchShare& m) {
    auto* s = share_of(m.share_id);
    if (!s) return not_found("share not found");
    auto v = voice.find(c->user);
    if (v == voice.end() || v->second.room_id != s->share.room_id) return invalid("join the share's voice room first");
    if (s->viewers.insert(c->user).second) {
      c->watching.insert(m.share_id);
      tell_viewers(*s);
    }
    return {};
  }

  Handled on(const ClientPtr& c, const ClientMessage::StopWatching& m) {
    // Also clears the client's own set, since unwatch updates only the share side.
    c->watching.erase(m.share_id);
    unwatch(c->user, m.share_id);
    return {};
  }

  // Forwards a keyframe request to the sharer; anyone may ask, without being a viewer.
  Handled on(const ClientPtr&, const ClientMessage::RequestKeyframe& m) {
    auto* s = share_of(m.share_id);
    if (!s) return not_found("share not found");
    if (auto sharer = clients.find(s->share.user_id); sharer != clients.end())
      send(sharer->second, ServerMessage{ServerMessage::KeyframeRequested{m.share_id}});
    return {};
  }

  // Layer offers are accepted and ignored.
  Handled on(const ClientPtr&, const ClientMessage::ShareLayersOffered&) { return {}; }

  // Confirms the chosen layer straight back to the requester; no layer state is kept.
  Handled on(const ClientPtr& c, const ClientMessage::ChooseLayer& m) {
    if (!share_of(m.share_id)) return not_found("share not found");
    send(c, ServerMessage{ServerMessage::ShareLayer{m.share_id, m.layer, protocol::ShareLayerReason{}}});
    return {};
  }

  // Converts an endpoint to the protocol's address form, choosing the v4 or v6 variant by the
  // address family.
  static protocol::SocketAddr socket_addr(const asio::ip::udp::endpoint& ep) {
    if (ep.address().is_v4()) return protocol::SocketAddrV4{ep.address().to_v4().to_bytes(), ep.port()};
    return protocol::SocketAddrV6{ep.address().to_v6().to_bytes(), ep.port()};
  }

  // Passes a viewer's direct-connection offer to the sharer, adding the viewer's address as this
  // server sees it.
  Handled on(const ClientPtr& c, const ClientMessage::DirectOffer& m) {
    auto* s = share_of(m.share_id);
    if (!s) return not_found("share not found");
    auto sharer = clients.find(s->share.user_id);
    if (sharer == clients.end()) return not_found("share not found");
    protocol::DirectPeer peer{socket_addr(c->conn->remote_endpoint()), m.offer};
    send(sharer->second, ServerMessage{ServerMessage::DirectOffer{m.share_id, c->user, std::move(peer)}});
    return {};
  }

  // Only the sharer may answer. The answer goes to the named viewer with the sharer's observed
  // address when an offer is included, or with no peer otherwise.
  Handled on(const ClientPtr& c, const ClientMessage::DirectAnswer& m) {
    auto* s = share_of(m.share_id);
    if (!s || s->share.user_id != c->user) return not_found("share not found");
    auto viewer = clients.find(m.to);
    if (viewer == clients.end()) return not_found("member not found");
    std::optional<protocol::DirectPeer> peer;
    if (m.offer) peer = protocol::DirectPeer{socket_addr(c->conn->remote_endpoint()), *m.offer};
    send(viewer->second, ServerMessage{ServerMessage::DirectAnswer{m.share_id, std::move(peer)}});
    return {};
  }
};

// Server holds Impl behind a pointer, so construction loads or creates the channel state before
// start is called.
Server::Server(asio::io_context& io, Options options) : impl_(std::make_unique<Impl>(io, std::move(options))) {}
Server::~Server() = default;

std::expected<void, std::string> Server::start() { return impl_->start(); }
void Server::stop() { impl_->stop(); }
std::string Server::host() const { return impl_->options.host; }
// Zero until start succeeds.
std::uint16_t Server::port() const { return impl_->bound_port; }
protocol::Fingerprint Server::fingerprint() const { return impl_->fp; }
std::string Server::invite_link() const {
  // Built from the bound port, so it is meaningful only after start; it carries the start invite
  // code and the certificate fingerprint.
  return protocol::invite_link(host(), port(), impl_->fp.fmt_display(), impl_->start_invite);
}

}  // namespace pilsar::local_channel
