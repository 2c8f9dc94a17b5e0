/*
 * Helpers for the hello exchange: the client's version text and feature list, reading the leading
 * protocol version of a payload, and coding hello records through the shared record encoder.
 */
#include "pilsar/protocol/hello.hpp"

namespace pilsar::protocol {

std::string client_version_string() { return "0.3.10"; }

std::vector<std::string> protocol_features() {
  return {std::begin(PROTOCOL_FEATURES), std::end(PROTOCOL_FEATURES)};
}

std::optional<std::uint16_t> peek_protocol_version(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  const std::uint16_t v = r.u16();
  // A payload shorter than two bytes leaves the reader failed, so no version is given.
  if (r.failed()) return std::nullopt;
  return v;
}

std::expected<ServerHello, EncodingError> decode_server_hello(std::span<const std::uint8_t> payload) {
  return decode_record<ServerHello>(payload);
}

void encode_client_hello(const ClientHello& hello, Bytes& out) { encode_value(hello, out); }

}  // namespace pilsar::protocol
