/*
 * Runs a QUIC channel server for tests on its own io_context thread. Public methods, called from
 * the test thread, hand coroutines to that thread through Impl::run and block for their result.
 * listen() binds the endpoint and spawns accept_loop, which counts connections and spawns serve
 * for each. serve plays the handshake in the configured HelloMode, records the client hello and
 * messages, and keeps the last welcomed connection and its control stream for later sends. A
 * datagram watcher per connection records and relays voice and notes the close reason. Settings
 * and records sit behind mu, so tests can change replies and read what arrived while the server
 * runs.
 */
#include "channel_server/channel_server.hpp"
#include "channel_server/serving.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <thread>

#include <pilsar/quic/certificate.hpp>
#include <pilsar/quic/endpoint.hpp>
#include <pilsar/quic/frame.hpp>

namespace pilsar::testing {

using asio::use_awaitable;
using namespace std::chrono_literals;
using protocol::Bytes;

// The server's state: io objects used from the server thread and settings and records guarded by
// mu.
struct ChannelServer::Impl {
  ChannelServerOptions options;
  asio::io_context io;
  // Keeps io.run() from returning while no work is queued between the test's calls.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  // Touched only on the server's thread.
  quic::Endpoint endpoint;
  // Replaced on each listen(); emitted on restart and destruction to end the accept loop.
  std::unique_ptr<asio::cancellation_signal> accept_cancel;
  // The last connection that received a welcome; the target of send, flood and the other client
  // calls.
  std::shared_ptr<quic::Connection> client;
  quic::Stream control;
  // Zero on the first bind, so the system picks a port; restart() then binds the same port again.
  std::uint16_t port = 0;

  mutable std::mutex mu;
  // Made at construction and replaced only by restart(true).
  quic::SelfSignedCertificate cert = quic::self_signed_certificate();
  HelloMode mode = HelloMode::Normal;
  std::uint16_t hello_protocol = protocol::PROTOCOL_VERSION;
  protocol::Welcome welcome;
  // When set, sent to every client instead of the welcome, whatever the hello checks found.
  std::optional<protocol::ServerMessage> reply;
  // Messages sent in order right after the welcome.
  std::vector<protocol::ServerMessage> script;
  std::uint32_t relay_ssrc = 7;
  std::vector<SeenHello> hellos;
  std::vector<protocol::ClientMessage> messages;
  std::vector<Bytes> datagrams;
  std::vector<std::string> close_reasons;
  std::size_t connections = 0;
  // Atomic because the flood writer increments it on the server thread while flooded() reads it
  // without the lock.
  std::atomic<std::uint64_t> flooded{0};

  // Blocks the calling thread, so it must not be called from the server thread. It throws after 60
  // seconds without an answer, and get() rethrows what the coroutine threw, so a failed bind
  // reaches the constructor or restart().
  template <class F>
  auto run(F&& body) {
    auto fut = asio::co_spawn(io, std::forward<F>(body), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) throw std::runtime_error("channel server did not answer");
    return fut.get();
  }

  asio::ip::address address() const {
    return asio::ip::make_address(options.ipv6 ? "::1" : "127.0.0.1");
  }

  // Binds (again) and starts accepting.
  asio::awaitable<void> listen() {
    // Copied under the lock because restart() can swap the certificate.
    quic::SelfSignedCertificate c;
    {
      std::lock_guard lock(mu);
      c = cert;
    }
    // Named arguments: g++ 12 destroys a co_await's temporaries twice when a jump follows.
    const asio::any_io_executor executor = io.get_executor();
    const asio::ip::udp::endpoint local(address(), port);
    auto bound = co_await bind_channel_endpoint(executor, local, c, 100);
    if (!bound) throw std::runtime_error("cannot bind the channel server: " + bound.error());
    endpoint = std::move(*bound);
    // Records the port actually bound, which matters on the first bind, when port is zero.
    port = endpoint.local_endpoint().port();
    accept_cancel = std::make_unique<asio::cancellation_signal>();
    // The loop gets its own copy of the endpoint and is tied to accept_cancel so restart and
    // destruction can end it.
    asio::co_spawn(io, accept_loop(endpoint), asio::bind_cancellation_slot(accept_cancel->slot(), asio::detached));
  }

  asio::awaitable<void> accept_loop(quic::Endpoint ep) {
    for (;;) {
      auto conn = co_await ep.accept();
      // Accept fails once the endpoint is closed or the loop is cancelled, which ends the loop.
      if (!conn) co_return;
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      asio::co_spawn(io, serve(std::move(*conn)), asio::detached);
    }
  }

  // Relays voice and notes the close reason once the connection is gone.
  asio::awaitable<void> watch_datagrams(std::shared_ptr<quic::Connection> conn) {
    for (;;) {
      auto d = co_await conn->read_datagram();
      if (!d) break;
      std::uint32_t ssrc;
      {
        std::lock_guard lock(mu);
        datagrams.push_back(*d);
        ssrc = relay_ssrc;
      }
      // relay_ssrc is read under the same lock as the record, so a concurrent set_relay_ssrc
      // applies from the next datagram.
      if (auto relayed = relayed_voice(*d, ssrc)) conn->send_datagram(*relayed);
    }
    // Only application closes are recorded; other close kinds leave no reason.
    if (auto err = conn->close_error(); err && err->kind == quic::ErrorKind::ApplicationClosed) {
      std::lock_guard lock(mu);
      close_reasons.push_back(err->reason);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<quic::Connection> conn) {
    // Started first, so even connections that never get a hello have their datagrams recorded.
    asio::co_spawn(io, watch_datagrams(conn), asio::detached);
    // Mode and protocol number are read once per connection, so set_mode() affects only later
    // connections.
    HelloMode m;
    protocol::ServerHello hello;
    {
      std::lock_guard lock(mu);
      m = mode;
      hello.protocol = hello_protocol;
    }
    if (m == HelloMode::Silent) co_return;  // the datagram watcher keeps the connection
    auto stream = co_await conn->open_bidi();
    if (!stream) co_return;
    // Ends the stream without writing any frame.
    if (m == HelloMode::CloseStream) {
      (void)stream->finish();
      co_await hold(conn);
      co_return;
    }
    // This mode and Garbage write fixed raw bytes instead of a frame, then keep the connection.
    if (m == HelloMode::OversizedFrame) {
      const Bytes header = {0x00, 0x10, 0x00, 0x01};
      (void)co_await stream->write_all(header);
      co_await hold(conn);
      co_return;
    }
    if (m == HelloMode::Garbage) {
      const Bytes frame = {0x00, 0x00, 0x00, 0x03, 0xff, 0xff, 0x04};
      (void)co_await stream->write_all(frame);
      co_await hold(conn);
      co_return;
    }

    // make_server_hello fills every field, so the configured protocol number is restored after it.
    const auto protocol_number = hello.protocol;
    hello = make_server_hello("test channel", "0.9.0", {"signed-messages", "profile-refresh"});
    hello.protocol = protocol_number;
    if (!co_await quic::write_frame(*stream, hello)) co_return;
    // Closes with reason "restart" after the server hello, before reading the client's.
    if (m == HelloMode::CloseMidHello) {
      conn->close(0, "restart");
      co_return;
    }

    auto answer = co_await quic::read_frame<protocol::ClientHello>(*stream);
    if (!answer || !*answer) co_return;
    // The client's proof is checked against the fingerprint of the current certificate and this
    // hello's challenge.
    const auto fp = protocol::Fingerprint::of_der(cert_der());
    SeenHello seen{**answer};
    const auto check = check_client_hello(seen.hello, options.auth_keys, hello.challenge, fp);
    seen.certificate_ok = check.certificate_ok;
    seen.proof_ok = check.proof_ok;
    std::optional<protocol::ServerMessage> chosen;
    protocol::ServerMessage welcome_message;
    std::vector<protocol::ServerMessage> after;
    {
      std::lock_guard lock(mu);
      // Recorded whether or not the hello is accepted.
      hellos.push_back(seen);
      chosen = reply;
      welcome_message = protocol::ServerMessage{protocol::ServerMessage::Welcome{welcome}};
      after = script;
    }
    // Precedence: an explicit reply, then a certificate failure, then a proof failure. Example: no
    // reply, certificate ok, proof bad gives Rejected with InvalidProof.
    if (!chosen && !seen.certificate_ok)
      chosen = protocol::ServerMessage{protocol::ServerMessage::Rejected{{protocol::RejectReason::InvalidCertificate}}};
    if (!chosen && !seen.proof_ok)
      chosen = protocol::ServerMessage{protocol::ServerMessage::Rejected{{protocol::RejectReason::InvalidProof}}};
    // A rejected connection is held open but never becomes client.
    if (chosen) {
      (void)co_await quic::write_frame(*stream, *chosen);
      co_await hold(conn);
      co_return;
    }
    if (!co_await quic::write_frame(*stream, welcome_message)) co_return;
    // Only a welcomed connection becomes client, and a later welcome replaces it.
    client = conn;
    control = *stream;
    for (const auto& message : after)
      if (!co_await quic::write_frame(*stream, message)) co_return;

    // Records client messages until the stream ends or a frame fails to decode.
    for (;;) {
      auto request = co_await quic::read_frame_payload(*stream);
      if (!request || !*request) break;
      auto decoded = protocol::decode_client_message(**request);
      if (!decoded) break;
      std::lock_guard lock(mu);
      messages.push_back(std::move(*decoded));
    }
    co_await hold(conn);
  }

  // Keeps the connection until the peer or the test ends it.
  asio::awaitable<void> hold(std::shared_ptr<quic::Connection> conn) {
    // Polls every 20 ms; it ends when the connection has a close error or the endpoint was reset
    // by restart or destruction.
    while (!conn->close_error()) {
      asio::steady_timer t(io, 20ms);
      co_await t.async_wait(use_awaitable);
      if (!endpoint) break;
    }
  }

  Bytes cert_der() {
    std::lock_guard lock(mu);
    return cert.certificate_der;
  }
};

// Welcome defaults are set before the thread starts. The constructor waits for listen(), so port()
// is valid on return and a bind failure throws from here.
ChannelServer::ChannelServer(ChannelServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->welcome.server_name = "Test channel";
  impl_->welcome.your_ssrc = 7;
  impl_->welcome.max_upload_bytes = 10 * 1024 * 1024;
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
  impl_->run([impl = impl_.get()]() -> asio::awaitable<void> { co_await impl->listen(); });
}

ChannelServer::~ChannelServer() {
  try {
    // Errors while closing are swallowed so that the thread is always joined below.
    impl_->run([impl = impl_.get()]() -> asio::awaitable<void> {
      if (impl->client) impl->client->close(0, "bye");
      impl->endpoint.close(0, "bye");
      impl->accept_cancel->emit(asio::cancellation_type::terminal);
      impl->client.reset();
      impl->control = {};
      impl->endpoint = {};
      co_return;
    });
  } catch (...) {
  }
  impl_->work.reset();
  // Stopping abandons coroutines still pending, such as hold loops.
  impl_->io.stop();
  impl_->thread.join();
}

std::string ChannelServer::host() const { return impl_->options.ipv6 ? "::1" : "127.0.0.1"; }
// Read without the lock; it is written on the server thread only inside listen(), which run()
// waits for.
std::uint16_t ChannelServer::port() const { return impl_->port; }
// Changes after restart(true).
protocol::Fingerprint ChannelServer::fingerprint() const { return protocol::Fingerprint::of_der(impl_->cert_der()); }

void ChannelServer::set_mode(HelloMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}
void ChannelServer::set_hello_protocol(std::uint16_t protocol) {
  std::lock_guard lock(impl_->mu);
  impl_->hello_protocol = protocol;
}
void ChannelServer::set_welcome(protocol::Welcome welcome) {
  std::lock_guard lock(impl_->mu);
  impl_->welcome = std::move(welcome);
}
void ChannelServer::set_reply(std::optional<protocol::ServerMessage> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(reply);
}
void ChannelServer::set_script(std::vector<protocol::ServerMessage> script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}
void ChannelServer::set_relay_ssrc(std::uint32_t ssrc) {
  std::lock_guard lock(impl_->mu);
  impl_->relay_ssrc = ssrc;
}

// False when no client was welcomed or a write fails; writing stops at the first failure.
// Capturing messages by reference works because run() blocks until the coroutine ends.
bool ChannelServer::send(const std::vector<protocol::ServerMessage>& messages) {
  return impl_->run([impl = impl_.get(), &messages]() -> asio::awaitable<bool> {
    if (!impl->client) co_return false;
    auto stream = impl->control;
    for (const auto& m : messages)
      if (!co_await quic::write_frame(stream, m)) co_return false;
    co_return true;
  });
}

// Returns true once the writer is spawned, not when it finishes; flooded() counts frames written
// so far, and writing stops at the first failure. make is moved into the writer because the
// captured reference dies when run() returns.
bool ChannelServer::flood(std::function<protocol::ServerMessage(std::uint64_t)> make, std::uint64_t count) {
  return impl_->run([impl = impl_.get(), &make, count]() -> asio::awaitable<bool> {
    if (!impl->client) co_return false;
    auto body = [](Impl* impl, quic::Stream stream, std::function<protocol::ServerMessage(std::uint64_t)> make,
                   std::uint64_t count) -> asio::awaitable<void> {
      for (std::uint64_t i = 0; i < count; ++i) {
        const protocol::ServerMessage message = make(i);
        if (!co_await quic::write_frame(stream, message)) co_return;
        impl->flooded.fetch_add(1);
      }
    };
    asio::co_spawn(impl->io, body(impl, impl->control, std::move(make), count), asio::detached);
    co_return true;
  });
}

std::uint64_t ChannelServer::flooded() const { return impl_->flooded.load(); }

// Writes the bytes unframed on the control stream.
bool ChannelServer::send_raw(std::vector<std::uint8_t> bytes) {
  return impl_->run([impl = impl_.get(), &bytes]() -> asio::awaitable<bool> {
    if (!impl->client) co_return false;
    auto stream = impl->control;
    co_return (co_await stream.write_all(bytes)).has_value();
  });
}

bool ChannelServer::send_datagram(std::vector<std::uint8_t> datagram) {
  return impl_->run([impl = impl_.get(), &datagram]() -> asio::awaitable<bool> {
    co_return impl->client && impl->client->send_datagram(datagram);
  });
}

// Opens a new unidirectional stream for the bytes and finishes it.
bool ChannelServer::send_uni(std::vector<std::uint8_t> bytes) {
  return impl_->run([impl = impl_.get(), &bytes]() -> asio::awaitable<bool> {
    if (!impl->client) co_return false;
    auto stream = co_await impl->client->open_uni();
    if (!stream || !co_await stream->write_all(bytes)) co_return false;
    co_return stream->finish().has_value();
  });
}

// The endpoint keeps accepting. Client calls return false until a new connection is welcomed.
void ChannelServer::close_client(const std::string& reason) {
  impl_->run([impl = impl_.get(), &reason]() -> asio::awaitable<void> {
    if (impl->client) impl->client->close(0, reason);
    impl->client.reset();
    impl->control = {};
    co_return;
  });
}

// Closes the endpoint, waits up to 2 seconds for it to go idle, and then settles. It optionally
// swaps the certificate between the two blocking runs and binds again on the same port.
void ChannelServer::restart(bool new_certificate) {
  impl_->run([impl = impl_.get()]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    impl->endpoint.close(0, "restart");
    impl->accept_cancel->emit(asio::cancellation_type::terminal);
    impl->client.reset();
    impl->control = {};
    asio::steady_timer limit(impl->io, 2s);
    // Whichever finishes first ends the wait.
    co_await (impl->endpoint.wait_idle() || limit.async_wait(use_awaitable));
    impl->endpoint = {};
    // Let the cancelled accept loop and the servers let go of the socket.
    asio::steady_timer settle(impl->io, 50ms);
    co_await settle.async_wait(use_awaitable);
  });
  if (new_certificate) {
    std::lock_guard lock(impl_->mu);
    impl_->cert = quic::self_signed_certificate();
  }
  impl_->run([impl = impl_.get()]() -> asio::awaitable<void> { co_await impl->listen(); });
}

// Each record accessor returns a copy taken under the lock.
std::vector<SeenHello> ChannelServer::hellos() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hellos;
}
std::vector<protocol::ClientMessage> ChannelServer::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}
std::vector<std::vector<std::uint8_t>> ChannelServer::datagrams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->datagrams;
}
std::vector<std::string> ChannelServer::close_reasons() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_reasons;
}
std::size_t ChannelServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// Polls every 5 ms on the caller's thread; pred may call the locking accessors. False once limit
// has passed without pred holding.
bool ChannelServer::wait_for(const std::function<bool(const ChannelServer&)>& pred,
                             std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace pilsar::testing
