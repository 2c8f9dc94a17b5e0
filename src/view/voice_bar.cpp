// The strip under the main area while the user is in a voice room.
#include "view/channel_parts.hpp"
#include "view/builders.hpp"

namespace pilsar::view {

Element view_voice_bar(const App& app) {
  return ui::text("").color(app.palette.text);
}

}  // namespace pilsar::view
