#pragma once
// A channel server for tests, over loopback QUIC on its own thread. It opens
// the control stream, sends its hello, checks the client's hello (the
// certificate against the account service's keys, the proof over its
// challenge and its own certificate's fingerprint), answers Welcome or a
// chosen reply, then records requests, sends scripted messages and relays
// voice datagrams back in the relayed layout. It can misbehave on command.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pilsar/protocol/hello.hpp>
#include <pilsar/protocol/messages.hpp>
#include <pilsar/protocol/sign.hpp>

namespace pilsar::testing {

struct ChannelServerOptions {
  bool ipv6 = false;                               // [::1] instead of 127.0.0.1
  std::vector<protocol::AuthPublicKey> auth_keys;  // the account service's keys
};

enum class HelloMode : unsigned char {
  Normal,
  Silent,          // accepts the connection and never opens a stream
  CloseStream,     // opens the control stream and finishes it at once
  CloseMidHello,   // sends its hello, then closes the connection ("restart")
  OversizedFrame,  // announces a hello of 1048577 bytes
  Garbage,         // a hello payload that is not a number
};

struct SeenHello {
  protocol::ClientHello hello;
  bool certificate_ok = false;
  bool proof_ok = false;
};

class ChannelServer {
 public:
  explicit ChannelServer(ChannelServerOptions options = {});
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  std::string host() const;  // "127.0.0.1" or "::1"
  std::uint16_t port() const;
  protocol::Fingerprint fingerprint() const;

  // For the connections that follow.
  void set_mode(HelloMode mode);
  void set_hello_protocol(std::uint16_t protocol);  // 2 by default
  void set_welcome(protocol::Welcome welcome);
  // The answer to the client hello instead of the Welcome (Rejected, Pong, ...);
  // nothing returns to the Welcome.
  void set_reply(std::optional<protocol::ServerMessage> reply);
  // Sent right after each Welcome.
  void set_script(std::vector<protocol::ServerMessage> script);
  // The ssrc written into relayed copies of the client's voice datagrams.
  void set_relay_ssrc(std::uint32_t ssrc);

  // To the client of the newest welcomed connection, in order; false when
  // there is none or the write failed.
  bool send(const std::vector<protocol::ServerMessage>& messages);
  bool send(const protocol::ServerMessage& message) { return send(std::vector{message}); }
  // Starts writing `count` messages made by `make` (given 0, 1, ...) to the
  // newest welcomed client as fast as it reads them, without waiting; false
  // when there is no client. flooded() counts those written so far.
  bool flood(std::function<protocol::ServerMessage(std::uint64_t)> make, std::uint64_t count);
  std::uint64_t flooded() const;
  // Raw bytes on the control stream (e.g. a bad frame).
  bool send_raw(std::vector<std::uint8_t> bytes);
  bool send_datagram(std::vector<std::uint8_t> datagram);
  // One unidirectional stream holding these bytes, then finished.
  bool send_uni(std::vector<std::uint8_t> bytes);
  // Closes the newest connection with code 0 and the reason.
  void close_client(const std::string& reason);
  // Stops the endpoint and listens again on the same port, with the same
  // certificate or a new one.
  void restart(bool new_certificate = false);

  // What the server saw.
  std::vector<SeenHello> hellos() const;
  std::vector<protocol::ClientMessage> messages() const;
  std::vector<std::vector<std::uint8_t>> datagrams() const;
  // Close reasons the clients sent ("bye", "version", ...).
  std::vector<std::string> close_reasons() const;
  std::size_t connections() const;

  // Waits (bounded) until the predicate over the server holds.
  bool wait_for(const std::function<bool(const ChannelServer&)>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pilsar::testing
