/*
 * Routes each message to the handler for its area, after dropping results of connection streams
 * that have since been replaced. Once the handler is done, every channel holding returned sends
 * gets them restored. The file also holds the lookups of channel entries by id, a connection's
 * feature and room checks, the local calendar helpers for message times, and the short type names
 * used in logs. perform and done wrap a function, or a ready message, as UI tasks.
 */
#include <type_traits>

#include "app/core.hpp"
#include "log/log.hpp"

namespace pilsar::app {

// Runs work through Task::perform and hands back the Message it returns as the task's result.
Task perform(std::function<Message()> work) {
  return Task::perform([work = std::move(work)]() -> ui::Msg { return work(); });
}

Task done(Message m) { return Task::done(std::move(m)); }

namespace {

// Events and task results of a connection stream that has since been
// replaced must not land on the entry that replaced it.
bool stale(const App& app, const Message& m) {
  // Only channel events, upload results and prepared images carry a channel and generation to
  // check; every other message passes.
  if (const auto* e = m.as<msg::ChannelEvent>()) return is_stale(app, e->channel, e->generation);
  if (const auto* u = m.as<msg::UploadFinished>()) return is_stale(app, u->channel, u->generation);
  if (const auto* p = m.as<msg::ImagePrepared>()) return is_stale(app, p->channel, p->generation);
  return false;
}

}  // namespace

Task App::update(Message message) {
  if (stale(*this, message)) {
    log::debug(kTarget, "{} of a replaced connection dropped", message_name(message));
    return Task::none();
  }
  // The final else takes every area not named before it, which goes to update_updates.
  Task task = std::visit(
      [this](auto&& area) -> Task {
        using A = std::remove_cvref_t<decltype(area)>;
        if constexpr (std::is_same_v<A, AccountMessage>) return update_account(*this, std::move(area));
        else if constexpr (std::is_same_v<A, ChannelsMessage>) return update_channels(*this, std::move(area));
        else if constexpr (std::is_same_v<A, RoomsMessage>) return update_rooms(*this, std::move(area));
        else if constexpr (std::is_same_v<A, ComposerMessage>) return update_composer(*this, std::move(area));
        else if constexpr (std::is_same_v<A, VoiceMessage>) return update_voice(*this, std::move(area));
        else if constexpr (std::is_same_v<A, ModerationMessage>) return update_moderation(*this, std::move(area));
        else if constexpr (std::is_same_v<A, SettingsMessage>) return update_settings(*this, std::move(area));
        else if constexpr (std::is_same_v<A, ShellMessage>) return update_shell(*this, std::move(area));
        else return update_updates(*this, std::move(area));
      },
      std::move(message.area));
  // A text held for a room comes into the box whenever that room becomes the
  // one shown, whatever moved the selection.
  for (auto& e : channels)
    if (!e.returned_sends.empty()) restore_returned_sends(*this, e);
  return task;
}

// Searches in list order and returns the first entry with the id, or null when none has it.
ChannelEntry* App::entry(std::uint64_t channel) {
  for (auto& e : channels)
    if (e.server.id == channel) return &e;
  return nullptr;
}

const ChannelEntry* App::entry(std::uint64_t channel) const {
  for (const auto& e : channels)
    if (e.server.id == channel) return &e;
  return nullptr;
}

// Null on Home, or when view_channel names no entry.
ChannelEntry* App::current_entry() { return view_channel ? entry(*view_channel) : nullptr; }
const ChannelEntry* App::current_entry() const { return view_channel ? entry(*view_channel) : nullptr; }

// Names must match exactly, as whole strings.
bool ChannelConnection::has_feature(std::string_view name) const {
  for (const auto& f : features)
    if (f == name) return true;
  return false;
}

std::tm local_time(std::int64_t unix_ms) {
  // Rounds down rather than toward zero. For -1500 ms, -1500 / 1000 is -1 with remainder -500, so
  // the result is -2 s. A plain division would give -1 s and, near midnight, the wrong day.
  const std::int64_t secs = unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm out{};
  // Falls back to the epoch when the time cannot be converted.
  if (!localtime_r(&t, &out)) {
    t = 0;
    localtime_r(&t, &out);
  }
  return out;
}

// tm_year counts from 1900 and tm_mon from 0, hence the added 1900 and 1. Month and day each take
// two decimal digits.
std::int32_t yyyymmdd(const std::tm& t) { return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday; }

std::int32_t local_day(std::int64_t unix_ms) { return yyyymmdd(local_time(unix_ms)); }

bool ChannelConnection::has_room(std::int64_t room) const {
  return std::ranges::any_of(rooms, [&](const protocol::Room& r) { return r.id == room; });
}

namespace {

// Type names without their namespace, for logs.
template <class T>
constexpr std::string_view short_name() {
  // The instantiation's __PRETTY_FUNCTION__ holds "T = " and the type, ended by ';' on GCC or ']'
  // on Clang. The namespace is then cut at the last "::", so pilsar::app::msg::Quit gives Quit.
  std::string_view n = __PRETTY_FUNCTION__;
  const auto eq = n.find("T = ");
  n = n.substr(eq + 4);
  n = n.substr(0, n.find_first_of(";]"));
  if (const auto colons = n.rfind("::"); colons != std::string_view::npos) n = n.substr(colons + 2);
  return n;
}

}  // namespace

// The outer visit picks the area and the inner one the concrete message type within it, whose
// unqualified name is returned.
std::string_view message_name(const Message& m) {
  return std::visit(
      [](const auto& area) {
        return std::visit([](const auto& one) { return short_name<std::remove_cvref_t<decltype(one)>>(); }, area);
      },
      m.area);
}

}  // namespace pilsar::app
