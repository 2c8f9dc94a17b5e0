#pragma once
// The hello exchange: the server's first frame and the client's answer.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pilsar/protocol/encoding.hpp"
#include "pilsar/protocol/records.hpp"

namespace pilsar::protocol {

// The protocol number this client speaks and requires.
inline constexpr std::uint16_t PROTOCOL_VERSION = 2;

inline constexpr std::string_view PROTOCOL_FEATURES[] = {
    "avatars",    "attachments", "member-admin",    "bans",    "membership", "single-session", "signed-messages",
    "room-heads", "typing",      "profile-refresh", "reports", "rules",      "update-notice",
};

struct ServerHello {
  std::uint16_t protocol = 0;
  std::string name;
  std::array<std::uint8_t, 32> challenge{};
  std::string version;
  std::vector<std::string> features;
  PILSAR_RECORD(ServerHello, protocol, name, challenge, version, features)
};

struct ClientHello {
  std::uint16_t protocol = PROTOCOL_VERSION;
  IdentityCert cert;
  Bytes proof;
  std::optional<std::string> invite;
  std::optional<std::string> password;
  std::string client_version;
  std::vector<std::string> features;
  PILSAR_RECORD(ClientHello, protocol, cert, proof, invite, password, client_version, features)
};

// "0.3.10"
std::string client_version_string();
// The 13 announced feature names, in order.
std::vector<std::string> protocol_features();

// The leading uint16 varint of a hello payload; nullopt when the payload ends
// first or the third byte is above 3. Looks at nothing after it.
std::optional<std::uint16_t> peek_protocol_version(std::span<const std::uint8_t> payload);
std::expected<ServerHello, EncodingError> decode_server_hello(std::span<const std::uint8_t> payload);
void encode_client_hello(const ClientHello& hello, Bytes& out);

}  // namespace pilsar::protocol
