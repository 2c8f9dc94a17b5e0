#pragma once
// The protocol library's error, with fixed lower-case English texts.
#include <cstdint>
#include <string>

#include "pilsar/protocol/encoding.hpp"

namespace pilsar::protocol {

struct ProtocolError {
  enum Kind : std::uint8_t {
    Encoding,
    FrameTooLarge,
    Io,
    UnknownAuthKey,
    InvalidSignature,
    CertificateExpired,
    CertificateNotYetValid,
    Malformed,
    InvalidServerAddress,
  };

  Kind kind = Io;
  EncodingError encoding_error = EncodingError::Truncated;  // Encoding
  std::uint64_t length = 0;                                 // FrameTooLarge
  std::string text;  // Io: the I/O error; UnknownAuthKey: key id; Malformed: detail; InvalidServerAddress: input

  static ProtocolError encoding(EncodingError e) { return {Encoding, e, 0, {}}; }
  static ProtocolError frame_too_large(std::uint64_t n) { return {FrameTooLarge, {}, n, {}}; }
  static ProtocolError io(std::string what) { return {Io, {}, 0, std::move(what)}; }
  static ProtocolError unknown_auth_key(std::string key_id) { return {UnknownAuthKey, {}, 0, std::move(key_id)}; }
  static ProtocolError invalid_signature() { return {InvalidSignature, {}, 0, {}}; }
  static ProtocolError malformed(std::string detail) { return {Malformed, {}, 0, std::move(detail)}; }
  static ProtocolError invalid_server_address(std::string input) {
    return {InvalidServerAddress, {}, 0, std::move(input)};
  }

  // "encoding error: ...", "frame of N bytes exceeds the limit", "io error: ...", ...
  std::string fmt_display() const;
  bool operator==(const ProtocolError&) const = default;
};

}  // namespace pilsar::protocol
