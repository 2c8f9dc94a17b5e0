// pilsar-local-channel: a channel server for trying the client on this
// machine, in memory or kept in a data directory. Prints "address=",
// "fingerprint=" and "invite=" lines on standard output once it listens, logs
// to standard error, and runs until SIGINT or SIGTERM.
#include <sys/stat.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <pilsar/protocol/invite.hpp>

#include "local_channel/local_channel.hpp"

namespace {

// Printed alone for --help and after the message of every argument error.
constexpr std::string_view kUsage =
    "usage: pilsar-local-channel --key-id ID --public-key BASE64 [--host ADDRESS] [--port N]\n"
    "                            [--name NAME] [--owner USERNAME] [--max-upload BYTES]\n"
    "                            [--identity FILE] [--data DIR] [--watch-pid PID] [--flood N]\n"
    "                            [--join-policy open|password|invite|invite-and-password] [--password TEXT]\n"
    "  --key-id, --public-key  the account service's signing key id and Ed25519 public key (standard base64)\n"
    "  --host                  address to listen on (default 127.0.0.1)\n"
    "  --port                  UDP port (default 0: any free port)\n"
    "  --identity              file with the server's certificate and key; made on first use, so a\n"
    "                          restarted server keeps its fingerprint\n"
    "  --data                  directory that keeps the rooms, members, history, invites, bans, reports\n"
    "                          and files across restarts (default: memory only)\n"
    "  --watch-pid             stop by itself once process PID has ended\n"
    "  --owner                 username that owns the channel (default: the first user to join)\n"
    "  --flood                 N messages sent to each client after its welcome, as fast as it reads\n";

// Returns 2 so main can return it directly; a bad argument thus exits with 2, while failing to
// listen exits with 1.
int fail(std::string_view message) {
  std::cerr << "pilsar-local-channel: " << message << "\n" << kUsage;
  return 2;
}

// True only when the whole text is a number that fits T: "80x", "" and "70000" for a 16-bit port
// all fail. A minus sign is accepted only when T is signed, which is why the process id is checked
// separately for being positive.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The file holds the certificate and the key, each after its length in two bytes.
std::optional<pilsar::quic::SelfSignedCertificate> load_or_make_identity(const std::string& path) {
  pilsar::quic::SelfSignedCertificate id;
  // Any short read gives nothing rather than a fresh identity, so an unreadable file is reported
  // and never overwritten.
  if (std::ifstream in(path, std::ios::binary); in) {
    for (auto* part : {&id.certificate_der, &id.private_key_der}) {
      unsigned char len[2];
      if (!in.read(reinterpret_cast<char*>(len), 2)) return std::nullopt;
      // The length is big-endian: the bytes 0x01 0x2C give 256 + 44 = 300.
      part->resize(std::size_t(len[0]) << 8 | len[1]);
      if (!in.read(reinterpret_cast<char*>(part->data()), std::streamsize(part->size()))) return std::nullopt;
    }
    return id;
  }
  // Reached when the file cannot be opened for reading. The file is written with the owner-only
  // mode that main's umask sets before any option is read.
  id = pilsar::quic::self_signed_certificate();
  std::ofstream out(path, std::ios::binary);
  for (auto* part : {&id.certificate_der, &id.private_key_der}) {
    const unsigned char len[2] = {static_cast<unsigned char>(part->size() >> 8), static_cast<unsigned char>(part->size())};
    out.write(reinterpret_cast<const char*>(len), 2);
    out.write(reinterpret_cast<const char*>(part->data()), std::streamsize(part->size()));
  }
  // If the file could not be created, the writes fail and so does this flush, so nothing is
  // returned instead of an identity that was never saved.
  if (!out.flush()) return std::nullopt;
  return id;
}

int main(int argc, char** argv) {
  using namespace pilsar;
  // The key and what the channel keeps are nobody else's business.
  ::umask(077);
  local_channel::Options options;
  std::string key_id;
  std::string public_key;
  pid_t watch_pid = 0;
  // Every option except --help takes exactly one value, so each pass consumes two arguments.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Catches a trailing option with no value, such as "--port" given last.
    if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--key-id") {
      key_id = value;
    } else if (arg == "--public-key") {
      public_key = value;
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      if (!parse_number(value, options.port)) return fail("bad port: " + value);
    } else if (arg == "--name") {
      options.name = value;
    } else if (arg == "--owner") {
      options.owner = value;
    } else if (arg == "--max-upload") {
      // A limit of zero is refused, as is anything that is not a whole number.
      if (!parse_number(value, options.max_upload_bytes) || options.max_upload_bytes == 0)
        return fail("bad upload limit: " + value);
    } else if (arg == "--join-policy") {
      if (value == "open") options.join_policy = protocol::JoinPolicy::Open;
      else if (value == "password") options.join_policy = protocol::JoinPolicy::Password;
      else if (value == "invite") options.join_policy = protocol::JoinPolicy::InviteOnly;
      else if (value == "invite-and-password") options.join_policy = protocol::JoinPolicy::InviteAndPassword;
      else return fail("bad join policy: " + value);
    } else if (arg == "--flood") {
      if (!parse_number(value, options.flood)) return fail("bad flood count: " + value);
    } else if (arg == "--password") {
      options.password = value;
    } else if (arg == "--watch-pid") {
      // Zero and negative ids are refused; the watch only runs when this value is positive.
      if (!parse_number(value, watch_pid) || watch_pid <= 0) return fail("bad process id: " + value);
    } else if (arg == "--data") {
      options.data_dir = value;
    } else if (arg == "--identity") {
      // The identity is loaded or made as soon as the option is seen, so the file can be created
      // even when a later argument fails.
      auto identity = load_or_make_identity(value);
      if (!identity) return fail("cannot read or write the identity file " + value);
      options.identity = std::move(*identity);
    } else {
      return fail("unknown option " + std::string(arg));
    }
  }
  if (key_id.empty() || public_key.empty()) return fail("--key-id and --public-key are required");
  // Decoding must succeed and give exactly 32 bytes that form a valid Ed25519 public key.
  auto key = protocol::base64_decode(public_key);
  if (!key || key->size() != 32 || !protocol::is_valid_public_key(*key))
    return fail("--public-key is not an Ed25519 public key in standard base64");
  // Both policies that ask for a password need one to compare against.
  if ((options.join_policy == protocol::JoinPolicy::Password ||
       options.join_policy == protocol::JoinPolicy::InviteAndPassword) &&
      !options.password)
    return fail("this join policy needs --password");
  // The key is passed on in its base64 form, paired with its id.
  options.auth_keys.push_back({key_id, public_key});

  asio::io_context io;
  local_channel::Server server(io, options);
  // Must come before io.run(); on failure the system's message is printed and nothing else starts.
  if (auto started = server.start(); !started) {
    std::cerr << "pilsar-local-channel: cannot listen on " << options.host << ": " << started.error() << "\n";
    return 1;
  }
  // std::endl flushes, so a parent polling the log sees all three lines at once; "invite=" comes
  // last, which is why the test harness waits for it.
  std::cout << "address=" << protocol::format_authority(server.host(), server.port()) << "\n"
            << "fingerprint=" << server.fingerprint().fmt_display() << "\n"
            << "invite=" << server.invite_link() << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer grace(io);
  asio::steady_timer watch(io);
  // Cancelling the signal wait and the watch timer makes their pending handlers run with an error,
  // so neither calls shut_down a second time.
  auto shut_down = [&] {
    signals.cancel();
    watch.cancel();
    server.stop();
    // Lets the close packets leave before the loop ends.
    grace.expires_after(std::chrono::milliseconds(300));
    // Runs whether the timer fires or is cancelled, and ends io.run() even though the server may
    // still have work queued.
    grace.async_wait([&](const std::error_code&) { io.stop(); });
  };
  // Only the first SIGINT or SIGTERM is handled; shut_down then cancels the set.
  signals.async_wait([&](const std::error_code& ec, int) {
    if (!ec) shut_down();
  });
  // Held in a std::function so the handler can call look again, checking once a second until the
  // process is gone or the watch is cancelled.
  std::function<void()> look = [&] {
    watch.expires_after(std::chrono::seconds(1));
    watch.async_wait([&](const std::error_code& ec) {
      if (ec) return;
      // Signal 0 only tests whether the process exists. ESRCH means it has ended; any other
      // failure, such as EPERM for a process owned by someone else, keeps the watch going.
      if (::kill(watch_pid, 0) != 0 && errno == ESRCH) {
        std::cerr << "pilsar-local-channel: the watched process ended" << std::endl;
        shut_down();
      } else {
        look();
      }
    });
  };
  if (watch_pid > 0) look();
  io.run();
  // Reached after io.stop(), whether a signal or the watch ended the run.
  return 0;
}
