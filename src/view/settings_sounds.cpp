// Sounds and notices page: the sound switch, volume, groups and notification
// level; drawn here later.
#include "view/layers.hpp"

namespace pilsar::view {

Element sounds_page(const App& app) { return pending_page_note(app); }

}  // namespace pilsar::view
