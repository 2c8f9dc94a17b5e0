#pragma once
#include <cstdint>
#include <string>

namespace pilsar::quic {

enum class ErrorKind : std::uint8_t {
  ApplicationClosed,  // the peer closed with an application code and reason
  LocallyClosed,      // this side closed the connection
  TimedOut,           // idle timeout or handshake timeout
  Transport,          // transport or TLS failure (pin mismatch included)
  EndpointStopping,   // the endpoint was shut down
  StreamReset,        // the peer reset the stream it was sending (code)
  StreamStopped,      // the peer stopped reading what this side sends (code)
  FinishedEarly,      // the stream ended before the bytes asked for
  TooLong,            // the stream held more than the limit
  ClosedStream,       // the local side was already finished or reset
  Refused,            // a connection could not be started
  Cancelled,          // the wait was cancelled by the caller
};

struct Error {
  ErrorKind kind{};
  std::string text;        // the description shown to callers
  std::uint64_t code = 0;  // application code of a close, reset or stop
  std::string reason;      // the peer's close reason

  // True when the whole connection is gone (not just one stream).
  bool connection_lost() const {
    return kind <= ErrorKind::EndpointStopping;
  }
};

}  // namespace pilsar::quic
