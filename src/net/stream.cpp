#include "net/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <thread>
#include <vector>

#include "log/log.hpp"
#include "net/session.hpp"

namespace pilsar::net {

struct NetRuntime::Impl {
  Impl(unsigned workers, unsigned blocking_threads) : blocking(blocking_threads == 0 ? 1 : blocking_threads) {
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) threads.emplace_back([io = io] { io->run(); });
  }
  ~Impl() {
    work.reset();
    io->stop();
    for (auto& t : threads) t.join();
    blocking.stop();
    blocking.join();
  }
  // Shared so a stream handle outliving the runtime can still post to it safely.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> work{io->get_executor()};
  asio::thread_pool blocking;
  std::vector<std::thread> threads;
};

NetRuntime::NetRuntime(unsigned workers, unsigned blocking) : impl_(std::make_unique<Impl>(workers, blocking)) {}
NetRuntime::~NetRuntime() = default;

struct ChannelStream::Control {
  explicit Control(std::shared_ptr<asio::io_context> context)
      : io(std::move(context)), strand(asio::make_strand(*io)) {}
  std::shared_ptr<asio::io_context> io;
  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<Abort> abort = std::make_shared<Abort>();
};

ChannelStream::ChannelStream(EventReceiver events, std::shared_ptr<Control> control)
    : events_(std::move(events)), control_(std::move(control)) {}
ChannelStream::ChannelStream(ChannelStream&&) noexcept = default;
ChannelStream& ChannelStream::operator=(ChannelStream&&) noexcept = default;

ChannelStream::~ChannelStream() {
  if (control_) control_->abort->trigger();
}

ChannelStream start_channel_stream(NetRuntime& runtime, SessionConfig config, SessionSettings settings) {
  auto& rt = runtime.impl();
  auto control = std::make_shared<ChannelStream::Control>(rt.io);
  auto events = EventOut::make(control->strand, kEventQueueCapacity);
  SessionEnv env{rt.io->get_executor(), rt.blocking.get_executor(), settings, control->abort};
  EventReceiver receiver(events.pipe);
  asio::co_spawn(control->strand, connect_channel_loop(std::move(config), std::move(events), std::move(env)),
                 [control](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::error(kLogTarget, "connection stream failed: {}", ex.what());
                   }
                 });
  return ChannelStream(std::move(receiver), std::move(control));
}

}  // namespace pilsar::net
