/*
 * Names and wire codecs of the reject-reason, share-layer-reason and permission types. A reason is
 * encoded as its kind byte, followed by a payload only for the one kind that carries one: the
 * server's version for VersionMismatch, or the viewer count for Crowd. Decoding refuses unknown
 * kinds. Permissions print as their named flags, with any unnamed bits added in hex.
 */
#include "pilsar/protocol/enums.hpp"

#include <charconv>

namespace pilsar::protocol {

namespace {
// The order of these names must match the Kind values; the static_asserts below check only the
// count.
constexpr std::string_view REJECT_NAMES[] = {
    "VersionMismatch", "InvalidCertificate", "CertificateExpired", "InvalidProof",
    "Banned",          "InviteRequired",     "InvalidInvite",      "PasswordRequired",
    "WrongPassword",   "Unclaimed",          "TooManyAttempts",    "ServerFull",
};
constexpr std::string_view LAYER_REASON_NAMES[] = {"Chosen", "Network", "Crowd", "Restored"};
constexpr std::string_view PERMISSION_NAMES[] = {
    "SEND_MESSAGES",  "SPEAK", "CREATE_INVITES", "MANAGE_ROOMS",  "MANAGE_MESSAGES", "MANAGE_INVITES",
    "KICK",           "BAN",   "MANAGE_ROLES",   "MANAGE_SERVER", "ATTACH_FILES",    "SCREEN_SHARE",
};
// With 12 names this is 0xFFF, bits 0 through 11.
constexpr std::uint64_t NAMED_BITS = (1ull << std::size(PERMISSION_NAMES)) - 1;
static_assert(std::size(REJECT_NAMES) == RejectReason::COUNT);
static_assert(std::size(LAYER_REASON_NAMES) == ShareLayerReason::COUNT);
}  // namespace

// An out-of-range kind prints as "?" instead of indexing past the table.
std::string_view RejectReason::name() const { return kind < COUNT ? REJECT_NAMES[kind] : "?"; }
std::string_view ShareLayerReason::name() const { return kind < COUNT ? LAYER_REASON_NAMES[kind] : "?"; }

void Codec<RejectReason>::encode(const RejectReason& v, Bytes& out) {
  out.push_back(v.kind);
  if (v.kind == RejectReason::VersionMismatch) write_varint(v.server, out);
}

void Codec<RejectReason>::decode(Reader& r, RejectReason& v) {
  const std::uint32_t i = r.u32();
  if (r.failed()) return;
  if (i >= RejectReason::COUNT) return r.fail(EncodingError::InvalidValue);
  v.kind = static_cast<RejectReason::Kind>(i);
  // Every other kind sets server to 0, so a reused value keeps no stale version; the same holds
  // for viewers below.
  v.server = v.kind == RejectReason::VersionMismatch ? r.u16() : 0;
}

void Codec<ShareLayerReason>::encode(const ShareLayerReason& v, Bytes& out) {
  out.push_back(v.kind);
  if (v.kind == ShareLayerReason::Crowd) write_varint(v.viewers, out);
}

void Codec<ShareLayerReason>::decode(Reader& r, ShareLayerReason& v) {
  const std::uint32_t i = r.u32();
  if (r.failed()) return;
  if (i >= ShareLayerReason::COUNT) return r.fail(EncodingError::InvalidValue);
  v.kind = static_cast<ShareLayerReason::Kind>(i);
  v.viewers = v.kind == ShareLayerReason::Crowd ? r.u32() : 0;
}

// Returns one pair for each set named bit, lowest bit first. Bits above the named ones are left
// out here, and fmt_debug prints them separately.
std::vector<std::pair<std::string_view, Permissions>> Permissions::named_flags() const {
  std::vector<std::pair<std::string_view, Permissions>> out;
  for (std::size_t i = 0; i < std::size(PERMISSION_NAMES); ++i)
    if (bits & (1ull << i)) out.emplace_back(PERMISSION_NAMES[i], Permissions{1ull << i});
  return out;
}

// Examples: bits 0b11 give "Permissions(SEND_MESSAGES | SPEAK)", bits 0 give "Permissions(0x0)",
// and bit 1 together with bit 12 gives "Permissions(SPEAK | 0x1000)".
std::string Permissions::fmt_debug() const {
  std::string out = "Permissions(";
  bool any = false;
  for (const auto& [name, flag] : named_flags()) {
    if (any) out += " | ";
    out += name;
    any = true;
  }
  const std::uint64_t rest = bits & ~NAMED_BITS;
  if (rest || !any) {
    if (any) out += " | ";
    // 64 bits need at most 16 hex digits, so to_chars always fits; no terminator is written.
    char buf[17];
    auto r = std::to_chars(buf, buf + sizeof buf, rest, 16);
    out += "0x";
    out.append(buf, r.ptr);
  }
  out += ')';
  return out;
}

}  // namespace pilsar::protocol
