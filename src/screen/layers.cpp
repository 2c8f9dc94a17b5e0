/*
 * Derives a share's quality layers from its mode, height and frame rate, and turns them into
 * display labels.
 */
#include "screen/layers.hpp"

#include <fmt/format.h>

namespace pilsar::screen {

std::vector<ShareLayer> share_layers(bool text_mode, std::uint32_t height, std::uint8_t fps) {
  std::vector<ShareLayer> out{{height, fps}};
  if (text_mode) {
    const auto f = static_cast<unsigned>(fps);
    // Text mode adds lower frame rates. Example: 30 fps gives 30, 15 and 10; 4 or 5 fps add one
    // layer at half the rate; below 4 only the full layer remains.
    if (f >= 6) {
      out.push_back({height, static_cast<std::uint8_t>(f / 2)});
      out.push_back({height, static_cast<std::uint8_t>(f / 3)});
    } else if (f >= 4) {
      out.push_back({height, static_cast<std::uint8_t>(f / 2)});
    }
  } else if (height >= 840) {
    out.push_back({720, fps});
    out.push_back({480, fps});
  } else if (height >= 600) {
    out.push_back({480, fps});
  }
  return out;
}

std::vector<std::string> share_layer_labels(bool text_mode, std::uint32_t height, std::uint8_t fps) {
  std::vector<std::string> labels;
  for (const auto& l : share_layers(text_mode, height, fps)) {
    labels.push_back(text_mode ? fmt::format("{} fps", l.fps) : fmt::format("{}p", l.height));
  }
  return labels;
}

}  // namespace pilsar::screen
