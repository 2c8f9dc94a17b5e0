// A choice among options: a field showing the choice, and a menu of the options
// drawn as an overlay while open.
#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

// The text the field shows when the view gave one of its own.
struct ShownValue {
  std::string text;
};

// What the closed field shows: the view's own value, the selected option, or
// the placeholder; and whether that is a value rather than the placeholder.
std::pair<const std::string*, bool> field_text(const Node& n) {
  if (const ShownValue* shown = props<ShownValue>(n)) return {&shown->text, true};
  if (n.selected && *n.selected < n.options.size()) return {&n.options[*n.selected], true};
  return {&n.placeholder, false};
}

struct MenuState final : WidgetState {
  Rect menu;                            // where the open menu was drawn last
  std::optional<std::size_t> highlight;  // option under the pointer or moved to by the keys
};

class PickList final : public Widget {
 public:
  std::unique_ptr<WidgetState> make_state() const override { return std::make_unique<MenuState>(); }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    float size = size_of(n, c);
    float widest = 0;
    auto width = [&](const std::string& s) {
      return shell.text().layout(s, font_of(n, c), size, n.line_height, -1, Align::Start).w;
    };
    for (auto& o : n.options) widest = std::max(widest, width(o));
    if (!n.placeholder.empty()) widest = std::max(widest, width(n.placeholder));
    if (const ShownValue* shown = props<ShownValue>(n)) widest = std::max(widest, width(shown->text));
    return {resolve(n.fluid_width, max_w, std::ceil(widest) + 8 + size + n.padding.horizontal()),
            resolve(n.fluid_height, max_h, std::ceil(size * n.line_height) + n.padding.vertical())};
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect) const override {
    const Rect& b = n.bounds;
    bool open = shell.overlay_open(n);
    InputStyle style = n.input_style ? n.input_style : c.theme->input;
    Status status = !n.on_select       ? Status::Disabled
                    : open             ? Status::Focused
                    : shell.hovered(n) ? Status::Hovered
                                       : Status::Idle;
    InputLook look = style(status);
    draw_box(cr, b, look.background, look.border);
    float size = size_of(n, c);
    const auto [label_ptr, has] = field_text(n);
    const std::string& label = *label_ptr;
    TextEntry& e = shell.text().layout(label, font_of(n, c), size, n.line_height, -1, Align::Start);
    cairo_save(cr);
    cairo_rectangle(cr, b.x, b.y, b.w - size - 4, b.h);
    cairo_clip(cr);
    show_layout(cr, e.layout, b.x + n.padding.left, b.y + (b.h - e.h) / 2, has ? look.value : look.placeholder);
    cairo_restore(cr);
    chevron(cr, b.right() - n.padding.right - size / 2, b.y + b.h / 2, size, look.icon);
    if (open) shell.show_overlay(n);
  }

  void draw_overlay(Shell& shell, cairo_t* cr, Node& n) const override {
    auto& st = shell.state<MenuState>(n);
    Ctx c = shell.ctx_for(n);
    MenuLook m = n.menu_look.value_or(c.theme->menu);
    float size = size_of(n, c);
    float row_h = row_height(shell, n);
    float h = row_h * float(n.options.size()) + 8;
    float y = n.bounds.bottom() + 4;
    if (y + h > shell.window().h && n.bounds.y - 4 - h >= 0) y = n.bounds.y - 4 - h;
    st.menu = {n.bounds.x, y, n.bounds.w, h};
    draw_box(cr, st.menu, m.background, Border{m.border, 1, Radius(m.radius)});
    for (std::size_t i = 0; i < n.options.size(); ++i) {
      Rect r{st.menu.x + 4, y + 4 + row_h * float(i), st.menu.w - 8, row_h};
      bool sel = st.highlight == i;
      if (sel) {
        rounded_rect(cr, r, Radius(std::max(0.0f, m.radius - 3)));
        set_color(cr, m.selected_background);
        cairo_fill(cr);
      }
      TextEntry& e = shell.text().layout(n.options[i], font_of(n, c), size, n.line_height, -1, Align::Start);
      show_layout(cr, e.layout, r.x + n.padding.left - 4, r.y + (r.h - e.h) / 2, sel ? m.selected_text : m.text);
    }
  }

  bool accepts(const Node&) const override { return true; }

  std::optional<Cursor> cursor(Shell&, Node& n, float, float) const override {
    if (n.on_select) return Cursor::Pointer;
    return std::nullopt;
  }

  // A press opens the menu when there is something to choose; either way it is the list's.
  bool on_event(Shell& shell, Node& n, const InputEvent& ev) const override {
    if (ev.type != InputEvent::Type::PointerPressed || ev.button != 1) return false;
    if (n.on_select) {
      shell.open_overlay(n);
      shell.state<MenuState>(n).highlight =
          n.selected && *n.selected < n.options.size() ? n.selected : std::nullopt;
      shell.redraw();
    }
    return true;
  }

  std::optional<Cursor> overlay_cursor(Shell& shell, Node& n, float x, float y) const override {
    if (shell.state<MenuState>(n).menu.contains(x, y)) return Cursor::Pointer;
    return std::nullopt;
  }

  bool on_overlay_event(Shell& shell, Node& n, const InputEvent& ev) const override {
    auto& st = shell.state<MenuState>(n);
    switch (ev.type) {
      case InputEvent::Type::PointerPressed:
        if (st.menu.contains(ev.x, ev.y)) {
          auto i = std::size_t(std::max(0.0f, (ev.y - st.menu.y - 4) / row_height(shell, n)));
          if (i < n.options.size() && n.on_select) shell.publish(n.on_select(i));
          return true;
        }
        return n.bounds.contains(ev.x, ev.y);  // a second press on the field closes it
      case InputEvent::Type::PointerMoved: {
        if (!st.menu.contains(ev.x, ev.y)) return false;
        float y = ev.y - st.menu.y - 4;
        auto i = std::size_t(std::max(0.0f, y / row_height(shell, n)));
        if (y >= 0 && i < n.options.size() && st.highlight != i) {
          st.highlight = i;
          shell.redraw();
        }
        return false;
      }
      case InputEvent::Type::KeyPressed: return menu_key(shell, n, st, ev.key);
      default: return false;
    }
  }

 private:
  static float row_height(Shell& shell, Node& n) {
    Ctx c = shell.ctx_for(n);
    return std::ceil(size_of(n, c) * n.line_height) + 12;
  }

  // The arrows move the highlight, Enter chooses it, Escape closes without
  // choosing. Other keys go on as usual.
  static bool menu_key(Shell& shell, Node& n, MenuState& st, const KeyEvent& k) {
    std::size_t count = n.options.size();
    switch (k.key) {
      case Key::Escape:
        shell.close_overlay();
        return true;
      case Key::Up: case Key::Down: {
        if (count == 0) return true;
        bool down = k.key == Key::Down;
        std::size_t i = !st.highlight ? (down ? 0 : count - 1)
                        : down        ? std::min(*st.highlight + 1, count - 1)
                                      : (*st.highlight > 0 ? *st.highlight - 1 : 0);
        st.highlight = std::min(i, count - 1);
        shell.redraw();
        return true;
      }
      case Key::Enter:
        if (n.on_select && st.highlight && *st.highlight < count) shell.publish(n.on_select(*st.highlight));
        shell.close_overlay();
        return true;
      default: return false;
    }
  }

  static void chevron(cairo_t* cr, float cx, float cy, float size, Color col) {
    cairo_move_to(cr, cx - size / 4, cy - size / 8);
    cairo_line_to(cr, cx, cy + size / 8);
    cairo_line_to(cr, cx + size / 4, cy - size / 8);
    set_color(cr, col);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
  }
};

}  // namespace

const Widget& pick_list_widget() {
  static const PickList w;
  return w;
}

Element pick_list_showing(std::vector<std::string> options, std::string shown,
                          std::function<Msg(std::size_t)> on_select) {
  std::optional<std::size_t> selected;
  for (std::size_t i = 0; i < options.size() && !selected; ++i)
    if (options[i] == shown) selected = i;
  Element e = pick_list(std::move(options), selected, std::move(on_select));
  e.node().props = ShownValue{std::move(shown)};
  return e;
}

}  // namespace pilsar::ui
