// A pressable box around one child; emits on release over it. Disabled without a message.
#include "ui/paint.hpp"
#include "ui/widgets/boxed.hpp"

namespace pilsar::ui {
namespace {

class Button final : public Widget {
 public:
  bool follows_children() const override { return true; }

  // Lays the child out with the idle text colour of the effective style: the node's own, or else
  // the theme's button. This way the layout pass carries the same inherited colour that an idle
  // draw() gives.
  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& parent) const override {
    Ctx c = parent;
    ButtonStyle st = n.button_style ? n.button_style : c.theme->button;
    if (st) c.text = st(Status::Idle).text_color;
    return lay_boxed(shell, n, max_w, max_h, c);
  }

  void look(Shell& shell, Node& n, const Ctx& c, Look& look) const override {
    ButtonStyle st = n.button_style ? n.button_style : c.theme->button;
    look.add(bool(st));
    if (!st) return;
    // The look depends on the status, so when hover or press state changes, the look changes and
    // the button is repainted.
    ButtonLook l = st(status(shell, n));
    look.add(l);
    look.content_text = l.text_color;
    look.covers(n.bounds, l.background, l.border.radius);
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& parent, Rect clip) const override {
    Ctx c = parent;
    ButtonStyle st = n.button_style ? n.button_style : c.theme->button;
    if (st) {
      ButtonLook look = st(status(shell, n));
      draw_box(cr, n.bounds, look.background, look.border);
      c.text = look.text_color;
    }
    shell.draw_children(cr, n, c, clip);
  }

  bool accepts(const Node&) const override { return true; }

  // The pointer cursor is shown only while the button has a message to send. A disabled button
  // leaves the cursor to an enclosing widget.
  std::optional<Cursor> cursor(Shell&, Node& n, float, float) const override {
    if (n.on_press) return Cursor::Pointer;
    return std::nullopt;
  }

  // A primary press only grabs the pointer and redraws to show the Pressed look. The message is
  // published on release, and only if the release lands inside the bounds while the button is
  // still hovered. Dragging off before letting go therefore cancels the press.
  bool on_event(Shell& shell, Node& n, const InputEvent& ev) const override {
    using T = InputEvent::Type;
    if (ev.type == T::PointerPressed && ev.button == 1 && n.on_press) {
      shell.grab(n, false);
      shell.redraw();
      return true;
    }
    if (ev.type == T::PointerReleased && n.bounds.contains(ev.x, ev.y) && shell.hovered(n) && n.on_press) {
      shell.publish(*n.on_press);
      return true;
    }
    return false;
  }

 private:
  // Without on_press the status is Disabled, whatever the pointer does. Pressed needs both hover
  // and the grab, so a held button that the pointer has left shows Idle.
  static Status status(Shell& shell, const Node& n) {
    if (!n.on_press) return Status::Disabled;
    if (shell.hovered(n)) return shell.grabbed(n) ? Status::Pressed : Status::Hovered;
    return Status::Idle;
  }
};

}  // namespace

const Widget& button_widget() {
  static const Button w;
  return w;
}

}  // namespace pilsar::ui
