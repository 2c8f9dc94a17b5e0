/*
 * Ties each channel stream to the runtime. start_channel_stream picks an io thread, gives the
 * stream a strand and an Abort, registers the abort and a running count with the runtime, and
 * spawns the reconnection loop on the strand. Each loop's completion handler lowers that count.
 * The runtime's destructor triggers every registered abort and waits on the count before stopping
 * its threads. Dropping or overwriting a ChannelStream triggers its own abort.
 */
#include "net/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "net/session.hpp"
#include "pilsar/quic/io_threads.hpp"

namespace pilsar::net {

struct NetRuntime::Impl {
  Impl(unsigned workers, unsigned blocking_threads)
      : io(workers), blocking(blocking_threads == 0 ? 1 : blocking_threads) {}
  ~Impl() {
    // Every stream still running ends its session in order ("bye", slots
    // emptied) before the threads stop.
    std::unique_lock lock(mu);
    for (auto& weak : aborts)
      if (auto abort = weak.lock()) abort->trigger();
    // Waits 5 seconds at most; the threads are stopped below whether or not the count reached
    // zero.
    done.wait_for(lock, std::chrono::seconds(5), [this] { return running == 0; });
    lock.unlock();
    io.stop();
    blocking.stop();
    blocking.join();
  }
  // Each stream's connection and strand live on one of these threads.
  quic::IoThreads io;
  asio::thread_pool blocking;

  std::mutex mu;
  std::condition_variable done;
  std::size_t running = 0;
  std::vector<std::weak_ptr<Abort>> aborts;
};

NetRuntime::NetRuntime(unsigned workers, unsigned blocking) : impl_(std::make_unique<Impl>(workers, blocking)) {}
NetRuntime::~NetRuntime() = default;

// Owns nothing of the runtime: the loop's own completion handler holds it.
struct ChannelStream::Control {
  explicit Control(const asio::any_io_executor& io) : strand(asio::make_strand(io)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<Abort> abort = std::make_shared<Abort>();
};

ChannelStream::ChannelStream(EventReceiver events, std::shared_ptr<Control> control)
    : events_(std::move(events)), control_(std::move(control)) {}
ChannelStream::ChannelStream(ChannelStream&&) noexcept = default;
ChannelStream& ChannelStream::operator=(ChannelStream&& other) noexcept {
  if (this != &other) {
    // Triggers the replaced stream's abort first; otherwise its session would keep running with no
    // handle left to end it.
    if (control_) control_->abort->trigger();
    events_ = std::move(other.events_);
    control_ = std::move(other.control_);
  }
  return *this;
}

ChannelStream::~ChannelStream() {
  if (control_) control_->abort->trigger();
}

ChannelStream start_channel_stream(NetRuntime& runtime, SessionConfig config, SessionSettings settings) {
  auto& rt = runtime.impl();
  const auto io = rt.io.next();
  auto control = std::make_shared<ChannelStream::Control>(io);
  auto events = EventOut::make(control->strand, kEventQueueCapacity);
  // Connections run on the plain io executor while the queue and the loop use the strand. The
  // session gets this stream's own abort, the one its handle triggers.
  SessionEnv env{io, rt.blocking.get_executor(), settings, control->abort};
  EventReceiver receiver(events.pipe);
  {
    std::lock_guard lock(rt.mu);
    // Pruning expired entries here keeps the list to streams that are still alive.
    std::erase_if(rt.aborts, [](const auto& weak) { return weak.expired(); });
    rt.aborts.push_back(control->abort);
    // Counted before spawning, so the handler's decrement always has a matching increment and the
    // destructor waits for this loop.
    ++rt.running;
  }
  asio::co_spawn(control->strand, connect_channel_loop(std::move(config), std::move(events), std::move(env)),
                 [control, impl = &rt](std::exception_ptr e) {
                   {
                     std::lock_guard lock(impl->mu);
                     --impl->running;
                   }
                   impl->done.notify_all();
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
