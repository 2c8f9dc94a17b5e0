#pragma once
// The contract every widget kind implements, and what the engine offers a widget
// while it lays out, draws and handles input. Internal to the toolkit.
//
// A widget kind is one file under ui/widgets/ defining a Widget (and, for a new
// kind, its builder, declared in element.hpp), plus its registration: a Kind
// value, one case in widgets/registry.cpp and the file in the toolkit's source
// list. Settings beyond Node's common fields go in Node::props (props<T>()).
// The engine only walks the tree: layout top-down, drawing in order, input
// routed to the widgets, focus, hover, overlays and the redraw decision: before
// each frame every widget describes its look (look()), and the engine repaints
// only the parts of the window where a look changed. A widget keeps nothing in
// itself (one instance serves every engine); what lasts between rebuilds lives
// in its WidgetState.
#include <cairo.h>

#include <algorithm>
#include <any>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/element.hpp"
#include "ui/engine.hpp"
#include "ui/look.hpp"
#include "ui/text_cache.hpp"
#include "ui/theme.hpp"

namespace pilsar::ui {

struct Size {
  float w = 0, h = 0;
};

// Theme and inherited text colour along the tree walk.
struct Ctx {
  const Theme* theme;
  Color text;
};

inline Font font_of(const Node& n, const Ctx& c) {
  Font f = n.font ? *n.font : c.theme->font;
  if (n.exact) f.exact = true;
  return f;
}
inline float size_of(const Node& n, const Ctx& c) { return n.size > 0 ? n.size : c.theme->text_size; }

// State of one widget kept between rebuilds, matched to the new tree by key and kind.
struct WidgetState {
  virtual ~WidgetState() = default;
  virtual void view_rebuilt() {}  // a new view arrived
  virtual void blurred() {}       // the keyboard focus left
};

// What a widget keeps per engine rather than per node (decoded pictures).
struct EngineCache {
  virtual ~EngineCache() = default;
};

class Widget;
const Widget& widget_for(Kind kind);

// What the engine offers a widget.
class Shell {
 public:
  // Messages and frames.
  virtual void publish(Msg m) = 0;
  virtual void redraw() = 0;      // paint again
  virtual void relayout() = 0;    // lay out again before the next frame
  virtual void layout_now() = 0;  // lay out at once; node bounds are read right after

  // The state of n, made by its widget's make_state() on first use.
  virtual WidgetState& state_of(const Node& n) = 0;
  template <class T>
  T& state(const Node& n) {
    WidgetState& s = state_of(n);
    assert(dynamic_cast<T*>(&s));  // T is what the node's widget makes
    return static_cast<T&>(s);
  }

  // Pointer and keyboard.
  virtual bool hovered(const Node& n) const = 0;  // on the chain under the pointer
  virtual bool grabbed(const Node& n) const = 0;
  // The primary button's release goes to n, and with drag the pointer's moves too.
  virtual void grab(const Node& n, bool drag) = 0;
  virtual bool focused(const Node& n) const = 0;
  virtual void focus(const Node& n) = 0;
  virtual void restart_blink() = 0;
  // The blink phase of the frame being drawn, for the focused widget's caret: a
  // frame that only turns the caret on or off repaints only the focused widget.
  virtual bool caret_visible() const = 0;

  // Overlays: at most one is open and takes the input first (a pick list's menu);
  // others are shown while their widget says so (tooltips).
  virtual bool overlay_open(const Node& n) const = 0;
  virtual void open_overlay(const Node& n) = 0;
  virtual void close_overlay() = 0;

  // The tree walk, for containers.
  virtual void fluid(Node& n) = 0;
  virtual Size lay(Node& n, float max_w, float max_h, const Ctx& c, const std::string& key) = 0;
  Size lay_child(Node& parent, std::size_t i, float max_w, float max_h, const Ctx& c) {
    return lay(parent.children[i].node(), max_w, max_h, c, parent.key + '/' + std::to_string(i));
  }
  virtual void place(Node& n, float dx, float dy) = 0;  // moves n and what it holds, after layout
  virtual void draw(cairo_t* cr, Node& n, const Ctx& c, Rect clip) = 0;
  void draw_children(cairo_t* cr, Node& n, const Ctx& c, Rect clip);

  // Resources.
  virtual TextCache& text() = 0;
  virtual const Services& services() const = 0;
  virtual Rect window() const = 0;
  virtual const Theme& theme() const = 0;        // the engine's base theme
  virtual Ctx ctx_for(const Node& n) const = 0;  // theme of n outside the draw pass
  virtual std::uint64_t generation() const = 0;  // counts layouts
  template <class T>
  T& cache(const Widget& w) {
    auto& slot = cache_slot(w);
    if (!slot) slot = std::make_unique<T>();
    return static_cast<T&>(*slot);
  }
  virtual std::unique_ptr<EngineCache>& cache_slot(const Widget& w) = 0;

 protected:
  ~Shell() = default;
};

// A kind's own settings, as its builder stored them; none when absent or another type.
template <class T>
const T* props(const Node& n) {
  return std::any_cast<T>(&n.props);
}

// Positions are relative to the parent until the engine places the tree.
inline void put(Node& child, float x, float y) {
  child.bounds.x = x;
  child.bounds.y = y;
}

class Widget {
 public:
  virtual ~Widget() = default;

  // ----- layout -----
  // A container: grows to fill a way when one of its live children fills it.
  virtual bool follows_children() const { return false; }
  // Children that are part of the tree in place (laid out, drawn, hit); a tooltip's
  // bubble is not, it is drawn as an overlay.
  virtual std::size_t live_children(const Node& n) const { return n.children.size(); }
  // Its size within the limits, and its children laid out and put relative to it.
  virtual Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const = 0;

  // ----- drawing: painting only, no state a frame depends on -----
  // Everything its own painting depends on besides its bounds (the view's
  // settings, its status, its state), fed to look, with the area it paints
  // when that exceeds its bounds and the text colour it gives its children.
  // Kept in step with draw(): the engine repaints a node, with what it holds,
  // only when its look or area changed since the last frame.
  virtual void look(Shell&, Node&, const Ctx&, Look&) const {}
  virtual bool culled() const { return true; }  // skipped when outside the clip
  // How many of the live children draw() paints this frame (a hover's overlay
  // only while hovered).
  virtual std::size_t drawn_children(Shell&, const Node& n) const { return live_children(n); }
  virtual void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect clip) const {
    shell.draw_children(cr, n, c, clip);
  }
  // A layer it shows above the whole tree this frame (a tooltip's bubble, an
  // open menu), laid out and placed: its area, painted again whenever a frame
  // is drawn; none while it shows none. draw_overlay() then paints it.
  virtual std::optional<Rect> overlay(Shell&, Node&) const { return std::nullopt; }
  virtual void draw_overlay(Shell&, cairo_t*, Node&) const {}

  // ----- pointer -----
  virtual bool accepts(const Node&) const { return false; }  // the pointer stops on it
  virtual bool clips(const Node& n) const { return n.clip; }   // children are hit only inside it
  // The pointer shape over it; the innermost widget that has one wins.
  virtual std::optional<Cursor> cursor(Shell&, Node&, float, float) const { return std::nullopt; }
  virtual bool hover_events() const { return false; }  // on_hover is called
  virtual void on_hover(Shell&, Node&, bool) const {}

  // ----- input -----
  // Routing: a press or a wheel turn goes along the hovered chain, innermost first,
  // until a widget captures it; the moves while it drags and the primary release go
  // to the widget that grabbed the pointer; keys, text and pre-edit text go to the
  // focused widget. Returns whether it captured the event.
  virtual bool focusable(const Node&) const { return false; }
  // How many children, from the first, lie under a layer that shields them (a
  // stack's dialog over a full-window backdrop): the keyboard cannot reach them.
  virtual std::size_t covered_children(const Node&) const { return 0; }
  virtual bool on_event(Shell&, Node&, const InputEvent&) const { return false; }
  // The open overlay sees presses (it was just closed: true when the press was its),
  // pointer moves and keys before anything else.
  virtual bool on_overlay_event(Shell&, Node&, const InputEvent&) const { return false; }
  virtual std::optional<Cursor> overlay_cursor(Shell&, Node&, float, float) const { return std::nullopt; }

  // ----- state and tasks -----
  virtual std::unique_ptr<WidgetState> make_state() const { return std::make_unique<WidgetState>(); }
  virtual void select_all(Shell&, Node&) const {}
  // Focused by the program: an input puts its caret after the text, so text
  // the program just wrote there (a completed mention) is typed after.
  virtual void focused_by_program(Shell&, Node&) const {}
  virtual void scroll_to(Shell&, Node&, float, bool) const {}
};

inline void Shell::draw_children(cairo_t* cr, Node& n, const Ctx& c, Rect clip) {
  std::size_t count = widget_for(n.kind).live_children(n);
  for (std::size_t i = 0; i < count; ++i) draw(cr, n.children[i].node(), c, clip);
}

// Sizes along one axis: what a length comes to within max for content of a size,
// the room a child may take, and where content sits in free room.
inline float resolve(Length l, float max, float content) {
  switch (l.kind) {
    case Length::Kind::Fixed: return std::min(l.value, max);
    case Length::Kind::Portion: return std::isfinite(max) ? max : content;
    case Length::Kind::Shrink: break;
  }
  return std::min(content, max);
}
inline float avail(Length l, float max) { return l.kind == Length::Kind::Fixed ? std::min(l.value, max) : max; }
inline bool is_fill(Length l) { return l.kind == Length::Kind::Portion; }
inline float align_offset(Align a, float free) {
  if (free <= 0) return 0;
  switch (a) {
    case Align::Start: return 0;
    case Align::Center: return free / 2;
    case Align::End: return free;
  }
  return 0;
}

}  // namespace pilsar::ui
