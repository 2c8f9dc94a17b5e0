// The composer and its attachments.
#include "app/core.hpp"

namespace pilsar::app {
namespace {

template <class M>
Task on(App&, M) {
  return Task::none();  // handled once the composer is wired to the window
}

}  // namespace

Task update_composer(App& app, ComposerMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

std::optional<std::string> first_mention_suggestion(const App&, const ChannelEntry&) { return std::nullopt; }

}  // namespace pilsar::app
