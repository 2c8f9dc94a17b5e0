#pragma once
// Forwarding of the hotkey service's events to the push-to-talk stream: the thread
// "pilsar-hotkeys" turns each event into true (pressed) or false (released).
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "hotkey/service.hpp"
#include "notify/queue.hpp"

namespace pilsar::hotkey {

// Body of "pilsar-hotkeys": forwards until the service's queue closes or the stream's
// receiving end is gone (noticed at the next event).
void hotkey_thread_main(notify::Receiver<HotkeyEvent> events, notify::Sender<bool> out);

// The push-to-talk stream. Its first poll starts "pilsar-hotkeys"; it then yields each
// key state in order and ends once the thread's queue closes.
class HotkeySubscription {
 public:
  explicit HotkeySubscription(notify::Receiver<HotkeyEvent> events) : events_(std::move(events)) {}

  enum class Poll { Ready, Pending, Ended };
  struct Next {
    Poll status;
    bool pressed = false;
  };

  // Never blocks; the waker runs (on the forwarding thread) when the next value is ready.
  Next poll(std::function<void()> waker);
  // Blocks for the next key state; nothing once the stream has ended.
  std::optional<bool> next();

  // Set when the thread could not be started ("spawn hotkey thread"); the stream has ended.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void start();

  notify::Receiver<HotkeyEvent> events_;
  notify::Receiver<bool> states_;
  bool started_ = false;
  std::optional<std::string> failure_;
};

}  // namespace pilsar::hotkey
