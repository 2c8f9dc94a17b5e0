// The event sources wanted in each state, and the window title.
#include <algorithm>
#include <chrono>
#include <thread>

#include "app/core.hpp"
#include "hotkey/forward.hpp"
#include "hotkey/service.hpp"

namespace pilsar::app {
namespace {

using namespace std::chrono_literals;
using ui::Subscription;

// Makes a periodic subscription whose every tick is a default-built message of type M, whatever
// time it fired at, tagged with the given name.
template <class M>
Subscription timer(std::chrono::milliseconds period, std::string tag) {
  return Subscription::every(period, [](Subscription::Clock::time_point) -> ui::Msg { return Message(M{}); },
                             std::move(tag));
}

// While signed in, Ctrl+V (without shift or alt) becomes a paste request. Pointer moves and window
// size changes are only written into window_facts and produce no message. Focus changes become
// messages, and a dropped file becomes a FilesChosen holding that single path.
std::optional<ui::Msg> signed_in_filter(const ui::Event& e) {
  using T = ui::Event::Type;
  switch (e.type) {
    case T::KeyPressed: {
      const auto& m = e.key.modifiers;
      // Matched by the physical key, not by the character the layout types.
      if (m.ctrl && !m.shift && !m.alt && e.key.physical == "v") return Message(msg::PasteRequested{});
      return std::nullopt;
    }
    case T::PointerMoved:
      window_facts().pointer_x = e.x;
      window_facts().pointer_y = e.y;
      return std::nullopt;
    // Opening records the size as resizing does, so window_facts has a size before any resize.
    case T::WindowOpened:
    case T::WindowResized:
      window_facts().width = e.width;
      window_facts().height = e.height;
      return std::nullopt;
    case T::WindowFocused: return Message(msg::WindowFocused{});
    case T::WindowUnfocused: return Message(msg::WindowUnfocused{});
    case T::FileDropped: return Message(msg::FilesChosen{{std::filesystem::path(e.path)}});
    default: return std::nullopt;
  }
}

// Key presses for the shortcuts. An Escape that an open pick list took to
// close itself closes nothing else.
std::optional<ui::Msg> key_filter(const ui::Event& e) {
  if (e.type != ui::Event::Type::KeyPressed) return std::nullopt;
  if (e.captured && e.key.key == ui::Key::Escape) return std::nullopt;
  return Message(msg::KeyPressed{e.key});
}

// While signed out, only focus changes become messages; every other event is ignored.
std::optional<ui::Msg> signed_out_filter(const ui::Event& e) {
  if (e.type == ui::Event::Type::WindowFocused) return Message(msg::SignInWindowFocused{true});
  if (e.type == ui::Event::Type::WindowUnfocused) return Message(msg::SignInWindowFocused{false});
  return std::nullopt;
}

// The push-to-talk key's presses and releases. The forwarding blocks, so it runs
// on a thread of its own; it ends when the hotkey service's queue closes.
Subscription ptt_key_stream(const hotkey::HotkeyService& service) {
  // The lambda takes the queue from service.events() by value, so the thread refers only to that
  // queue, not to the service.
  return Subscription::stream("push-to-talk", [events = service.events()](ui::Emitter emitter) {
    std::thread([events, emitter] {
      hotkey::HotkeySubscription keys(events);
      // stopped() is checked only between keys. After the subscription stops, the thread still
      // waits in next() until one more key arrives or the queue closes (next() gives nothing).
      while (!emitter.stopped()) {
        const auto pressed = keys.next();
        if (!pressed) return;
        emitter.emit(Message(msg::PushToTalk{*pressed}));
      }
    }).detach();
  });
}

}  // namespace

// A function-local static, made on first call; the event filters write it and anything else reads
// the same object.
WindowFacts& window_facts() {
  static WindowFacts facts;  // interface thread only
  return facts;
}

// Rebuilt from the state on every call. Keys, close requests and the update check are always
// present; each other source is added only while its condition holds.
ui::Subscription App::subscription() const {
  std::vector<Subscription> subs;
  subs.push_back(Subscription::events(key_filter, "keys"));
  subs.push_back(Subscription::close_requests(Message(msg::Quit{})));
  if (signed_in()) {
    subs.push_back(Subscription::events(signed_in_filter, "window-signed-in"));
    if (gallery)
      if (auto period = gallery->frame_timer_period()) {
        // The gallery's frame period is truncated to whole milliseconds and held to at least 20
        // ms: a 5 ms period ticks every 20 ms, and 33.9 ms becomes 33 ms.
        const auto ms = std::max<std::chrono::milliseconds>(
            20ms, std::chrono::duration_cast<std::chrono::milliseconds>(*period));
        subs.push_back(Subscription::every(
            ms,
            [](Subscription::Clock::time_point) -> ui::Msg {
              return Message(msg::Gallery{gallery::GalleryMessage{gallery::GalleryMessage::FrameTick{}}});
            },
            "gallery-frame"));
      }
  }
  // Audio ticks run every 100 ms in a voice session, or while the settings screen is open with a
  // mic test.
  if (voice || (settings_screen.open && settings_screen.mic_test)) subs.push_back(timer<msg::AudioTick>(100ms, "audio"));
  // The typing timer runs only while some channel still has typing entries.
  if (std::ranges::any_of(channels, [](const ChannelEntry& e) { return !e.typing.empty(); }))
    subs.push_back(timer<msg::TypingTick>(400ms, "typing"));
  if (notice.text) subs.push_back(timer<msg::NoticeTick>(500ms, "notice"));
  if (hotkey_manager) subs.push_back(ptt_key_stream(*hotkey_manager));
  if (signed_in()) subs.push_back(timer<msg::RefreshFriends>(120s, "friends"));
  // 21600 s is six hours; this check runs whether or not the user is signed in.
  subs.push_back(Subscription::every(
      21600s, [](Subscription::Clock::time_point) -> ui::Msg { return Message(msg::CheckForUpdates{false}); },
      "updates"));
  if (!signed_in()) {
    subs.push_back(Subscription::events(signed_out_filter, "window-signed-out"));
    // The 50 ms animation tick runs only while sign_in_focused is set, and carries the time it
    // fired at.
    if (sign_in_focused)
      subs.push_back(Subscription::every(
          50ms, [](Subscription::Clock::time_point at) -> ui::Msg { return Message(msg::AnimationTick{at}); },
          "sign-in-animation"));
  }
  return Subscription::batch(std::move(subs));
}

// Builds the title from the inside out. An app_id such as "pilsar-dev" gives "pilsar (dev)". A
// connected shown channel puts its server name and a middle dot in front. The second value of
// unread_total, summed over every channel, goes first when nonzero, e.g. "(3) Name · pilsar
// (dev)".
std::string App::title() const {
  std::string title = "pilsar";
  constexpr std::string_view prefix = "pilsar-";
  if (app_id.starts_with(prefix)) title = "pilsar (" + app_id.substr(prefix.size()) + ")";
  if (const ChannelEntry* entry = current_entry(); entry && entry->connected())
    title = entry->connection->server_name + " \u00b7 " + title;
  std::uint64_t mentions = 0;
  for (const auto& entry : channels) mentions += unread_total(entry).second;
  if (mentions != 0) title = "(" + std::to_string(mentions) + ") " + title;
  return title;
}

}  // namespace pilsar::app
