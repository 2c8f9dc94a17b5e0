#pragma once
// The quality layers of a share: the full-size layer first, then smaller ones.
// A layer's index in the list is the layer number of the protocol's layer messages.
#include <cstdint>
#include <string>
#include <vector>

#include "pilsar/protocol/records.hpp"

namespace pilsar::screen {

struct ShareLayer {
  std::uint32_t height = 0;
  std::uint8_t fps = 0;
};

// Game mode scales the picture down (720 and 480 lines); text mode keeps the picture
// and lowers the frame rate (f/2, f/3).
std::vector<ShareLayer> share_layers(bool text_mode, std::uint32_t height, std::uint8_t fps);

// One label per layer: "{}p" in game mode, "{} fps" in text mode.
std::vector<std::string> share_layer_labels(bool text_mode, std::uint32_t height, std::uint8_t fps);

// The labels of a share's layers from its spec.
inline std::vector<std::string> plan_share_layers(const protocol::ShareSpec& spec) {
  return share_layer_labels(spec.mode == protocol::ShareMode::Text, spec.height, spec.fps);
}

}  // namespace pilsar::screen
