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
  float scroll = 0;                     // rows scrolled out of sight above, in pixels
  float content_h = 0;                  // all the rows, unclipped
  bool reveal = false;                  // bring the highlight into sight at the next draw
};

constexpr float GAP = 4;     // between the field and its menu
constexpr float MARGIN = 8;  // kept free between the menu and the window's edge
constexpr float INSET = 4;   // inside the menu's border, around the rows
constexpr float WHEEL_ROWS = 3;

// Below the field when the whole menu fits there, else on the side with more
// room; a menu taller than that side is cut to it and scrolls.
Rect pick_list_menu_rect(Rect field, float content_h, float window_h) {
  float below = window_h - MARGIN - (field.bottom() + GAP);
  float above = field.y - GAP - MARGIN;
  if (content_h <= below || below >= above) {
    float h = std::min(content_h, std::max(below, 0.0f));
    return {field.x, field.bottom() + GAP, field.w, h};
  }
  float h = std::min(content_h, above);
  return {field.x, field.y - GAP - h, field.w, h};
}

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

  void look(Shell& shell, Node& n, const Ctx& c, Look& out) const override {
    const auto [label, has] = field_text(n);
    out.add(style(shell, n, c)).add(std::string_view(*label)).add(has).add(font_of(n, c)).add(size_of(n, c));
    out.add(n.line_height).add(n.padding);
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect) const override {
    const Rect& b = n.bounds;
    InputLook look = style(shell, n, c);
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
  }

  // The open menu, placed by the field and scrolled to the highlight when asked.
  std::optional<Rect> overlay(Shell& shell, Node& n) const override {
    if (!shell.overlay_open(n)) return std::nullopt;
    auto& st = shell.state<MenuState>(n);
    float row_h = row_height(shell, n);
    st.content_h = row_h * float(n.options.size()) + 2 * INSET;
    st.menu = pick_list_menu_rect(n.bounds, st.content_h, shell.window().h);
    float room = std::max(0.0f, st.content_h - st.menu.h);
    if (st.reveal && st.highlight) {
      float top = row_h * float(*st.highlight), bottom = top + row_h + 2 * INSET;
      if (top < st.scroll) st.scroll = top;
      if (bottom > st.scroll + st.menu.h) st.scroll = bottom - st.menu.h;
    }
    st.reveal = false;
    st.scroll = std::clamp(st.scroll, 0.0f, room);
    return st.menu;
  }

  void draw_overlay(Shell& shell, cairo_t* cr, Node& n) const override {
    auto& st = shell.state<MenuState>(n);
    Ctx c = shell.ctx_for(n);
    MenuLook m = n.menu_look.value_or(c.theme->menu);
    float size = size_of(n, c);
    float row_h = row_height(shell, n);
    float room = std::max(0.0f, st.content_h - st.menu.h);
    draw_box(cr, st.menu, m.background, Border{m.border, 1, Radius(m.radius)});
    cairo_save(cr);
    cairo_rectangle(cr, st.menu.x + 1, st.menu.y + 1, st.menu.w - 2, st.menu.h - 2);
    cairo_clip(cr);
    float y = st.menu.y - st.scroll;
    for (std::size_t i = 0; i < n.options.size(); ++i) {
      Rect r{st.menu.x + INSET, y + INSET + row_h * float(i), st.menu.w - 2 * INSET, row_h};
      if (r.bottom() < st.menu.y || r.y > st.menu.bottom()) continue;
      bool sel = st.highlight == i;
      if (sel) {
        rounded_rect(cr, r, Radius(std::max(0.0f, m.radius - 3)));
        set_color(cr, m.selected_background);
        cairo_fill(cr);
      }
      TextEntry& e = shell.text().layout(n.options[i], font_of(n, c), size, n.line_height, -1, Align::Start);
      show_layout(cr, e.layout, r.x + n.padding.left - INSET, r.y + (r.h - e.h) / 2, sel ? m.selected_text : m.text);
    }
    // A cut menu shows where its view lies among all the rows.
    if (room > 0) {
      float len = std::max(16.0f, st.menu.h * st.menu.h / st.content_h);
      float at = st.menu.y + 2 + (st.menu.h - 4 - len) * (st.scroll / room);
      rounded_rect(cr, {st.menu.right() - 6, at, 3, len}, Radius(1.5f));
      set_color(cr, m.border);
      cairo_fill(cr);
    }
    cairo_restore(cr);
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
      auto& st = shell.state<MenuState>(n);
      st.highlight = n.selected && *n.selected < n.options.size() ? n.selected : std::nullopt;
      st.scroll = 0;
      st.reveal = true;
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
          if (auto i = row_at(shell, n, st, ev.y); i && n.on_select) shell.publish(n.on_select(*i));
          return true;
        }
        return n.bounds.contains(ev.x, ev.y);  // a second press on the field closes it
      case InputEvent::Type::PointerMoved: {
        if (!st.menu.contains(ev.x, ev.y)) return false;
        if (auto i = row_at(shell, n, st, ev.y); i && st.highlight != i) {
          st.highlight = i;
          shell.redraw();
        }
        return false;
      }
      case InputEvent::Type::Wheel: {
        if (!st.menu.contains(ev.x, ev.y)) return false;
        float room = std::max(0.0f, st.content_h - st.menu.h);
        float to = std::clamp(st.scroll - ev.dy * WHEEL_ROWS * row_height(shell, n), 0.0f, room);
        if (to != st.scroll) {
          st.scroll = to;
          st.highlight = row_at(shell, n, st, ev.y);  // the row now under the pointer
          shell.redraw();
        }
        return true;  // the page under the menu stays put
      }
      case InputEvent::Type::KeyPressed: return menu_key(shell, n, st, ev.key);
      default: return false;
    }
  }

 private:
  static InputLook style(Shell& shell, const Node& n, const Ctx& c) {
    InputStyle style = n.input_style ? n.input_style : c.theme->input;
    return style(!n.on_select            ? Status::Disabled
                 : shell.overlay_open(n) ? Status::Focused
                 : shell.hovered(n)      ? Status::Hovered
                                         : Status::Idle);
  }

  static float row_height(Shell& shell, Node& n) {
    Ctx c = shell.ctx_for(n);
    return std::ceil(size_of(n, c) * n.line_height) + 12;
  }

  // The option drawn at height y of the open menu, scrolled as it is.
  static std::optional<std::size_t> row_at(Shell& shell, Node& n, const MenuState& st, float y) {
    float at = y - st.menu.y - INSET + st.scroll;
    if (at < 0) return std::nullopt;
    auto i = std::size_t(at / row_height(shell, n));
    if (i >= n.options.size()) return std::nullopt;
    return i;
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
        st.reveal = true;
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
