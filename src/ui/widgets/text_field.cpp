// Text inputs (one line) and text editors (many lines, wrapped): value, caret,
// selection, pre-edit text from the input method, clipboard keys. Read-only
// without on_input. The value shown is the view's until an edit is pending.
#include <pango/pango-layout.h>

#include <tuple>

#include "ui/paint.hpp"
#include "ui/text_edit.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

// Pixels scrolled per unit of wheel delta in an editor; a dy of 1 moves scroll_y by 60.
constexpr float WHEEL_STEP = 60;

struct FieldState final : WidgetState {
  // Byte offsets into the value: cursor is the caret and anchor is the other end of the selection,
  // and they are equal when nothing is selected. They are clamped and snapped to a character
  // boundary before use, because the value can change under them.
  std::size_t cursor = 0, anchor = 0;
  // How far the laid-out text is shifted left and up inside the padding box; seen() recomputes and
  // clamps these on every look and draw.
  float scroll_x = 0, scroll_y = 0;
  std::string preedit;
  // Added to the display cursor in shown() after being clamped to the pre-edit's size.
  int preedit_cursor = 0;
  std::optional<std::string> pending;  // value emitted but not yet seen in a view
  // Set by a single-click press; while it is set, pointer moves extend the selection. Release and
  // blur clear it.
  bool selecting = false;
  bool follow_caret = true;  // cleared while the wheel scrolls an editor

  // Once the view is rebuilt, n.text is taken as current again, and value_of falls back to it.
  void view_rebuilt() override { pending.reset(); }
  // Losing focus drops any uncommitted composition and ends a drag selection.
  void blurred() override {
    preedit.clear();
    selecting = false;
  }
  // What an edit or a caret move changes; the caret blinks afresh when it does.
  auto caret() const { return std::tie(cursor, anchor, pending, preedit); }
};

// What a field shows: the value (or bullets), with the pre-edit text at the cursor.
struct Shown {
  std::string text;
  // Byte offsets into text, not into the value. In password mode, map counts three bytes for each
  // hidden character, so the offsets follow the bullets.
  std::size_t cursor = 0, sel_start = 0, sel_end = 0, pre_start = 0, pre_end = 0;
};

// The pending edit wins over n.text, so successive edits made before the view catches up build on
// each other rather than on the older text.
std::string value_of(const Node& n, const FieldState& st) { return st.pending.value_or(n.text); }

Shown shown(const Node& n, FieldState& st) {
  std::string v = value_of(n, st);
  // Changes the state as well: cursor and anchor are clamped to the current value and snapped to a
  // boundary, since the value may have shrunk since they were set.
  st.cursor = snap_to_boundary(v, std::min(st.cursor, v.size()));
  st.anchor = snap_to_boundary(v, std::min(st.anchor, v.size()));
  Shown s;
  // For example, a password value "ab" with the cursor at byte 2 counts 2 characters and maps to
  // byte 6 of the bullets.
  auto map = [&](std::size_t i) { return n.password ? count_chars(v, i) * 3 : i; };
  std::string base = n.password ? repeat_bullets(count_chars(v, v.size())) : v;
  std::size_t cur = map(st.cursor);
  s.sel_start = map(std::min(st.cursor, st.anchor));
  s.sel_end = map(std::max(st.cursor, st.anchor));
  // The pre-edit is spliced into the displayed string at the caret, so it wraps and is measured
  // like typed text.
  s.text = base.substr(0, cur) + st.preedit + base.substr(cur);
  s.pre_start = cur;
  s.pre_end = cur + st.preedit.size();
  // The displayed caret sits inside the pre-edit at the input method's cursor, clamped to the
  // pre-edit's size.
  s.cursor = cur + std::size_t(std::clamp(st.preedit_cursor, 0, int(st.preedit.size())));
  // Selection ends at or after the insertion point shift by the pre-edit's length, and a selection
  // that straddles it grows only at its end. For example, with cur 2, a selection 1..4 and a
  // 3-byte pre-edit, the selection becomes 1..7.
  if (s.sel_start >= cur) {
    s.sel_start += st.preedit.size();
    s.sel_end += st.preedit.size();
  } else if (s.sel_end > cur) {
    s.sel_end += st.preedit.size();
  }
  return s;
}

// The padding box inside the bounds; text is laid out, clipped and hit-tested against it.
Rect inner_rect(const Node& n) {
  return {n.bounds.x + n.padding.left, n.bounds.y + n.padding.top, n.bounds.w - n.padding.horizontal(),
          n.bounds.h - n.padding.vertical()};
}

class TextField final : public Widget {
 public:
  // multi_ false makes a single-line input; true makes a wrapping editor.
  explicit TextField(bool multi) : multi_(multi) {}

  std::unique_ptr<WidgetState> make_state() const override { return std::make_unique<FieldState>(); }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    float size = size_of(n, c);
    // A single-line input never measures its value: its natural width is 160 plus padding, and its
    // height is one line (size times line height, rounded up) plus padding.
    if (!multi_)
      return {resolve(n.fluid_width, max_w, 160 + n.padding.horizontal()),
              resolve(n.fluid_height, max_h, std::ceil(size * n.line_height) + n.padding.vertical())};
    // Editors default to 300 wide and grow in height with their wrapped content, but never shrink
    // below one line.
    float w = resolve(n.fluid_width, max_w, 300);
    // The displayed text, pre-edit included, is measured, so composing text can make the editor
    // taller.
    std::string text = shown(n, shell.state<FieldState>(n)).text;
    TextEntry& e = shell.text().layout(text, value_font(n, c), size, n.line_height,
                                       std::max(1.0f, w - n.padding.horizontal()), Align::Start);
    float content = std::max(e.h, size * n.line_height);
    return {w, resolve(n.fluid_height, max_h, std::ceil(content) + n.padding.vertical())};
  }

  void look(Shell& shell, Node& n, const Ctx& c, Look& look) const override {
    Seen v = seen(shell, n, c);
    // Caret visibility is part of the look, so each blink changes it.
    look.add(v.look).add(v.focused).add(v.focused && shell.caret_visible()).add(std::string_view(v.s.text));
    look.add(v.s.cursor).add(v.s.sel_start).add(v.s.sel_end).add(v.s.pre_start).add(v.s.pre_end);
    look.add(font_of(n, c)).add(size_of(n, c)).add(n.line_height).add(n.padding).add(v.x).add(v.y);
    if (v.s.text.empty()) look.add(std::string_view(n.placeholder));
    // While focused, the caret rectangle clipped to the padding box is reported as well.
    if (v.focused) look.caret = intersect(caret_area(v), inner_rect(n));
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect) const override {
    Seen v = seen(shell, n, c);
    draw_box(cr, n.bounds, v.look.background, v.look.border);
    Rect inner = inner_rect(n);
    // Clipping to the padding box keeps scrolled text from drawing over the padding and border.
    cairo_save(cr);
    cairo_rectangle(cr, inner.x, inner.y, inner.w, inner.h);
    cairo_clip(cr);
    // An empty value shows the placeholder, with the caret at its start when focused.
    if (v.s.text.empty()) {
      show_layout(cr, v.text->layout, v.x, v.y, v.look.placeholder);
      if (v.focused && shell.caret_visible()) {
        const Rect caret = caret_area(v);
        set_color(cr, v.look.value);
        cairo_rectangle(cr, caret.x, caret.y, caret.w, caret.h);
        cairo_fill(cr);
      }
      cairo_restore(cr);
      return;
    }
    // The selection is painted only while focused and before the text, so the glyphs stay on top.
    if (v.focused && v.s.sel_end > v.s.sel_start) {
      set_color(cr, v.look.selection);
      // range_rects works in displayed byte offsets; adding v.x and v.y applies the padding and
      // the scroll.
      for (Rect r : range_rects(v.text->layout, int(v.s.sel_start), int(v.s.sel_end))) {
        cairo_rectangle(cr, v.x + r.x, v.y + r.y, r.w, r.h);
        cairo_fill(cr);
      }
    }
    show_layout(cr, v.text->layout, v.x, v.y, v.look.value);
    if (v.focused) {
      const Rect caret = caret_area(v);
      if (shell.caret_visible()) {
        set_color(cr, v.look.value);
        cairo_rectangle(cr, caret.x, caret.y, caret.w, caret.h);
        cairo_fill(cr);
      }
      // A focused field reports its caret rectangle to the text input service on every draw, when
      // that service is provided.
      if (shell.services().text_input) shell.services().text_input(true, caret);
    }
    cairo_restore(cr);
  }

  // The whole field takes the pointer, and it stays focusable and shows a text cursor even when
  // read-only.
  bool accepts(const Node&) const override { return true; }
  std::optional<Cursor> cursor(Shell&, Node&, float, float) const override { return Cursor::Text; }
  bool focusable(const Node&) const override { return true; }

  bool on_event(Shell& shell, Node& n, const InputEvent& ev) const override {
    auto& st = shell.state<FieldState>(n);
    // This tuple mirrors FieldState::caret(); comparing the two after handling restarts the blink
    // only when the caret, anchor, pending value or pre-edit changed.
    auto before = std::make_tuple(st.cursor, st.anchor, st.pending, st.preedit);
    bool used = handle(shell, n, st, ev);
    if (shell.focused(n) && st.caret() != before) shell.restart_blink();
    return used;
  }

  // Selects from the start to the end of the value as currently shown, pending edit included.
  void select_all(Shell& shell, Node& n) const override {
    auto& st = shell.state<FieldState>(n);
    st.anchor = 0;
    st.cursor = value_of(n, st).size();
  }

  void focused_by_program(Shell& shell, Node& n) const override {
    auto& st = shell.state<FieldState>(n);
    // Focus given by the program puts the caret at the end with nothing selected.
    st.cursor = st.anchor = value_of(n, st).size();
  }

 private:
  bool multi_;

  // What the field shows this frame: its look, the text (or the placeholder
  // when empty) laid out, and where it is drawn, scrolled so the caret stays
  // in view.
  struct Seen {
    InputLook look;
    bool focused = false;
    Shown s;
    TextEntry* text = nullptr;
    // In layout coordinates, before scrolling; caret_area adds x and y.
    Rect caret;
    // Screen position of the layout's top-left: the padding corner minus the scroll.
    float x = 0, y = 0;
  };

  // Not const in effect: this writes scroll_x and scroll_y into the node's state, so look and draw
  // both keep the caret in view.
  Seen seen(Shell& shell, Node& n, const Ctx& c) const {
    Seen v;
    auto& st = shell.state<FieldState>(n);
    v.focused = shell.focused(n);
    InputStyle style = n.input_style ? n.input_style : c.theme->input;
    // A field without on_input is disabled even while focused; focus takes precedence over hover.
    v.look = style(!n.on_input        ? Status::Disabled
                   : v.focused        ? Status::Focused
                   : shell.hovered(n) ? Status::Hovered
                                      : Status::Idle);
    Rect inner = inner_rect(n);
    v.s = shown(n, st);
    if (v.s.text.empty()) {
      v.text = &shell.text().layout(n.placeholder, font_of(n, c), size_of(n, c), n.line_height,
                                    multi_ ? inner.w : -1, Align::Start);
      v.x = inner.x;
      // A single-line placeholder is centred vertically; the scroll is left untouched.
      v.y = multi_ ? inner.y : inner.y + (inner.h - v.text->h) / 2;
      return v;
    }
    TextEntry& e = field_layout(shell, n, c, v.s, inner.w);
    v.text = &e;
    v.caret = caret_rect(e.layout, v.s.cursor);
    const Rect& caret = v.caret;
    if (!multi_) {
      // Keeps the caret between 0 and inner.w - 1. For example, with inner.w 100, caret.x 150 and
      // scroll 0, the scroll becomes 51 and the caret is drawn at 99.
      if (caret.x - st.scroll_x > inner.w - 1) st.scroll_x = caret.x - inner.w + 1;
      if (caret.x - st.scroll_x < 0) st.scroll_x = caret.x;
      // At most one pixel beyond the text's end can scroll into view, which leaves room for the
      // caret after the last character.
      st.scroll_x = std::clamp(st.scroll_x, 0.0f, std::max(0.0f, e.w - inner.w + 1));
      // A negative scroll centres the line: with inner.h 30 and e.h 20, scroll_y is -5, so the
      // text sits 5 below the padding top.
      st.scroll_y = -(inner.h - e.h) / 2;
    } else {
      // The caret is followed only when follow_caret is set, so after a wheel scroll the caret may
      // lie outside the view; the clamp below applies either way.
      if (st.follow_caret && caret.bottom() - st.scroll_y > inner.h) st.scroll_y = caret.bottom() - inner.h;
      if (st.follow_caret && caret.y - st.scroll_y < 0) st.scroll_y = caret.y;
      st.scroll_y = std::clamp(st.scroll_y, 0.0f, std::max(0.0f, e.h - inner.h));
      // Editors wrap to the inner width, so they never scroll sideways.
      st.scroll_x = 0;
    }
    v.x = inner.x - st.scroll_x;
    v.y = inner.y - st.scroll_y;
    return v;
  }

  // What is typed is drawn character for character (a pasted code, an
  // address); the placeholder in the field's own font.
  static Font value_font(const Node& n, const Ctx& c) { return font_of(n, c).exactly(); }

  // The caret's rectangle as draw() fills it.
  static Rect caret_area(const Seen& v) {
    // With an empty value, the caret sits at the placeholder's start and takes the placeholder's
    // height.
    if (v.s.text.empty()) return {v.x, v.y, 1, v.text->h};
    return {v.x + v.caret.x, v.y + v.caret.y, 1, v.caret.h};
  }

  TextEntry& field_layout(Shell& shell, const Node& n, const Ctx& c, const Shown& s, float inner_w) const {
    // extra differs for each underlined range, so the same text with a different pre-edit span is
    // a different layout request.
    std::string extra = "F";
    std::function<PangoAttrList*()> attrs;
    if (s.pre_end > s.pre_start) {
      // the text being composed is underlined
      attrs = [&s] {
        PangoAttrList* list = pango_attr_list_new();
        auto* a = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
        // Pango attribute indices are byte offsets into s.text, which is why Shown holds displayed
        // byte offsets.
        a->start_index = unsigned(s.pre_start);
        a->end_index = unsigned(s.pre_end);
        pango_attr_list_insert(list, a);
        return list;
      };
      extra += std::to_string(s.pre_start) + ',' + std::to_string(s.pre_end);
    }
    float wrap = multi_ ? std::max(1.0f, inner_w) : -1;
    return shell.text().layout(s.text, value_font(n, c), size_of(n, c), n.line_height, wrap, Align::Start, extra, attrs);
  }

  bool handle(Shell& shell, Node& n, FieldState& st, const InputEvent& ev) const {
    using T = InputEvent::Type;
    switch (ev.type) {
      // Only the primary button is handled; other presses are left unused.
      case T::PointerPressed: return ev.button == 1 && press(shell, n, st, ev.x, ev.y, ev.clicks);
      case T::PointerMoved:
        if (st.selecting) {
          // Dragging moves only the cursor; the anchor stays where the press put it.
          st.cursor = index_at(shell, n, st, ev.x, ev.y);
          shell.redraw();
        }
        return true;
      case T::PointerReleased: st.selecting = false; return true;
      case T::Wheel: {
        // Single-line inputs return false, leaving the wheel unused.
        if (!multi_) return false;
        float before = st.scroll_y;
        st.scroll_y = std::max(0.0f, st.scroll_y - ev.dy * WHEEL_STEP);  // the draw clamps the far end
        st.follow_caret = false;
        shell.redraw();
        // Reports use only if the scroll moved; for example, scrolling up at the top leaves 0 and
        // returns false.
        return st.scroll_y != before;
      }
      case T::KeyPressed: return key(shell, n, st, ev.key);
      case T::TextInput: return text(shell, n, st, ev.text);
      case T::TextEditing:
        // Each editing event replaces the whole pre-edit string.
        st.preedit = ev.text;
        st.preedit_cursor = ev.preedit_cursor;
        shell.redraw();
        return true;
      default: return false;
    }
  }

  bool press(Shell& shell, Node& n, FieldState& st, float x, float y, int clicks) const {
    // Focus comes first, so a press on an unfocused field also places the caret.
    shell.focus(n);
    st.follow_caret = true;
    std::size_t i = index_at(shell, n, st, x, y);
    std::string v = value_of(n, st);
    // Three or more clicks select everything, two select the word around the hit, and one places
    // the caret, starts a drag selection and grabs the pointer to the field.
    if (clicks >= 3) {
      st.anchor = 0;
      st.cursor = v.size();
    } else if (clicks == 2) {
      auto [a, b] = word_around(v, i);
      st.anchor = a;
      st.cursor = b;
    } else {
      st.cursor = st.anchor = i;
      st.selecting = true;
      shell.grab(n, true);
    }
    shell.redraw();
    return true;
  }

  std::size_t index_at(Shell& shell, Node& n, FieldState& st, float x, float y) const {
    Rect inner = inner_rect(n);
    std::string v = value_of(n, st);
    if (v.empty()) return 0;
    // The hit test runs on a copy with the pre-edit removed, so positions map to the value, and
    // shown() cannot clamp the real state.
    FieldState copy = st;
    copy.preedit.clear();
    Shown s = shown(n, copy);
    TextEntry& e = field_layout(shell, n, shell.ctx_for(n), s, inner.w);
    int index = 0, trailing = 0;
    // The pointer is moved into layout coordinates by undoing the padding and the scroll, then
    // scaled to Pango units.
    pango_layout_xy_to_index(e.layout, int((x - inner.x + st.scroll_x) * PANGO_SCALE),
                             int((y - inner.y + st.scroll_y) * PANGO_SCALE), &index, &trailing);
    std::size_t i = std::size_t(index);
    // Pango returns the character's start plus a trailing count; stepping over trailing characters
    // puts the caret after a character when the pointer lies on its far half.
    for (int t = 0; t < trailing && i < s.text.size(); ++t) i = next_char(s.text, i);
    // In password mode, a displayed byte divided by three is a character count, converted back to
    // a byte of the value; for example, byte 6 becomes the byte after the second character.
    if (n.password) return byte_of_char(v, i / 3);
    return std::min(i, v.size());
  }

  std::size_t vertical_move(Shell& shell, Node& n, FieldState& st, int dir) const {
    FieldState copy = st;
    copy.preedit.clear();
    Shown s = shown(n, copy);
    TextEntry& e = field_layout(shell, n, shell.ctx_for(n), s, n.bounds.w - n.padding.horizontal());
    Rect caret = caret_rect(e.layout, s.cursor);
    // Probes one pixel above the caret's top or below its bottom, at the caret's x.
    float ty = dir < 0 ? caret.y - 1 : caret.bottom() + 1;
    std::string v = value_of(n, st);
    // Moving above the first line goes to the start, and moving below the last line goes to the
    // end.
    if (ty < 0) return 0;
    if (ty >= e.h) return v.size();
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(e.layout, int(caret.x * PANGO_SCALE), int(ty * PANGO_SCALE), &index, &trailing);
    std::size_t i = std::size_t(index);
    for (int t = 0; t < trailing && i < v.size(); ++t) i = next_char(v, i);
    return std::min(i, v.size());
  }

  static void commit(Shell& shell, Node& n, FieldState& st, std::string value, std::size_t cursor) {
    // A read-only field changes nothing here, not even the caret.
    if (!n.on_input) return;
    // The new value is kept in pending until the view is rebuilt, so the field shows it at once.
    st.pending = value;
    st.cursor = st.anchor = cursor;
    shell.publish(n.on_input(value));
    // The layout is redone because the new value can change an editor's height.
    shell.relayout();
  }

  bool key(Shell& shell, Node& n, FieldState& st, const KeyEvent& k) const {
    st.follow_caret = true;
    std::string v = value_of(n, st);
    // The value may have changed since the last event, so both ends are clamped and snapped before
    // any move or edit.
    st.cursor = snap_to_boundary(v, std::min(st.cursor, v.size()));
    st.anchor = snap_to_boundary(v, std::min(st.anchor, v.size()));
    std::size_t lo = std::min(st.cursor, st.anchor), hi = std::max(st.cursor, st.anchor);
    const Modifiers& m = k.modifiers;
    // With shift held, only the cursor moves and the selection extends; without it, the selection
    // collapses to the new position.
    auto move = [&](std::size_t to) {
      st.cursor = to;
      if (!m.shift) st.anchor = to;
      shell.redraw();
      return true;
    };
    auto erase = [&](std::size_t a, std::size_t b) {
      // An empty range edits nothing but still counts as handled.
      if (a >= b) return true;
      commit(shell, n, st, v.substr(0, a) + v.substr(b), a);
      return true;
    };
    if (!st.preedit.empty()) return true;  // the input method owns the keys meanwhile
    switch (k.key) {
      case Key::Left:
        // Left or Right without shift over a selection collapses it to that side without moving
        // further.
        if (!m.shift && lo != hi) return move(lo);
        return move(m.ctrl ? prev_word(v, st.cursor) : prev_cursor(v, st.cursor));
      case Key::Right:
        if (!m.shift && lo != hi) return move(hi);
        return move(m.ctrl ? next_word(v, st.cursor) : next_cursor(v, st.cursor));
      // In an editor, Home and End go to the current line's ends; with ctrl, or in an input, they
      // go to the value's ends.
      case Key::Home: return move(multi_ && !m.ctrl ? line_start(v, st.cursor) : 0);
      case Key::End: return move(multi_ && !m.ctrl ? line_end(v, st.cursor) : v.size());
      case Key::Up: case Key::Down:
        if (!multi_) return false;
        return move(vertical_move(shell, n, st, k.key == Key::Up ? -1 : 1));
      case Key::Backspace:
        if (lo != hi) return erase(lo, hi);
        // Backspace at the start is consumed without an edit.
        if (st.cursor == 0) return true;
        return erase(m.ctrl ? prev_word(v, st.cursor) : prev_char_for_delete(v, st.cursor), st.cursor);
      case Key::Delete:
        if (lo != hi) return erase(lo, hi);
        return erase(st.cursor, m.ctrl ? next_word(v, st.cursor) : next_cursor(v, st.cursor));
      case Key::Enter:
        if (multi_) {
          // The selection is replaced by a newline, and the caret lands just after it at lo + 1,
          // since the newline is one byte.
          commit(shell, n, st, v.substr(0, lo) + "\n" + v.substr(hi), lo + 1);
          return true;
        }
        if (n.on_submit) shell.publish(*n.on_submit);
        // In an input, Enter is handled only when an on_submit message exists.
        return bool(n.on_submit);
      case Key::Character:
        if (m.ctrl && !m.alt) {
          // The physical key name is preferred, and the character is used when the physical name
          // is empty.
          const std::string& p = k.physical.empty() ? k.character : k.physical;
          if (p == "a") {
            st.anchor = 0;
            st.cursor = v.size();
            shell.redraw();
            return true;
          }
          // Copy and cut need a selection and are refused for password fields; the cut's erase
          // goes through commit, so a read-only field only copies.
          if ((p == "c" || p == "x") && lo != hi && !n.password) {
            if (shell.services().write_clipboard) shell.services().write_clipboard(v.substr(lo, hi - lo));
            if (p == "x") erase(lo, hi);
            return true;
          }
          if (p == "v") {
            auto clip = shell.services().read_clipboard ? shell.services().read_clipboard() : std::nullopt;
            if (clip && n.on_input) {
              // Pasted text is flattened to one line for inputs, and the caret ends after the
              // pasted text.
              std::string t = multi_ ? *clip : single_line(*clip);
              commit(shell, n, st, v.substr(0, lo) + t + v.substr(hi), lo + t.size());
            }
            return true;
          }
        }
        // Plain character and space presses are consumed here; ctrl or alt combinations not
        // matched above are left unused.
        return !m.ctrl && !m.alt;  // typed text arrives as a text event
      case Key::Space: return !m.ctrl && !m.alt;
      default: return false;
    }
  }

  bool text(Shell& shell, Node& n, FieldState& st, const std::string& t) const {
    // Committed text ends any composition first, even in a read-only field.
    st.preedit.clear();
    st.follow_caret = true;
    if (!n.on_input) return true;
    std::string v = value_of(n, st);
    // Both ends are clamped because the value may have shrunk since they were set.
    std::size_t lo = std::min(std::min(st.cursor, st.anchor), v.size());
    std::size_t hi = std::min(std::max(st.cursor, st.anchor), v.size());
    std::string ins = multi_ ? t : single_line(t);
    // For example, "abc" with selection 1..2 and "XY" typed gives "aXYc" with the caret at 3.
    commit(shell, n, st, v.substr(0, lo) + ins + v.substr(hi), lo + ins.size());
    return true;
  }
};

}  // namespace

// One shared, stateless instance serves every input; per-node data lives in FieldState.
const Widget& text_input_widget() {
  static const TextField w(false);
  return w;
}

const Widget& text_editor_widget() {
  static const TextField w(true);
  return w;
}

}  // namespace pilsar::ui
