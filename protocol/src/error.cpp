/*
 * Turns a ProtocolError into readable text chosen by its kind, adding the stored text, frame
 * length or encoding error text where that kind carries one.
 */
#include "pilsar/protocol/error.hpp"

namespace pilsar::protocol {

std::string ProtocolError::fmt_display() const {
  switch (kind) {
    case Encoding: return "encoding error: " + std::string(encoding_error_text(encoding_error));
    case FrameTooLarge: return "frame of " + std::to_string(length) + " bytes exceeds the limit";
    case Io: return "io error: " + text;
    case UnknownAuthKey: return "unknown auth key id `" + text + "`";
    case InvalidSignature: return "invalid signature";
    case CertificateExpired: return "certificate expired";
    case CertificateNotYetValid: return "certificate not yet valid";
    case Malformed: return "malformed: " + text;
    case InvalidServerAddress: return "invalid server address: " + text;
  }
  // Reached only when kind holds a value outside the listed cases, since each case returns.
  return "unknown protocol error";
}

}  // namespace pilsar::protocol
