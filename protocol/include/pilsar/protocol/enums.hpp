/*
 * Declares the protocol's enums, each written on the wire as its position through the generic
 * FieldlessEnum codec and named through an EnumInfo table. RejectReason and ShareLayerReason are
 * kinds that may carry one value, with their own codec specializations. Permissions is a 64-bit
 * set written as one varint, so bits with no name still round-trip.
 */
#pragma once
// Protocol enums, numbered on the wire by their position, and the
// permission flags.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pilsar/protocol/encoding.hpp"

namespace pilsar::protocol {

// A value's position is its wire number: Member is 0, Admin 1 and Owner 2. Reordering values
// changes their numbers; appending keeps the existing ones.
enum class Role : std::uint8_t { Member, Admin, Owner };
enum class RoomKind : std::uint8_t { Text, Voice };
enum class ImageKind : std::uint8_t { Jpeg, Png, Gif, Webp };
enum class JoinPolicy : std::uint8_t { Open, Password, InviteOnly, InviteAndPassword };
enum class ErrorCode : std::uint8_t { Forbidden, NotFound, InvalidInput, RateLimited, Internal };
enum class ChannelReportReason : std::uint8_t { Spam, Harassment, ChannelRules, Other };
enum class ShareMode : std::uint8_t { Game, Text };
enum class VideoCodec : std::uint8_t { H264 };

// The names table's length is the bound that decoding checks indexes against, so each list must
// match its enum in count and order; a value with no name would be refused as InvalidValue.
#define PILSAR_ENUM_NAMES(E, ...)                                              \
  template <>                                                                  \
  struct EnumInfo<E> {                                                         \
    static constexpr std::string_view names[] = {__VA_ARGS__};                 \
  };

PILSAR_ENUM_NAMES(Role, "Member", "Admin", "Owner")
PILSAR_ENUM_NAMES(RoomKind, "Text", "Voice")
PILSAR_ENUM_NAMES(ImageKind, "Jpeg", "Png", "Gif", "Webp")
PILSAR_ENUM_NAMES(JoinPolicy, "Open", "Password", "InviteOnly", "InviteAndPassword")
PILSAR_ENUM_NAMES(ErrorCode, "Forbidden", "NotFound", "InvalidInput", "RateLimited", "Internal")
PILSAR_ENUM_NAMES(ChannelReportReason, "Spam", "Harassment", "ChannelRules", "Other")
PILSAR_ENUM_NAMES(ShareMode, "Game", "Text")
PILSAR_ENUM_NAMES(VideoCodec, "H264")
#undef PILSAR_ENUM_NAMES

// The variant's name, e.g. "Jpeg" for ImageKind::Jpeg.
template <FieldlessEnum E>
std::string_view enum_name(E e) {
  const auto i = static_cast<std::size_t>(e);
  // An out-of-range value, such as one made by static_cast, gives "?" rather than reading past the
  // table.
  return i < std::size(EnumInfo<E>::names) ? EnumInfo<E>::names[i] : std::string_view("?");
}

// Why the server refused a client hello. Only VersionMismatch carries a value.
struct RejectReason {
  // Numbered from 0, so VersionMismatch is 0 and ServerFull is 11.
  enum Kind : std::uint8_t {
    VersionMismatch,
    InvalidCertificate,
    CertificateExpired,
    InvalidProof,
    Banned,
    InviteRequired,
    InvalidInvite,
    PasswordRequired,
    WrongPassword,
    Unclaimed,
    TooManyAttempts,
    ServerFull,
  };
  // Written by hand rather than derived from Kind: twelve kinds, 0 through 11. Adding a kind means
  // raising it as well.
  static constexpr std::uint32_t COUNT = 12;

  Kind kind = VersionMismatch;
  // Left at 0 for every kind other than VersionMismatch.
  std::uint16_t server = 0;  // the server's protocol number, VersionMismatch only

  static RejectReason version_mismatch(std::uint16_t server) { return {VersionMismatch, server}; }
  std::string_view name() const;
  bool operator==(const RejectReason&) const = default;
};

// Why a screen-share viewer now receives a given layer. Only Crowd carries a value.
struct ShareLayerReason {
  // Chosen is 0 and Restored is 3, so COUNT is 4.
  enum Kind : std::uint8_t { Chosen, Network, Crowd, Restored };
  static constexpr std::uint32_t COUNT = 4;

  Kind kind = Chosen;
  // Left at 0 for every kind other than Crowd.
  std::uint32_t viewers = 0;  // Crowd only

  static ShareLayerReason crowd(std::uint32_t viewers) { return {Crowd, viewers}; }
  std::string_view name() const;
  bool operator==(const ShareLayerReason&) const = default;
};

// A dedicated codec is needed because this type fits neither generic one: it has no EnumInfo names
// and no tie().
template <>
struct Codec<RejectReason> {
  static void encode(const RejectReason& v, Bytes& out);
  static void decode(Reader& r, RejectReason& v);
};
template <>
struct Codec<ShareLayerReason> {
  static void encode(const ShareLayerReason& v, Bytes& out);
  static void decode(Reader& r, ShareLayerReason& v);
};

// What a member may do in a channel: 64 bits, unnamed bits kept.
struct Permissions {
  // Any bit pattern is allowed, including bits 12 to 63, which have no name.
  std::uint64_t bits = 0;

  static const Permissions SEND_MESSAGES;
  static const Permissions SPEAK;
  static const Permissions CREATE_INVITES;
  static const Permissions MANAGE_ROOMS;
  static const Permissions MANAGE_MESSAGES;
  static const Permissions MANAGE_INVITES;
  static const Permissions KICK;
  static const Permissions BAN;
  static const Permissions MANAGE_ROLES;
  static const Permissions MANAGE_SERVER;
  static const Permissions ATTACH_FILES;
  static const Permissions SCREEN_SHARE;

  static constexpr Permissions empty() { return {}; }
  static constexpr Permissions from_bits(std::uint64_t b) { return {b}; }
  constexpr bool is_empty() const { return bits == 0; }
  // Every given bit is set.
  constexpr bool contains(Permissions other) const { return (bits & other.bits) == other.bits; }
  constexpr Permissions operator|(Permissions o) const { return {bits | o.bits}; }
  constexpr Permissions operator&(Permissions o) const { return {bits & o.bits}; }
  constexpr Permissions& operator|=(Permissions o) {
    bits |= o.bits;
    return *this;
  }
  constexpr bool operator==(const Permissions&) const = default;

  // The named flags that are set, in bit order.
  std::vector<std::pair<std::string_view, Permissions>> named_flags() const;
  // Permissions(SEND_MESSAGES | SPEAK | 0x1000); the empty set is Permissions(0x0).
  std::string fmt_debug() const;
};

// Each named flag is a single bit, 0 through 11, so OR-ing flags never overlaps them.
inline constexpr Permissions Permissions::SEND_MESSAGES{1ull << 0};
inline constexpr Permissions Permissions::SPEAK{1ull << 1};
inline constexpr Permissions Permissions::CREATE_INVITES{1ull << 2};
inline constexpr Permissions Permissions::MANAGE_ROOMS{1ull << 3};
inline constexpr Permissions Permissions::MANAGE_MESSAGES{1ull << 4};
inline constexpr Permissions Permissions::MANAGE_INVITES{1ull << 5};
inline constexpr Permissions Permissions::KICK{1ull << 6};
inline constexpr Permissions Permissions::BAN{1ull << 7};
inline constexpr Permissions Permissions::MANAGE_ROLES{1ull << 8};
inline constexpr Permissions Permissions::MANAGE_SERVER{1ull << 9};
inline constexpr Permissions Permissions::ATTACH_FILES{1ull << 10};
inline constexpr Permissions Permissions::SCREEN_SHARE{1ull << 11};

template <>
struct Codec<Permissions> {
  // The whole 64-bit value is written as one varint of up to 10 bytes, so unnamed bits survive
  // encoding and decoding unchanged.
  static void encode(const Permissions& v, Bytes& out) { write_varint(v.bits, out); }
  // No check follows the read: on a faulty varint, u64 returns 0 and the Reader keeps the fault
  // for the caller to find.
  static void decode(Reader& r, Permissions& v) { v.bits = r.u64(); }
};

}  // namespace pilsar::protocol
