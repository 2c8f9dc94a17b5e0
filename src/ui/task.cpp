/*
 * Implements the task and subscription builders and the emitter that running work uses to send
 * messages back. Every Task builder wraps one Action of a given type, and batch() flattens several
 * tasks into one ordered action list. Subscription builders likewise make one Recipe each, keyed
 * by an identity string built from its type and tag. An Emitter shares a State with whoever stops
 * it: until State::stop() runs, emit() forwards messages to the sink; afterwards they are dropped.
 */
#include "ui/task.hpp"

#include <mutex>

#include "ui/emitter_state.hpp"

namespace pilsar::ui {

// The sink is copied under the lock and called after the lock is released, so a sink that takes
// time or calls back into the emitter does not hold the mutex; an emitter without state, or a
// stopped one, drops the message.
void Emitter::emit(Msg m) const {
  if (!state_) return;
  std::function<void(Msg)> sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    sink = state_->sink;
  }
  if (sink) sink(std::move(m));
}

bool Emitter::stopped() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

// Without state the emitter counts as stopped, so f runs at once on the caller's thread, as it
// also does when stop() has already happened; otherwise f waits in the list until stop().
void Emitter::on_stop(std::function<void()> f) const {
  if (!state_) {
    f();
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopped) {
      state_->on_stop.push_back(std::move(f));
      return;
    }
  }
  f();
}

void* Emitter::io_context() const { return state_ ? state_->io_context : nullptr; }

// Only the first call acts. The callbacks are swapped out and run after the lock is released,
// since a callback calling stopped() or on_stop() on the same state would otherwise block on the
// non-recursive mutex. Clearing the sink releases the state's own copy of it.
void Emitter::State::stop() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    callbacks.swap(on_stop);
    sink = nullptr;
  }
  for (auto& f : callbacks) f();
}

namespace {
Task single(Task::Action a) {
  Task t;
  t.actions().push_back(std::move(a));
  return t;
}
Task::Action of(Task::Type type) {
  Task::Action a;
  a.type = type;
  return a;
}
}  // namespace

Task Task::done(Msg m) {
  auto a = of(Type::Done);
  a.msg = std::move(m);
  return single(std::move(a));
}

// Actions keep their order, so batch({a, b}) yields a's actions and then b's; the argument tasks
// are moved from.
Task Task::batch(std::vector<Task> tasks) {
  Task out;
  for (auto& t : tasks)
    for (auto& a : t.actions_) out.actions_.push_back(std::move(a));
  return out;
}

Task Task::perform(std::function<Msg()> work) {
  auto a = of(Type::Perform);
  a.work = std::move(work);
  return single(std::move(a));
}

Task Task::run(std::function<void(Emitter)> work) {
  auto a = of(Type::Run);
  a.run = std::move(work);
  return single(std::move(a));
}

Task Task::read_clipboard(std::function<Msg(std::optional<std::string>)> to_msg) {
  auto a = of(Type::ReadClipboard);
  a.clipboard = std::move(to_msg);
  return single(std::move(a));
}

// The follow-up task is held by a shared pointer, so copies of this action share one task.
Task Task::after(std::chrono::milliseconds delay, Task then) {
  auto a = of(Type::After);
  a.delay = delay;
  a.then = std::make_shared<Task>(std::move(then));
  return single(std::move(a));
}

Task Task::focus(std::string id) {
  auto a = of(Type::Focus);
  a.text = std::move(id);
  return single(std::move(a));
}
Task Task::focus_next() { return single(of(Type::FocusNext)); }
Task Task::focus_previous() { return single(of(Type::FocusPrevious)); }
Task Task::select_all(std::string id) {
  auto a = of(Type::SelectAll);
  a.text = std::move(id);
  return single(std::move(a));
}
Task Task::scroll_to(std::string id, float relative_y) {
  auto a = of(Type::ScrollTo);
  a.text = std::move(id);
  a.value = relative_y;
  return single(std::move(a));
}
Task Task::scroll_to_end(std::string id) {
  auto a = of(Type::ScrollToEnd);
  a.text = std::move(id);
  return single(std::move(a));
}
Task Task::write_clipboard(std::string text) {
  auto a = of(Type::WriteClipboard);
  a.text = std::move(text);
  return single(std::move(a));
}
Task Task::request_attention() { return single(of(Type::Attention)); }
Task Task::exit() { return single(of(Type::Exit)); }

Subscription Subscription::batch(std::vector<Subscription> subs) {
  Subscription out;
  for (auto& s : subs)
    for (auto& r : s.recipes_) out.recipes_.push_back(std::move(r));
  return out;
}

Subscription Subscription::every(std::chrono::milliseconds period, std::function<Msg(Clock::time_point)> tick,
                                 std::string tag) {
  Subscription s;
  Recipe r;
  r.type = Type::Timer;
  // The identity joins the period in milliseconds and the tag: every(500ms, f, "clock") gives
  // "every/500/clock", so changing the period or the tag yields a different identity, while
  // repeated calls with the same pair yield the same one.
  r.identity = "every/" + std::to_string(period.count()) + "/" + tag;
  r.period = period;
  r.tick = std::move(tick);
  s.recipes_.push_back(std::move(r));
  return s;
}

Subscription Subscription::events(std::function<std::optional<Msg>(const Event&)> filter, std::string tag) {
  Subscription s;
  Recipe r;
  r.type = Type::Events;
  r.identity = "events/" + tag;
  r.filter = std::move(filter);
  s.recipes_.push_back(std::move(r));
  return s;
}

Subscription Subscription::key_presses(std::function<std::optional<Msg>(const KeyEvent&)> filter,
                                       std::string tag) {
  // The tag is prefixed, so key_presses(f, "x") has the identity "events/keys/x" and does not
  // collide with events(g, "x"); the filter sees only key presses, never releases.
  return events(
      [f = std::move(filter)](const Event& e) -> std::optional<Msg> {
        if (e.type != Event::Type::KeyPressed) return std::nullopt;
        return f(e.key);
      },
      "keys/" + tag);
}

Subscription Subscription::close_requests(Msg m) {
  // Each close request yields a copy of m, and every call shares the identity "events/close".
  return events(
      [m = std::move(m)](const Event& e) -> std::optional<Msg> {
        if (e.type != Event::Type::CloseRequested) return std::nullopt;
        return m;
      },
      "close");
}

Subscription Subscription::stream(std::string id, std::function<void(Emitter)> start) {
  Subscription s;
  Recipe r;
  r.type = Type::Stream;
  r.identity = "stream/" + id;
  r.start = std::move(start);
  s.recipes_.push_back(std::move(r));
  return s;
}

}  // namespace pilsar::ui
