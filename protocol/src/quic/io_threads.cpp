#include "pilsar/quic/io_threads.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace pilsar::quic {

namespace {

// How long an io thread keeps looking for work before it sleeps. The answer
// to a packet sent to a peer on another io thread (loopback, a fast LAN)
// often comes back within tens of microseconds, and a thread asleep takes
// longer than that to wake. Spent only after work, never while idle.
constexpr std::chrono::microseconds SPIN{50};

void run_io(asio::io_context& io) {
  using Clock = std::chrono::steady_clock;
  while (!io.stopped()) {
    if (io.poll() > 0) continue;
    bool ran = false;
    for (const auto until = Clock::now() + SPIN; !ran && !io.stopped() && Clock::now() < until;)
      ran = io.poll() > 0;
    if (!ran) io.run_one();
  }
}

}  // namespace

// An io_context whose shutdown (dropping queued handlers, closing its
// services) can run before any of the contexts is destroyed.
class Context : public asio::io_context {
 public:
  explicit Context(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  using asio::io_context::shutdown;
};

struct IoThreads::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::deque<Context> contexts;  // never moves: handlers point into it
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> turn{0};
  bool stopped = false;
};

IoThreads::IoThreads(unsigned count) : impl_(std::make_unique<Impl>()) {
  const unsigned n = count == 0 ? 1 : count;
  for (unsigned i = 0; i < n; ++i) {
    auto& io = impl_->contexts.emplace_back(1);  // run by one thread; others still post to it
    impl_->guards.emplace_back(io.get_executor());
  }
  for (auto& io : impl_->contexts) impl_->threads.emplace_back([&io] { run_io(io); });
}

IoThreads::~IoThreads() {
  stop();
  // Again for work posted since (a late completion from another thread).
  for (auto& io : impl_->contexts) io.shutdown();
}

std::size_t IoThreads::size() const { return impl_->contexts.size(); }

asio::any_io_executor IoThreads::next() {
  const std::size_t i = impl_->turn.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size();
  return impl_->contexts[i].get_executor();
}

void IoThreads::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->guards.clear();
  for (auto& io : impl_->contexts) io.stop();
  for (auto& t : impl_->threads) t.join();
  // A dropped handler may own an endpoint of another context: every context
  // is shut down before any is destroyed, as within a single io_context.
  for (auto& io : impl_->contexts) io.shutdown();
}

}  // namespace pilsar::quic
