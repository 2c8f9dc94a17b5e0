#pragma once
// The one child of a container or button: laid out inside the padding, aligned.
#include "ui/widget.hpp"

namespace pilsar::ui {

inline Size lay_boxed(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) {
  const Padding& p = n.padding;
  float aw = avail(n.fluid_width, max_w), ah = avail(n.fluid_height, max_h);
  Size cs;
  if (!n.children.empty())
    cs = shell.lay_child(n, 0, std::max(0.0f, aw - p.horizontal()), std::max(0.0f, ah - p.vertical()), c);
  float w = resolve(n.fluid_width, max_w, cs.w + p.horizontal());
  float h = resolve(n.fluid_height, max_h, cs.h + p.vertical());
  if (!n.children.empty())
    put(n.children[0].node(), p.left + align_offset(n.align_x, w - p.horizontal() - cs.w),
        p.top + align_offset(n.align_y, h - p.vertical() - cs.h));
  return {w, h};
}

}  // namespace pilsar::ui
