/*
 * Entry points for client and server messages. They encode into a byte buffer, decode from a
 * payload, read a framed server message and write a framed client message. Each one delegates to
 * the generic record, frame and debug helpers, where the wire format is defined.
 */
#include "pilsar/protocol/messages.hpp"

#include "pilsar/protocol/debug.hpp"

namespace pilsar::protocol {

std::expected<ServerMessage, EncodingError> decode_server_message(std::span<const std::uint8_t> payload) {
  return decode_record<ServerMessage>(payload);
}

void encode_client_message(const ClientMessage& msg, Bytes& out) { encode_value(msg, out); }

void encode_server_message(const ServerMessage& msg, Bytes& out) { encode_value(msg, out); }

std::expected<ClientMessage, EncodingError> decode_client_message(std::span<const std::uint8_t> payload) {
  return decode_record<ClientMessage>(payload);
}

std::expected<std::optional<ServerMessage>, ProtocolError> read_server_message(ByteStream& stream) {
  return read_frame<ServerMessage>(stream);
}

std::expected<void, ProtocolError> write_client_message(ByteStream& stream, const ClientMessage& msg) {
  return write_frame(stream, msg);
}

// Qualified so that the free function is called and not this member.
std::string ServerMessage::fmt_debug() const { return ::pilsar::protocol::fmt_debug(*this); }
std::string ClientMessage::fmt_debug() const { return ::pilsar::protocol::fmt_debug(*this); }

}  // namespace pilsar::protocol
