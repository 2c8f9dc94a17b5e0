#pragma once
// A channel server that several clients use at once, for trying the client by
// hand and for end-to-end tests: rooms, messages with history and signatures,
// members with roles and presence, voice relay, stored files, invites, bans,
// reports and rules. Everything lives in memory and runs on the one thread
// that runs the io_context; given a data directory, what the channel holds is
// also kept there, so a restarted server carries on where it stopped.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pilsar/protocol/enums.hpp>
#include <pilsar/protocol/helpers.hpp>
#include <pilsar/protocol/sign.hpp>
#include <pilsar/quic/certificate.hpp>

namespace asio {
class io_context;
}

namespace pilsar::local_channel {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::vector<protocol::AuthPublicKey> auth_keys;
  std::string name = "Local channel";
  // The username that owns the channel; without one the first user to join does.
  std::optional<std::string> owner;
  std::uint64_t max_upload_bytes = 10 * 1024 * 1024;
  protocol::JoinPolicy join_policy = protocol::JoinPolicy::Open;
  std::optional<std::string> password;
  // The server's TLS identity; a fresh one when absent. A restarted server
  // given the same identity keeps its fingerprint, so saved channels reconnect.
  std::optional<quic::SelfSignedCertificate> identity;
  // Where rooms, members, history, invites, bans, reports and stored files
  // are kept: read at start (what was kept wins over name, join policy and
  // password above), written shortly after each change and at stop. None:
  // memory only.
  std::optional<std::filesystem::path> data_dir;
  // Messages of someone who left sent to each client in the first text room
  // right after its welcome, as fast as it reads them (not stored).
  std::uint64_t flood = 0;
};

class Server {
 public:
  Server(asio::io_context& io, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting; the system's text when the address is taken.
  // Call before running the io_context.
  std::expected<void, std::string> start();
  // Closes every connection ("shutdown") and stops accepting.
  void stop();

  std::string host() const;
  std::uint16_t port() const;
  protocol::Fingerprint fingerprint() const;
  // An unlimited invite made at start, as a link with the fingerprint.
  std::string invite_link() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Width and height from the header of a JPEG, PNG, GIF or WebP file of that
// kind; nothing when the bytes are not such a file.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(protocol::ImageKind kind,
                                                                  std::span<const std::uint8_t> bytes);

}  // namespace pilsar::local_channel
