#pragma once
// The one child of a mouse area or tooltip, at its origin.
#include "ui/widget.hpp"

namespace pilsar::ui {

inline Size lay_wrapped(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) {
  if (n.children.empty()) return {};
  Size cs = shell.lay_child(n, 0, avail(n.fluid_width, max_w), avail(n.fluid_height, max_h), c);
  put(n.children[0].node(), 0, 0);
  return {resolve(n.fluid_width, max_w, cs.w), resolve(n.fluid_height, max_h, cs.h)};
}

}  // namespace pilsar::ui
