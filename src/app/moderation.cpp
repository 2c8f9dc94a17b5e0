// Channel settings, members and reports.
#include "app/core.hpp"

namespace pilsar::app {
namespace {

template <class M>
Task on(App&, M) {
  return Task::none();  // handled once channel administration is wired to the window
}

}  // namespace

Task update_moderation(App& app, ModerationMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}


}  // namespace pilsar::app
