#pragma once
// An io_context on two threads and bounded waits for the QUIC tests.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pilsar::quic::test {

using namespace std::chrono_literals;

class Loop {
 public:
  Loop() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs a test coroutine to its end; a run that outlives `limit` fails.
  void run(asio::awaitable<void> body, std::chrono::seconds limit = 15s) {
    auto done = asio::co_spawn(io_, std::move(body), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "test coroutine did not finish in time";
      io_.stop();
      return;
    }
    done.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// The awaitable's result, or nothing when `limit` passed first (the awaitable is cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// True when the awaitable finished within `limit`.
inline asio::awaitable<bool> within(asio::awaitable<void> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

}  // namespace pilsar::quic::test

// ASSERT_* for coroutines, which must co_return instead of return.
#define CO_ASSERT_TRUE(cond)                    \
  if (!(cond)) {                                \
    ADD_FAILURE() << "expected true: " #cond;   \
    co_return;                                  \
  } else                                        \
    (void)0
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
