/*
 * Tests the in-process queue pair and the notification stream built on it. Sender copies are
 * counted: the receiver sees the queue closed only after every copy is reset, and a sender sees it
 * closed once the receiver is gone. The later tests cover deadline waits, a waker called on each
 * push and on close, and each notify_events call closing the stream it replaces.
 */
#include "notify/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace pilsar::notify;
using namespace std::chrono_literals;

TEST(Queue, ClosesWhenTheLastSenderGoesAndRefusesWhenNoReceiver) {
  auto [tx, rx] = unbounded_queue<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_FALSE(rx.closed());  // a copy still sends
  EXPECT_TRUE(tx2.send(2));
  tx2.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  // With both senders reset and the queue drained, recv returns nullopt rather than blocking.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.closed());

  auto [tx3, rx3] = unbounded_queue<int>();
  rx3.reset();
  EXPECT_FALSE(tx3.send(3));
  EXPECT_TRUE(tx3.closed());

  // A bounded queue refuses while full and takes again once there is room.
  auto [btx, brx] = bounded_queue<int>(2);
  EXPECT_TRUE(btx.send(1));
  EXPECT_TRUE(btx.send(2));
  // Capacity is 2, so the third send is refused instead of waiting for room.
  EXPECT_FALSE(btx.send(3));
  EXPECT_EQ(brx.try_recv(), 1);
  EXPECT_TRUE(btx.send(4));
}

TEST(Queue, WaitsWithDeadlineAndWakesAcrossThreads) {
  auto [tx, rx] = unbounded_queue<int>();
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms, out), RecvStatus::timeout);

  std::atomic<int> wakes{0};
  rx.set_waker([&] { ++wakes; });
  // The sender is moved into the thread, so its reset there drops the last sender and closes the
  // queue for the final recv_until.
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send(7);
    tx.reset();
  });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s, out), RecvStatus::item);
  EXPECT_EQ(out, 7);
  t.join();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s, out), RecvStatus::closed);
  EXPECT_EQ(wakes.load(), 2);  // one push, one close
}

TEST(NotifyEvents, ANewStreamEndsThePreviousOneAndNothingArrivesHere) {
  auto first = notify_events();
  EXPECT_FALSE(first.closed());
  EXPECT_EQ(first.try_recv(), std::nullopt);

  auto second = notify_events();
  EXPECT_TRUE(first.closed());
  EXPECT_EQ(first.recv(), std::nullopt);  // ends without an item
  EXPECT_FALSE(second.closed());
  EXPECT_EQ(second.try_recv(), std::nullopt);

  // A click source would reach only the newest stream.
  ASSERT_TRUE(post_click({5, 9}));
  auto click = second.try_recv();
  ASSERT_TRUE(click);
  EXPECT_EQ(click->channel, 5u);
  EXPECT_EQ(click->room, 9);
}
