// Voice and audio page: devices, microphone test and level meter, input mode
// and push-to-talk key, processing; drawn here later.
#include "view/layers.hpp"

namespace pilsar::view {

Element voice_page(const App& app) { return pending_page_note(app); }

}  // namespace pilsar::view
