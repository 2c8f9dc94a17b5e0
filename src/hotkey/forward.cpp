/*
 * Bridges the hotkey service's event queue to a queue of booleans. The first poll or next spawns a
 * detached thread that maps each event to pressed or not. The stream then reads only that thread's
 * queue, and it ends when the thread drops its sender.
 */
#include "hotkey/forward.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace pilsar::hotkey {

void hotkey_thread_main(notify::Receiver<HotkeyEvent> events, notify::Sender<bool> out) {
  while (auto ev = events.recv()) {
    // A failed send means the stream's receiver is gone, so the thread stops at the first event
    // after that.
    if (!out.send(ev->state == HotkeyState::Pressed)) break;
  }
  // Dropping `out` closes the key-state queue and ends the stream.
}

void HotkeySubscription::start() {
  // Set before anything can fail, so start runs at most once and a stream whose spawn failed stays
  // ended.
  started_ = true;
  auto [tx, rx] = notify::unbounded_queue<bool>();
  states_ = std::move(rx);
  try {
    std::thread t([events = events_, tx = std::move(tx)]() mutable {
      pthread_setname_np(pthread_self(), "pilsar-hotkeys");
      hotkey_thread_main(std::move(events), std::move(tx));
    });
    t.detach();
  } catch (const std::system_error&) {
    failure_ = "spawn hotkey thread";
    states_.reset();
  }
  // The thread holds its own copy, so this drop happens whether or not the spawn worked.
  events_.reset();
}

HotkeySubscription::Next HotkeySubscription::poll(std::function<void()> waker) {
  if (!started_) start();
  if (!states_) return {Poll::Ended};
  states_.set_waker(std::move(waker));  // before looking, so no value slips past
  if (auto v = states_.try_recv()) return {Poll::Ready, *v};
  if (states_.closed()) return {Poll::Ended};
  return {Poll::Pending};
}

std::optional<bool> HotkeySubscription::next() {
  if (!started_) start();
  if (!states_) return std::nullopt;
  return states_.recv();
}

}  // namespace pilsar::hotkey
