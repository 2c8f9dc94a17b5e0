// Voice, audio devices and screens.
#include "app/core.hpp"

namespace pilsar::app {
namespace {

template <class M>
Task on(App&, M) {
  return Task::none();  // handled once voice is wired to the window
}

}  // namespace

Task update_voice(App& app, VoiceMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}


}  // namespace pilsar::app
