/*
 * Runs a channel's connection stream. connect_channel_loop announces each attempt and races
 * run_channel_session against the abort signal. It hands every outcome to ConnectionLoopState,
 * then either ends with Failed or waits out the back-off. A session gets a certificate on the
 * blocking pool, resolves the host, connects, and exchanges hellos, each step under a time limit.
 * run_established then serves server frames, datagrams and application requests from one wake
 * signal until something ends it, and always clears the slots and stops its helpers afterwards.
 * Events reach the application through a bounded pipe whose senders wait for space.
 */
#include "net/session.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <random>
#include <system_error>
#include <variant>

#include <pilsar/protocol/hello.hpp>
#include <pilsar/protocol/sign.hpp>
#include <pilsar/quic/config.hpp>
#include <pilsar/quic/frame.hpp>

#include "log/log.hpp"
#include "net/media_connection.hpp"
#include "net/voice_sink.hpp"
#include "screen/hub.hpp"

namespace pilsar::net {

using asio::use_awaitable;
using protocol::ServerMessage;

// ---- Signal ------------------------------------------------------------------

struct Signal::Impl {
  // Capacity 1 makes notifications coalesce: any number of notify calls before a wait wake it
  // once.
  explicit Impl(const asio::any_io_executor& ex) : ch(ex, 1) {}
  // Two arguments: asio cannot tell a lone error_code signature apart.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ch;
};

Signal::Signal(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Signal::~Signal() = default;
// try_send never waits; when a wake-up is already pending, this one is dropped.
void Signal::notify() { impl_->ch.try_send(asio::error_code{}, true); }
asio::awaitable<bool> Signal::wait() {
  auto [ec, woken] = co_await impl_->ch.async_receive(asio::experimental::as_tuple(use_awaitable));
  (void)woken;
  // An error (cancellation) reports false, so callers stop waiting instead of retrying.
  co_return !ec;
}

namespace {

// A waker that does nothing once the signal's owner is gone (its coroutine
// frame may be destroyed without running its clean-up when the runtime stops).
std::function<void()> notifier(const std::shared_ptr<Signal>& signal) {
  // Holding only a weak reference keeps the waker from extending the signal's life.
  return [weak = std::weak_ptr<Signal>(signal)] {
    if (auto s = weak.lock()) s->notify();
  };
}

// Stores the item, waiting while the pipe is full; false once its reader is gone.
// The item is taken only when stored. Callers pass named values: g++ 12
// destroys temporaries of a co_await expression twice when a jump follows.
template <class T>
asio::awaitable<bool> push_waiting(Pipe<T>& pipe, T& item, Signal& space) {
  // After a full pipe, waits for the reader's space wake-up and tries again; a wake-up that finds
  // the pipe still full just loops.
  for (;;) {
    const PushResult r = pipe.try_push(item);
    if (r == PushResult::ok) co_return true;
    if (r == PushResult::closed) co_return false;
    if (!co_await space.wait()) co_return false;
  }
}

// Races the operation against a timer. The group cancels whichever loses; order[0] names the first
// to finish. Nothing means the timer won, and an exception from the operation is rethrown.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

// The void form: true when the operation finished in time.
asio::awaitable<bool> within(asio::awaitable<void> op, std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

SessionOutcome retry(std::string text) { return SessionOutcome{SessionOutcome::Retry{std::move(text)}}; }
SessionOutcome fatal(JoinFailure::Variant failure) {
  return SessionOutcome{SessionOutcome::Fatal{JoinFailure{std::move(failure)}}};
}

// A helper task of the session: cancelled and awaited when the session ends.
// The helper's cancellation state lives in `cancel`, so its completion handler
// shares the task: the signal outlives the helper's coroutine even when the
// session's frame goes first.
struct Task {
  explicit Task(const asio::any_io_executor& ex) : done(ex) {}
  asio::cancellation_signal cancel;
  Signal done;
};

// The completion handler holds the task, so `done` stays alive until the helper has finished. It
// notifies whether the body returned or threw, and any exception is dropped.
std::shared_ptr<Task> spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  auto task = std::make_shared<Task>(ex);
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) { task->done.notify(); }));
  return task;
}

// A helper that has already finished left its notification pending, so the wait returns at once.
asio::awaitable<void> stop_task(Task& task) {
  task.cancel.emit(asio::cancellation_type::terminal);
  co_await task.done.wait();
}

// Reads the control stream into the frame queue until it ends or fails; why
// it stopped goes to `why` before the queue closes.
asio::awaitable<void> read_server_frames(quic::Stream stream, std::shared_ptr<Pipe<ServerMessage>> frames,
                                         std::shared_ptr<Signal> space, std::shared_ptr<std::string> why) {
  // Stops on a read error, on a clean end of stream (an empty payload), on an undecodable message,
  // or when the session closed its side of the pipe.
  for (;;) {
    auto payload = co_await quic::read_frame_payload(stream);
    if (!payload) {
      *why = "reading the control stream: " + payload.error().fmt_display();
      break;
    }
    if (!*payload) {
      *why = "the server ended the control stream";
      break;
    }
    auto message = protocol::decode_server_message(**payload);
    if (!message) {
      *why = "undecodable server message: " + protocol::ProtocolError::encoding(message.error()).fmt_display();
      break;
    }
    if (!co_await push_waiting(*frames, *message, *space)) break;
  }
  // Closing only after `why` is filled lets the session read the reason once it sees the pipe
  // drained.
  frames->close_writer();
}

// Why the connection under a session is gone, for the log.
std::string lost_text(const quic::Connection& conn) {
  // Prefers the connection's recorded close error and adds its reason when there is one.
  const auto error = conn.close_error();
  if (!error) return "connection lost";
  if (!error->reason.empty()) return fmt::format("connection closed: {} ({})", error->text, error->reason);
  return "connection closed: " + error->text;
}

// Reads the connection's datagrams until it is gone.
asio::awaitable<void> read_datagrams(std::shared_ptr<quic::Connection> conn,
                                     std::shared_ptr<Pipe<protocol::Bytes>> datagrams, std::shared_ptr<Signal> space) {
  for (;;) {
    auto d = co_await conn->read_datagram();
    if (!d) {
      // Only a non-cancellation error closes the writer, so a helper stopped by the session does
      // not mark the pipe drained.
      if (d.error().kind != quic::ErrorKind::Cancelled) datagrams->close_writer();
      break;
    }
    if (!co_await push_waiting(*datagrams, *d, *space)) break;
  }
}

// What the hello exchange leaves for the running session.
struct Established {
  quic::Stream control;
  protocol::ServerHello hello;
  protocol::Welcome welcome;
};

using HelloResult = std::variant<SessionOutcome, Established>;

asio::awaitable<HelloResult> hello_exchange(std::shared_ptr<quic::Connection> conn, const SessionConfig& config,
                                            const Credentials& credentials, const protocol::IdentityCert& cert,
                                            const protocol::Fingerprint& server) {
  // The server opens the control stream; the client accepts it.
  auto control = co_await conn->accept_bidi();
  if (!control) co_return retry(control.error().text);

  auto payload = co_await quic::read_frame_payload(*control);
  if (!payload) co_return retry(payload.error().fmt_display());
  if (!*payload) co_return retry("closed during handshake");
  // The version is peeked before a full decode. A version mismatch closes the connection with
  // "version" before returning the fatal outcome.
  if (auto refused = hello_version_outcome(**payload)) {
    if (refused->is<SessionOutcome::Fatal>()) conn->close(0, "version");
    co_return std::move(*refused);
  }
  auto hello = protocol::decode_server_hello(**payload);
  if (!hello) co_return retry(protocol::ProtocolError::encoding(hello.error()).fmt_display());

  const auto key = protocol::SigningKey::from_seed(config.account.device_key.seed);
  protocol::ClientHello answer;
  answer.protocol = protocol::PROTOCOL_VERSION;
  answer.cert = cert;
  // The proof signs the server's challenge together with the fingerprint of the certificate this
  // connection saw.
  answer.proof = protocol::sign_handshake(key, hello->challenge, server);
  answer.invite = credentials.invite;
  answer.password = credentials.password;
  answer.client_version = protocol::client_version_string();
  answer.features = protocol::protocol_features();
  auto framed = protocol::encode_frame(answer);
  if (!framed) co_return retry(framed.error().fmt_display());
  if (auto w = co_await quic::write_framed(*control, *framed); !w) co_return retry(w.error().fmt_display());

  auto reply_payload = co_await quic::read_frame_payload(*control);
  if (!reply_payload) co_return retry(reply_payload.error().fmt_display());
  if (!*reply_payload) co_return retry("closed during handshake");
  auto reply = protocol::decode_server_message(**reply_payload);
  if (!reply) co_return retry(protocol::ProtocolError::encoding(reply.error()).fmt_display());
  if (auto ended = hello_reply_outcome(*reply)) {
    // An expired-certificate rejection drops the stored certificate before the retry outcome is
    // returned.
    if (ended->is<SessionOutcome::Retry>() && reply->is<ServerMessage::Rejected>()) {
      const auto& reason = reply->get_if<ServerMessage::Rejected>()->value;
      if (reason.kind == protocol::RejectReason::CertificateExpired) config.account.forget_certificate();
    }
    co_return std::move(*ended);
  }
  // hello_reply_outcome returns nothing only for a Welcome, so the Welcome is present here.
  co_return Established{std::move(*control), std::move(*hello),
                        std::move(reply->get_if<ServerMessage::Welcome>()->value)};
}

// The running session, from the Welcome to its outcome.
asio::awaitable<SessionOutcome> run_established(const SessionConfig& config, EventOut& events,
                                                const SessionEnv& env, quic::Endpoint& endpoint,
                                                std::shared_ptr<quic::Connection> conn, Established est,
                                                const protocol::Fingerprint& server) {
  const auto ex = co_await asio::this_coro::executor;
  // One signal wakes the loop for new frames, new datagrams and new requests; each pipe's space
  // has its own signal.
  auto wake = std::make_shared<Signal>(ex);

  auto [commands_tx, commands] = notify::unbounded_queue<protocol::ClientMessage>();
  commands.set_waker(notifier(wake));
  NetEvent connected{NetEvent::Connected{est.hello.version, est.hello.features, std::move(est.welcome),
                                         std::move(commands_tx), server}};
  // Connected hands the application the request sender. Once every copy of it is dropped, the loop
  // below ends the session.
  co_await events.send(connected);

  // The frame pipe holds up to 256 messages and the datagram pipe up to 64; when either is full,
  // its reader task waits.
  auto frames = std::make_shared<Pipe<ServerMessage>>(256);
  auto frames_space = std::make_shared<Signal>(ex);
  frames->set_item_waker(notifier(wake));
  frames->set_space_waker(notifier(frames_space));
  auto datagrams = std::make_shared<Pipe<protocol::Bytes>>(64);
  auto datagrams_space = std::make_shared<Signal>(ex);
  datagrams->set_item_waker(notifier(wake));
  datagrams->set_space_waker(notifier(datagrams_space));

  // Requests are written through this handle, while the moved original feeds the reader task.
  quic::Stream control = est.control;
  auto reader_stopped = std::make_shared<std::string>();
  auto reader = spawn_task(ex, read_server_frames(std::move(est.control), frames, frames_space, reader_stopped));
  auto datagram_reader = spawn_task(ex, read_datagrams(conn, datagrams, datagrams_space));

  config.voice.set_connection(conn);
  if (config.media) config.media->set(std::make_shared<MediaConnection>(MediaConnection{conn, env.io}));
  if (config.screen) config.screen->attach_session(conn, endpoint);
  // With no screen hub configured, the screen task still runs, on a hub of its own.
  auto screen =
      spawn_task(ex, screen::screen_session_task(config.screen ? config.screen : std::make_shared<ScreenHub>(), conn));

  std::minstd_rand rng(std::random_device{}());
  // Each pass starts at a random source of the three, so a busy source cannot starve the others.
  // Example: first = 2 checks requests, then frames, then datagrams.
  std::uniform_int_distribution<int> pick(0, 2);
  std::optional<SessionOutcome> outcome;
  const SessionOutcome closed{SessionOutcome::Closed{server}};
  std::string lost;  // why a Closed outcome came, for the log

  // A cancellation that came while no wait was pending (the abort racing a
  // wake-up) surfaces as an exception at the next co_await; it ends the
  // session like any other abort, clean-up included.
  try {
    while (!outcome) {
      // Nothing is taken from a queue unless it is handled in this pass, so a
      // wait that loses a race loses no frame, datagram or request.
      bool handled = false;
      const int first = pick(rng);
      for (int k = 0; k < 3 && !handled; ++k) {
        const int source = (first + k) % 3;
        if (source == 0) {
          auto message = frames->try_pop();
          if (!message) continue;
          handled = true;
          // Removal and signing in elsewhere end the session as failures. Any other message
          // becomes a Server event.
          if (const auto* removed = message->get_if<ServerMessage::Removed>()) {
            outcome = fatal(JoinFailure::Removed{removed->banned});
          } else if (message->is<ServerMessage::SignedInElsewhere>()) {
            outcome = fatal(JoinFailure::SignedInElsewhere{});
          } else {
            NetEvent event{NetEvent::Server{std::move(*message)}};
            // A failed send means the application's event pipe is closed.
            if (!co_await events.send(event)) {
              outcome = closed;
              lost = "the application stopped reading events";
            }
          }
        } else if (source == 1) {
          auto datagram = datagrams->try_pop();
          if (!datagram) continue;
          handled = true;
          // Without a voice sink, datagrams are dropped.
          if (config.voice_sink) config.voice_sink->receive(*datagram);
        } else {
          auto request = commands.try_recv();
          if (!request) continue;
          handled = true;
          auto framed = protocol::encode_frame(*request);
          if (!framed) {
            outcome = closed;
            lost = "encoding a request: " + framed.error().fmt_display();
          } else {
            // The write is awaited inside the pass, so requests go out one at a time and in order.
            auto written = co_await quic::write_framed(control, *framed);
            if (!written) {
              outcome = closed;
              lost = "writing a request: " + written.error().fmt_display();
            }
          }
        }
      }
      if (handled || outcome) continue;
      // A drained pipe means its reader ended. The reader's own reason is used only when the frame
      // pipe drained and the reader recorded one; otherwise the connection's close state explains
      // it.
      if (frames->drained() || datagrams->drained()) {
        outcome = closed;
        lost = frames->drained() && !reader_stopped->empty() ? *reader_stopped : lost_text(*conn);
      } else if (commands.closed()) {
        outcome = fatal(JoinFailure::Unreachable{"closed"});
      } else if (env.abort->is_set() || !co_await wake->wait()) {
        outcome = fatal(JoinFailure::Unreachable{"closed"});
      }
    }
  } catch (const std::system_error& e) {
    // Only cancellation becomes an outcome; any other system error propagates.
    if (e.code() != asio::error::operation_aborted) throw;
    outcome = fatal(JoinFailure::Unreachable{"closed"});
  }

  // Nothing cuts the clean-up short: neither what ended the loop nor the
  // abort's cancellation when it arrives only now (the session may have seen
  // the abort or the closed event queue first). Cut short, it would leave
  // helpers running on a connection the session has given up.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  // Detaching the waker keeps the request queue from notifying a signal that is about to go.
  commands.set_waker(nullptr);
  config.voice.set_connection(nullptr);
  if (config.media) config.media->set(nullptr);
  if (config.screen) config.screen->attach_session(nullptr, std::nullopt);
  // The slots are emptied before the helpers are stopped. Closing the reading sides afterwards
  // makes any later push report closed.
  co_await stop_task(*screen);
  co_await stop_task(*reader);
  co_await stop_task(*datagram_reader);
  frames->close_reader();
  datagrams->close_reader();
  // A session that failed, or was aborted, says "bye" and waits, within close_linger, for the
  // endpoint to go idle. A plain Closed outcome leaves the connection as it is.
  if (!outcome->is<SessionOutcome::Closed>() || env.abort->is_set()) {
    conn->close(0, "bye");
    co_await within(endpoint.wait_idle(), env.settings.close_linger);
  }
  // Only drops that were not caused by the abort are logged.
  if (outcome->is<SessionOutcome::Closed>() && !env.abort->is_set())
    log::warn(kLogTarget, "connection dropped: {} host={}", lost, config.host);
  co_return std::move(*outcome);
}

}  // namespace

// ---- Abort -------------------------------------------------------------------

void Abort::trigger() {
  // The waker runs after the lock is released, so it may take time or re-enter without holding
  // mu_.
  std::unique_lock lock(mu_);
  set_ = true;
  auto w = waker_;
  lock.unlock();
  if (w) w();
}

bool Abort::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Abort::set_waker(std::function<void()> waker) {
  std::unique_lock lock(mu_);
  waker_ = std::move(waker);
  // A waker registered after the trigger fires at once, so an early abort still wakes the loop.
  auto w = set_ ? waker_ : nullptr;
  lock.unlock();
  if (w) w();
}

// ---- Events ------------------------------------------------------------------

EventOut EventOut::make(const asio::any_io_executor& ex, std::size_t capacity) {
  // The pipe's space waker feeds the signal that send waits on.
  EventOut out{std::make_shared<Pipe<NetEvent>>(capacity), std::make_shared<Signal>(ex)};
  out.pipe->set_space_waker(notifier(out.space));
  return out;
}

asio::awaitable<bool> EventOut::send(NetEvent& event) { return push_waiting(*pipe, event, *space); }

// ---- Decisions ---------------------------------------------------------------

std::string address_text(std::string_view host, std::uint16_t port) {
  // A host containing ':' is an IPv6 literal and gets brackets: "::1" and 7700 give "[::1]:7700".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<SessionOutcome> hello_version_outcome(std::span<const std::uint8_t> hello_payload) {
  const auto version = protocol::peek_protocol_version(hello_payload);
  if (!version) return retry("unreadable hello");
  // An equal version returns nothing and the hello goes on to be decoded.
  if (*version < protocol::PROTOCOL_VERSION) return fatal(JoinFailure::ServerTooOld{});
  if (*version > protocol::PROTOCOL_VERSION) return fatal(JoinFailure::ClientTooOld{});
  return std::nullopt;
}

std::optional<SessionOutcome> hello_reply_outcome(const ServerMessage& reply) {
  if (reply.is<ServerMessage::Welcome>()) return std::nullopt;
  if (const auto* rejected = reply.get_if<ServerMessage::Rejected>()) {
    const auto& reason = rejected->value;
    // An expired certificate and too many attempts are retried; a version mismatch is decided by
    // the server's announced version; every other reason is final.
    switch (reason.kind) {
      case protocol::RejectReason::CertificateExpired:
        return retry("certificate expired");
      case protocol::RejectReason::TooManyAttempts:
        return retry("too many attempts");
      case protocol::RejectReason::VersionMismatch:
        if (reason.server < protocol::PROTOCOL_VERSION) return fatal(JoinFailure::ServerTooOld{});
        return fatal(JoinFailure::ClientTooOld{});
      default:
        return fatal(JoinFailure::Rejected{reason});
    }
  }
  // Any other message in place of a Welcome is retried.
  return retry("unexpected " + reply.fmt_debug());
}

SessionOutcome certificate_outcome(const account::AccountError& error) {
  // An unauthorized account error means the sign-in session expired. An unverified email is also
  // final; anything else is retried.
  if (error.is_unauthorized()) return fatal(JoinFailure::SessionExpired{});
  if (error.kind() == account::AccountError::Kind::Server && error.code() == "email_unverified")
    return fatal(JoinFailure::EmailUnverified{});
  // The debug form: the log gets the status or error itself, in English.
  return retry("certificate: " + error.debug());
}

// ---- The session ---------------------------------------------------------------

asio::awaitable<SessionOutcome> run_channel_session(const SessionConfig& config, const Credentials& credentials,
                                                    EventOut& events, std::optional<protocol::Fingerprint> pin,
                                                    const SessionEnv& env) {
  // The certificate request blocks: it runs on the blocking pool.
  auto cert = co_await asio::co_spawn(
      env.blocking,
      [&config]() -> asio::awaitable<account::AccountResult<protocol::IdentityCert>> {
        // The call may block, so it runs on env.blocking instead of the session's executor.
        co_return config.account.certificate();
      },
      use_awaitable);
  if (!cert) co_return certificate_outcome(cert.error());

  const std::string address = address_text(config.host, config.port);
  std::vector<asio::ip::udp::endpoint> addresses;
  asio::error_code parse_error;
  // A literal address skips resolution. Otherwise every resolved endpoint is collected, but only
  // the first is used.
  const auto literal = asio::ip::make_address(config.host, parse_error);
  if (!parse_error) {
    addresses.emplace_back(literal, config.port);
  } else {
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] =
        co_await resolver.async_resolve(config.host, std::to_string(config.port), asio::experimental::as_tuple(use_awaitable));
    if (ec) co_return retry(fmt::format("resolving {}: {}", address, ec.message()));
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
  }
  if (addresses.empty()) co_return retry(fmt::format("{} has no address", address));
  const auto remote = addresses.front();

  // The endpoint is bound to match the remote's address, and the optional pin goes into its client
  // configuration.
  auto endpoint = quic::Endpoint::bind_for(env.io, remote);
  if (!endpoint) co_return retry(endpoint.error());
  endpoint->set_default_client_config(quic::quic_client_config(pin));

  auto started = endpoint->connect(remote, config.host);
  if (!started) co_return retry(started.error().text);
  std::shared_ptr<quic::Connection> conn = std::move(*started);

  // `within` yields nothing on timeout; otherwise it yields the handshake's own success or error.
  auto handshake = co_await within(conn->handshake(), env.settings.connect_timeout);
  if (!handshake) co_return retry("timed out");
  if (!*handshake) {
    const auto& text = handshake->error().text;
    // A handshake error whose text contains ApplicationVerificationFailure is treated as a changed
    // server identity and ends the stream.
    if (text.find("ApplicationVerificationFailure") != std::string::npos)
      co_return fatal(JoinFailure::IdentityChanged{});
    co_return retry(text);
  }

  const auto der = conn->peer_certificate();
  if (!der || der->empty()) co_return retry("no server certificate");
  // The fingerprint of the server's DER certificate is what the hello proof signs and what
  // Connected and Closed carry.
  const auto server = protocol::Fingerprint::of_der(*der);

  // The whole hello exchange, from accepting the control stream to the reply, shares one
  // hello_timeout.
  auto hello = co_await within(hello_exchange(conn, config, credentials, *cert, server), env.settings.hello_timeout);
  if (!hello) co_return retry("handshake timed out");
  if (auto* ended = std::get_if<SessionOutcome>(&*hello)) {
    // Only a fatal ending with a recorded close error lingers here.
    if (conn->close_error() && ended->is<SessionOutcome::Fatal>()) {
      // The "version" close has to leave before the endpoint goes.
      co_await within(endpoint->wait_idle(), env.settings.close_linger);
    }
    co_return std::move(*ended);
  }
  co_return co_await run_established(config, events, env, *endpoint, conn,
                                     std::move(std::get<Established>(*hello)), server);
}

// ---- The reconnection loop -------------------------------------------------------

asio::awaitable<void> connect_channel_loop(SessionConfig config, EventOut events, SessionEnv env) {
  // The writer is closed on every exit, including exceptions, so the application sees the stream
  // end.
  struct CloseAtEnd {
    std::shared_ptr<Pipe<NetEvent>> pipe;
    ~CloseAtEnd() { pipe->close_writer(); }
  } close_at_end{events.pipe};

  auto state = ConnectionLoopState::from(config);
  const auto ex = co_await asio::this_coro::executor;
  // Dropping the stream interrupts whatever it waits on; a running session
  // then ends in order ("bye", slots emptied) before the loop returns.
  auto abort_signal = std::make_shared<Signal>(ex);
  // A trigger that came before this line still wakes the signal, because set_waker fires at once
  // when the abort is already set.
  env.abort->set_waker(notifier(abort_signal));
  while (!env.abort->is_set()) {
    NetEvent connecting{NetEvent::Connecting{}};
    co_await events.send(connecting);
    // wait_for_one cancels the branch that loses. An abort therefore cancels the running session,
    // whose clean-up still completes because it disables cancellation.
    auto [order, error, outcome, abort_error, woken] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, run_channel_session(config, state.credentials, events, state.pin, env),
                           asio::experimental::deferred),
            asio::co_spawn(ex, abort_signal->wait(), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    (void)order;
    (void)abort_error;
    (void)woken;
    // The abort is checked before the error, so an exception from the cancelled session is not
    // rethrown.
    if (env.abort->is_set()) break;
    if (error) std::rethrow_exception(error);
    // Every failure is logged with its reason: the user's text names none.
    if (const auto* r = outcome.get_if<SessionOutcome::Retry>())
      log::warn(kLogTarget, "connection failed: {} host={}", r->text, config.host);
    // A session's own Unreachable means the application ended it.
    else if (const auto* f = outcome.get_if<SessionOutcome::Fatal>(); f && !f->failure.is<JoinFailure::Unreachable>())
      log::warn(kLogTarget, "connection given up: {} host={}", f->failure.fmt_debug(), config.host);
    // The loop state decides: a failure ends the stream with Failed; otherwise the delay is
    // announced and waited.
    auto next = state.after(outcome);
    if (next.failure) {
      NetEvent failed{NetEvent::Failed{std::move(*next.failure)}};
      co_await events.send(failed);
      break;
    }
    NetEvent retrying{NetEvent::Retrying{next.delay}};
    co_await events.send(retrying);
    const bool aborted =
        (co_await within(abort_signal->wait(), next.delay.count() * env.settings.backoff_second)).has_value();
    if (aborted) break;
    // Only a completed wait doubles the delay, so an aborted wait leaves it unchanged.
    state.waited();
  }
}

}  // namespace pilsar::net
