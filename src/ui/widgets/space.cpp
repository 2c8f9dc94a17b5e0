// Empty room.
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

class Space final : public Widget {
 public:
  // The natural size is zero in both directions, so any size the space takes comes only from its
  // fluid width and height resolved against the limits.
  Size layout(Shell&, Node& n, float max_w, float max_h, const Ctx&) const override {
    return {resolve(n.fluid_width, max_w, 0), resolve(n.fluid_height, max_h, 0)};
  }
};

}  // namespace

const Widget& space_widget() {
  static const Space w;
  return w;
}

}  // namespace pilsar::ui
