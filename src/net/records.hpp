#pragma once
// What crosses between the application, a channel's connection stream and the
// sessions inside it: the configuration, the events, why a stream gave up and
// how one session ended.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <pilsar/protocol/encoding.hpp>
#include <pilsar/protocol/enums.hpp>
#include <pilsar/protocol/helpers.hpp>
#include <pilsar/protocol/messages.hpp>
#include <pilsar/protocol/records.hpp>
#include <pilsar/quic/config.hpp>

#include "account/identity.hpp"
#include "audio/mod.hpp"
#include "net/media_slot.hpp"
#include "notify/queue.hpp"

namespace pilsar::screen {
struct ScreenHub;
}

namespace pilsar::net {

using screen::ScreenHub;

inline constexpr const char* kLogTarget = "pilsar_client::net";

class VoiceSink;

// The sending end of a session's request queue (unbounded). The session ends
// with "bye" once every copy is gone.
using CommandSender = notify::Sender<protocol::ClientMessage>;

// The four per-channel slots, made together and empty for each connection stream.
struct ChannelSlots {
  audio::VoiceTransport voice;
  std::shared_ptr<VoiceSink> voice_sink;
  std::shared_ptr<MediaSlot> media;
  std::shared_ptr<ScreenHub> screen;

  static ChannelSlots make();
};

struct SessionConfig {
  std::string host;
  account::AccountIdentity account;
  std::optional<std::string> invite;
  std::optional<std::string> password;
  audio::VoiceTransport voice;
  std::shared_ptr<VoiceSink> voice_sink;
  std::shared_ptr<MediaSlot> media;
  std::shared_ptr<ScreenHub> screen;
  std::uint16_t port = 7700;
  std::optional<protocol::Fingerprint> fingerprint;

  // The slots' handles into a configuration (the rest left to the caller).
  void use_slots(const ChannelSlots& slots);
};

// Time limits and back-off pacing. The defaults are the product's; tests
// shorten them.
struct SessionSettings {
  std::chrono::milliseconds connect_timeout{quic::connect_timeout};
  std::chrono::milliseconds hello_timeout{quic::hello_timeout};
  // The real wait for one second of announced back-off delay.
  std::chrono::milliseconds backoff_second{1000};
  // Bound on waiting for a close to leave before the endpoint goes.
  std::chrono::milliseconds close_linger{2000};
};

struct JoinFailure {
  struct Rejected {
    protocol::RejectReason reason;
    bool operator==(const Rejected&) const = default;
  };
  struct Removed {
    bool banned = false;
    bool operator==(const Removed&) const = default;
  };
  struct IdentityChanged {
    bool operator==(const IdentityChanged&) const = default;
  };
  struct SessionExpired {
    bool operator==(const SessionExpired&) const = default;
  };
  struct EmailUnverified {
    bool operator==(const EmailUnverified&) const = default;
  };
  struct Unreachable {
    std::string text;  // the last error; never shown to the user
    bool operator==(const Unreachable&) const = default;
  };
  struct SignedInElsewhere {
    bool operator==(const SignedInElsewhere&) const = default;
  };
  struct ServerTooOld {
    bool operator==(const ServerTooOld&) const = default;
  };
  struct ClientTooOld {
    bool operator==(const ClientTooOld&) const = default;
  };

  PILSAR_VARIANT(JoinFailure, Rejected, Removed, IdentityChanged, SessionExpired, EmailUnverified, Unreachable,
                 SignedInElsewhere, ServerTooOld, ClientTooOld)
  // e.g. `Unreachable("timed out")`, for logs and test messages.
  std::string fmt_debug() const;
};

// The user's text for a failure, in the current interface language.
std::string join_failure_text(const JoinFailure& failure);

struct NetEvent {
  struct Connecting {};
  struct Connected {
    std::string version;
    std::vector<std::string> features;
    protocol::Welcome welcome;
    CommandSender commands;
    protocol::Fingerprint fingerprint;
  };
  struct Server {
    protocol::ServerMessage message;
  };
  struct Retrying {
    std::chrono::nanoseconds delay{};
  };
  struct Failed {
    JoinFailure failure;
  };

  PILSAR_VARIANT(NetEvent, Connecting, Connected, Server, Retrying, Failed)
  // e.g. `Retrying(2s)`, for logs and test messages.
  std::string fmt_debug() const;
};

struct SessionOutcome {
  struct Closed {
    protocol::Fingerprint fingerprint;
    bool operator==(const Closed&) const = default;
  };
  struct Fatal {
    JoinFailure failure;
    bool operator==(const Fatal&) const = default;
  };
  struct Retry {
    std::string text;
    bool operator==(const Retry&) const = default;
  };

  PILSAR_VARIANT(SessionOutcome, Closed, Fatal, Retry)
  std::string fmt_debug() const;
};

// The invite and password a session's hello carries; emptied for good after
// the first session that reached the server.
struct Credentials {
  std::optional<std::string> invite;
  std::optional<std::string> password;
};

// The reconnection rule, kept apart from the waiting so it can be checked alone.
struct ConnectionLoopState {
  std::optional<protocol::Fingerprint> pin;
  Credentials credentials;
  std::chrono::seconds delay{1};
  bool connected_once = false;

  static ConnectionLoopState from(const SessionConfig& config);

  // What to do after one session. The failure ends the stream; otherwise the
  // delay to announce (and wait) before the next attempt.
  struct Next {
    std::optional<JoinFailure> failure;
    std::chrono::seconds delay{};
  };
  Next after(const SessionOutcome& outcome);
  // After the wait: double the delay, at most 30 seconds.
  void waited();
};

}  // namespace pilsar::net
