// A box around one child: background, border, padding, alignment and clipping.
#include "ui/paint.hpp"
#include "ui/widgets/boxed.hpp"

namespace pilsar::ui {
namespace {

class Container final : public Widget {
 public:
  bool follows_children() const override { return true; }

  // Children inherit the idle style's text colour only when the style sets one; otherwise they
  // keep the parent's colour.
  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& parent) const override {
    Ctx c = parent;
    if (n.container_style)
      if (auto t = n.container_style(Status::Idle).text_color) c.text = *t;
    return lay_boxed(shell, n, max_w, max_h, c);
  }

  // The flags for having a style and for clipping are part of the look, so switching either one
  // triggers a repaint. With clipping on, the idle radius is recorded too, because the clip shape
  // uses it.
  void look(Shell& shell, Node& n, const Ctx&, Look& look) const override {
    look.add(bool(n.container_style)).add(n.clip);
    if (n.container_style) {
      ContainerLook l = style(shell, n);
      look.add(l);
      look.content_text = l.text_color;
      look.covers(n.bounds, l.background, l.border.radius);
      if (n.clip) {
        const Radius clip = n.container_style(Status::Idle).border.radius;
        look.add(clip);
        look.clip_whole = Look::within_corners(n.bounds, clip);
      }
    }
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& parent, Rect clip) const override {
    Ctx c = parent;
    const Rect& b = n.bounds;
    if (n.container_style) {
      ContainerLook look = style(shell, n);
      draw_box(cr, b, look.background, look.border);
      if (look.text_color) c.text = *look.text_color;
    }
    if (!n.clip) {
      shell.draw_children(cr, n, c, clip);
      return;
    }
    cairo_save(cr);
    // The clip always uses the idle radius, even while the box is drawn hovered, matching the
    // radius that look() records. Without a style the clip is square.
    Radius r = n.container_style ? n.container_style(Status::Idle).border.radius : Radius{};
    rounded_rect(cr, b, r);
    cairo_clip(cr);
    // Children get the clip narrowed to these bounds, since nothing outside them can show.
    shell.draw_children(cr, n, c, intersect(clip, b));
    cairo_restore(cr);
  }

  // A painted box takes the pointer, so a backdrop shields what lies beneath.
  bool accepts(const Node& n) const override {
    return n.container_style && has_background(n.container_style(Status::Idle).background);
  }

 private:
  // Only Hovered or Idle is ever asked for; a container never reports Pressed or Disabled.
  static ContainerLook style(Shell& shell, const Node& n) {
    return n.container_style(shell.hovered(n) ? Status::Hovered : Status::Idle);
  }
};

}  // namespace

const Widget& container_widget() {
  static const Container w;
  return w;
}

}  // namespace pilsar::ui
