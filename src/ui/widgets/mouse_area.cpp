// Pointer events over one child: enter, exit, presses and a pointer shape.
#include "ui/widgets/wrapper.hpp"

namespace pilsar::ui {
namespace {

class MouseArea final : public Widget {
 public:
  bool follows_children() const override { return true; }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    // Takes its size from the one wrapped child, through lay_wrapped.
    return lay_wrapped(shell, n, max_w, max_h, c);
  }

  bool accepts(const Node&) const override { return true; }

  std::optional<Cursor> cursor(Shell&, Node& n, float, float) const override {
    // A node left at Cursor::Default gives no shape of its own.
    if (n.cursor != Cursor::Default) return n.cursor;
    return std::nullopt;
  }

  bool hover_events() const override { return true; }
  void on_hover(Shell& shell, Node& n, bool inside) const override {
    // inside chooses on_enter, otherwise on_exit; either may be empty, and then nothing is
    // published.
    const auto& m = inside ? n.on_enter : n.on_exit;
    if (m) shell.publish(*m);
  }

  bool on_event(Shell& shell, Node& n, const InputEvent& ev) const override {
    if (ev.type != InputEvent::Type::PointerPressed) return false;
    // Button 3 maps to on_right_press and button 1 to on_press; any other button, or an empty
    // handler, reports the press as unhandled.
    const auto& m = ev.button == 3 ? n.on_right_press : ev.button == 1 ? n.on_press : std::nullopt;
    if (!m) return false;
    shell.publish(*m);
    return true;
  }
};

}  // namespace

const Widget& mouse_area_widget() {
  // One static instance serves every mouse-area node; anything per node is read from the Node.
  static const MouseArea w;
  return w;
}

}  // namespace pilsar::ui
