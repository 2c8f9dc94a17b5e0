// The secret store's own thread: jobs run off the caller's thread, one at a time, in
// the order given, and the program's end waits for them only so long.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/secret_work.hpp"

namespace pilsar::store {
namespace {

using namespace std::chrono_literals;

TEST(SecretWork, RunsInOrderOnOneOtherThreadAndIsWaitedFor) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i)
    post_secret_work([&, i] {
      if (i % 10 == 0) std::this_thread::sleep_for(2ms);  // a slow call holds back the later ones
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  ASSERT_TRUE(finish_secret_work(10s));
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// Ends this process's secret-store thread: the last test.
TEST(SecretWork, EndingRunsAStuckJobAndTheRestAgainHereInOrder) {
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  post_secret_work([&] {
    if (runs++ > 0) return note("stuck, again");
    while (!release) std::this_thread::sleep_for(1ms);  // a prompt nobody answers
    note("stuck, answered late");
  });
  post_secret_work([&] { note("next"); });
  while (runs == 0) std::this_thread::sleep_for(1ms);

  EXPECT_FALSE(finish_secret_work(20ms));
  post_secret_work([&] { note("after the end"); });
  EXPECT_EQ(order, (std::vector<std::string>{"stuck, again", "next", "after the end"}));
  release = true;  // the first run still ends, after everything else
  const auto noted = [&] {
    std::lock_guard lock(mutex);
    return order;
  };
  while (noted().size() < 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(noted().back(), "stuck, answered late");
}

}  // namespace
}  // namespace pilsar::store
