#include "ui/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ui/paint.hpp"
#include "ui/text_cache.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
  std::uint64_t seen = 0;
  const Widget* widget = nullptr;
  std::unique_ptr<WidgetState> state;
};

// What a node painted in the last frame: its look, and the parts of the window
// (the seen part, inside the clips around it) it and what it holds painted.
struct Painted {
  std::uint64_t look = 0;
  Rect area, extent;
  std::uint64_t frame = 0;
  Rect whole;  // the area before the clips: a node that moves under a clip keeps its clipped area
  std::optional<Rect> caret;  // seen part of the caret it draws, when it has one
  std::uint64_t order = 0;    // when it started painting in that frame, before what it holds
};

// A node seen in the last frame as well, in this frame's paint order.
struct Ordered {
  std::uint64_t was_order = 0;
  Rect was_area, area;
};

bool empty(const Rect& r) { return r.w <= 0 || r.h <= 0; }
bool same_place(const Rect& a, const Rect& b) {
  if (empty(a) || empty(b)) return empty(a) == empty(b);
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

long long pixels_of(const PixelRect& r) { return (long long)r.w * r.h; }
PixelRect joined(const PixelRect& a, const PixelRect& b) {
  int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Few rectangles for the window system: what overlaps or nearly touches is
// joined, and past a handful (a whole chart moving) the lot becomes the one
// rectangle around them.
void merge(std::vector<PixelRect>& rects) {
  constexpr std::size_t MOST = 16;
  auto cheap = [](const PixelRect& a, const PixelRect& b) {
    long long both = pixels_of(a) + pixels_of(b), whole = pixels_of(joined(a, b));
    return whole - both <= std::max(64LL, both / 8);
  };
  for (bool again = true; again && rects.size() <= 4 * MOST;) {
    again = false;
    for (std::size_t i = 0; i < rects.size(); ++i)
      for (std::size_t j = i + 1; j < rects.size();)
        if (cheap(rects[i], rects[j])) {
          rects[i] = joined(rects[i], rects[j]);
          rects.erase(rects.begin() + long(j));
          again = true;
        } else {
          ++j;
        }
  }
  if (rects.size() <= MOST) return;
  PixelRect all = rects.front();
  for (const auto& r : rects) all = joined(all, r);
  rects = {all};
}

}  // namespace

// The tree walk, focus, hover, overlays and the redraw decision; everything
// particular to a kind of widget is in that widget's file.
struct Engine::Impl final : Shell {
  Services services_;
  Element root;
  std::shared_ptr<const Theme> base_theme = theme_for(dark_palette());
  float width = 1280, height = 720;
  bool needs_layout = true;
  bool is_dirty = true;
  std::uint64_t generation_ = 0;

  TextCache texts;
  std::unordered_map<const Widget*, std::unique_ptr<EngineCache>> caches;
  std::unordered_map<std::string, Slot> states;
  std::unordered_map<std::string, Node*> by_key;
  std::vector<std::string> focus_order;

  float px = -1, py = -1;
  bool pointer_inside = false;
  std::vector<Node*> chain;  // under the pointer, outermost first
  std::unordered_set<std::string> hover_tracked;
  std::string grab_key;  // the widget the primary button's release goes to
  bool grab_drags = false;
  std::string focused_key;
  std::string overlay_key;      // the open overlay, first to see input
  std::vector<Node*> overlays;  // drawn above the tree this frame
  std::vector<Rect> overlay_areas;  // where they are, as of the last frame
  Cursor current_cursor = Cursor::Default;
  std::vector<Msg> messages;
  bool window_focused = true;
  Clock::time_point blink_epoch{};  // the caret was last shown afresh here
  bool caret_drawn_on = true;        // phase of the last frame

  // Repainting: what every node painted in the last frame, and what this one paints.
  std::unordered_map<std::string, Painted> painted;
  std::uint64_t frame = 0;
  bool paint_all = true;      // the next frame paints everything
  bool painting_all = false;  // the frame being drawn does
  std::vector<Rect> damage;   // window coordinates, as found
  std::vector<Rect> repaint;  // the part being painted now, on whole pixels
  std::vector<Rect> covers;   // parts of the window some node paints over opaquely
  std::uint64_t paint_order = 0;
  std::vector<std::optional<Ordered>> ordered;  // every node of this frame; none for a new one

  Impl() { root = ui::space(); }

  // ----- the caret's blink -----

  Clock::time_point now() const { return services_.now ? services_.now() : Clock::now(); }
  bool blinking() const { return window_focused && !focused_key.empty(); }
  bool caret_on(Clock::time_point t) const {
    if (!blinking()) return true;
    return (std::chrono::duration_cast<std::chrono::milliseconds>(t - blink_epoch) / CARET_BLINK) % 2 == 0;
  }
  std::optional<Clock::time_point> next_toggle() const {
    if (!blinking()) return std::nullopt;
    auto k = std::chrono::duration_cast<std::chrono::milliseconds>(now() - blink_epoch) / CARET_BLINK;
    return blink_epoch + (std::max<decltype(k)>(k, 0) + 1) * CARET_BLINK;
  }

  Node* find(const std::string& key) const {
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
  }

  // ----- Shell -----

  void publish(Msg m) override { messages.push_back(std::move(m)); }
  void redraw() override { is_dirty = true; }
  void relayout() override {
    needs_layout = true;
    is_dirty = true;
  }
  void layout_now() override { do_layout(); }

  WidgetState& state_of(const Node& n) override {
    const Widget& w = widget_for(n.kind);
    Slot& s = states[n.key];
    s.seen = generation_;
    if (s.widget != &w || !s.state) {
      s.widget = &w;
      s.state = w.make_state();
    }
    return *s.state;
  }

  bool hovered(const Node& n) const override { return std::find(chain.begin(), chain.end(), &n) != chain.end(); }
  bool grabbed(const Node& n) const override { return grab_key == n.key; }
  void grab(const Node& n, bool drag) override {
    grab_key = n.key;
    grab_drags = drag;
    is_dirty = true;  // a pressed look
  }
  bool focused(const Node& n) const override { return focused_key == n.key; }
  void focus(const Node& n) override { set_focus(n.key); }
  void restart_blink() override {
    blink_epoch = now();
    is_dirty = true;
  }
  bool caret_visible() const override { return caret_drawn_on; }

  bool overlay_open(const Node& n) const override { return overlay_key == n.key; }
  void open_overlay(const Node& n) override {
    overlay_key = n.key;
    is_dirty = true;
  }
  void close_overlay() override {
    overlay_key.clear();
    is_dirty = true;
  }

  TextCache& text() override { return texts; }
  const Services& services() const override { return services_; }
  Rect window() const override { return {0, 0, width, height}; }
  const Theme& theme() const override { return *base_theme; }
  Ctx ctx_for(const Node& n) const override {
    const Theme* t = n.resolved_theme ? n.resolved_theme : base_theme.get();
    return Ctx{t, t->text};
  }
  std::uint64_t generation() const override { return generation_; }
  std::unique_ptr<EngineCache>& cache_slot(const Widget& w) override { return caches[&w]; }

  // ----- layout -----

  void fluid(Node& n) override {
    n.fluid_width = n.width;
    n.fluid_height = n.height;
    for (std::size_t i = 0; i < n.children.size(); ++i) fluid(n.children[i].node());
    const Widget& w = widget_for(n.kind);
    if (!w.follows_children()) return;
    std::size_t count = w.live_children(n);
    bool fw = false, fh = false;
    for (std::size_t i = 0; i < count; ++i) {
      fw |= is_fill(n.children[i].node().fluid_width);
      fh |= is_fill(n.children[i].node().fluid_height);
    }
    if (!n.width_set && fw) n.fluid_width = Fill;
    if (!n.height_set && fh) n.fluid_height = Fill;
  }

  Size lay(Node& n, float max_w, float max_h, const Ctx& parent, const std::string& key) override {
    max_w = std::min(max_w, n.max_width);
    max_h = std::min(max_h, n.max_height);
    n.key = n.id.empty() ? key : "#" + n.id;
    by_key[n.key] = &n;
    Ctx c = parent;
    if (n.theme) {
      c.theme = n.theme.get();
      c.text = n.theme->text;
    }
    n.resolved_theme = c.theme;
    Size s = widget_for(n.kind).layout(*this, n, max_w, max_h, c);
    n.bounds = {0, 0, s.w, s.h};
    return s;
  }

  void place(Node& n, float ox, float oy) override {
    n.bounds.x += ox;
    n.bounds.y += oy;
    n.extent = n.bounds;  // until the frame's description says more
    std::size_t count = widget_for(n.kind).live_children(n);
    for (std::size_t i = 0; i < count; ++i) place(n.children[i].node(), n.bounds.x, n.bounds.y);
  }

  // The fields the keyboard can reach, in order; an overlay under a shielding layer closes.
  void collect_focus(Node& n, bool covered) {
    const Widget& w = widget_for(n.kind);
    if (covered && n.key == overlay_key) overlay_key.clear();
    if (!covered && w.focusable(n)) focus_order.push_back(n.key);
    std::size_t count = w.live_children(n);
    std::size_t under = covered ? count : w.covered_children(n);
    for (std::size_t i = 0; i < count; ++i) collect_focus(n.children[i].node(), i < under);
  }

  bool reachable(const std::string& key) const {
    return std::find(focus_order.begin(), focus_order.end(), key) != focus_order.end();
  }

  void do_layout() {
    ++generation_;
    texts.set_generation(generation_);
    by_key.clear();
    focus_order.clear();
    Node& r = root.node();
    fluid(r);
    lay(r, width, height, Ctx{base_theme.get(), base_theme->text}, "");
    place(r, 0, 0);
    collect_focus(r, false);
    for (auto it = states.begin(); it != states.end();) {
      if (it->second.seen != generation_ && !by_key.contains(it->first))
        it = states.erase(it);
      else
        ++it;
    }
    if (!focused_key.empty() && !reachable(focused_key)) set_focus({});  // gone, or covered by a new layer
    if (!overlay_key.empty() && !by_key.contains(overlay_key)) overlay_key.clear();
    texts.trim();
    needs_layout = false;
    is_dirty = true;  // things may have moved
    update_hover();
  }

  // ----- hover and hit testing -----

  bool hit(Node& n, float x, float y, Rect clip) {
    if (!clip.contains(x, y)) return false;
    const Widget& w = widget_for(n.kind);
    bool inside = n.bounds.contains(x, y);
    bool clips = w.clips(n);
    if (!inside && clips) return false;
    Rect inner = clips ? intersect(clip, n.bounds) : clip;
    chain.push_back(&n);
    for (std::size_t i = w.live_children(n); i-- > 0;)
      if (hit(n.children[i].node(), x, y, inner)) return true;
    if (inside && w.accepts(n)) return true;
    chain.pop_back();
    return false;
  }

  void update_hover() {
    auto old = chain;
    chain.clear();
    if (pointer_inside) hit(root.node(), px, py, window());
    if (old != chain) is_dirty = true;
    std::unordered_set<std::string> now;
    for (Node* n : chain)
      if (widget_for(n->kind).hover_events()) now.insert(n->key);
    for (auto& k : hover_tracked)
      if (!now.contains(k))
        if (Node* n = find(k)) widget_for(n->kind).on_hover(*this, *n, false);
    for (Node* n : chain)
      if (widget_for(n->kind).hover_events() && !hover_tracked.contains(n->key))
        widget_for(n->kind).on_hover(*this, *n, true);
    hover_tracked = std::move(now);
    Cursor cur = Cursor::Default;
    for (Node* n : chain)
      if (auto c = widget_for(n->kind).cursor(*this, *n, px, py)) cur = *c;
    if (Node* o = overlay_key.empty() ? nullptr : find(overlay_key))
      if (auto c = widget_for(o->kind).overlay_cursor(*this, *o, px, py)) cur = *c;
    current_cursor = cur;
  }

  // ----- what changed -----

  void add_damage(const Rect& r) {
    if (!empty(r)) damage.push_back(r);
  }

  // Describes the frame about to be drawn, node by node as draw() walks the
  // tree, and compares each look with the last frame's: a changed look repaints
  // the node with what it holds, a moved or resized one its old and new place.
  // Returns the seen part of what n and its children paint.
  // clip: what the clips around n let through; whole: what they surely let
  // through (inside rounded corners), where an opaque box hides what lies beneath.
  Rect describe(Node& n, const Ctx& parent, Rect clip, Rect whole, std::vector<Rect>& shown) {
    const Widget& w = widget_for(n.kind);
    Ctx c = parent;
    if (n.theme) {
      c.theme = n.theme.get();
      c.text = n.theme->text;
    }
    Look look(n.bounds);
    look.add(n.kind).add(static_cast<const void*>(c.theme)).add(c.text);
    w.look(*this, n, c, look);
    if (auto area = w.overlay(*this, n)) {
      overlays.push_back(&n);
      shown.push_back(*area);
    }
    Ctx inside = c;
    if (look.content_text) inside.text = *look.content_text;
    const Rect inner = w.clips(n) ? intersect(clip, n.bounds) : clip;
    const Rect inner_whole = w.clips(n) ? intersect(whole, look.clip_whole.value_or(n.bounds)) : whole;
    const Rect area = intersect(look.area, clip);
    if (look.opaque) covers.push_back(intersect(*look.opaque, whole));
    const std::uint64_t order = paint_order++;
    const std::size_t slot = ordered.size();
    ordered.emplace_back();
    Rect extent = area;
    std::size_t count = w.drawn_children(*this, n);
    for (std::size_t i = 0; i < count; ++i)
      extent = unite(extent, describe(n.children[i].node(), inside, inner, inner_whole, shown));
    n.extent = extent;
    auto [it, fresh] = painted.try_emplace(n.key);
    Painted& was = it->second;
    if (fresh) {
      add_damage(extent);
    } else if (was.frame == frame || was.look != look.hash()) {  // a key seen twice changes every frame
      add_damage(was.extent);
      add_damage(extent);
    } else if (!same_place(was.area, area) || !same_place(was.whole, look.area)) {
      add_damage(was.area);
      add_damage(area);
    }
    if (!fresh && was.frame != frame) ordered[slot] = Ordered{was.order, was.area, area};
    std::optional<Rect> caret;
    if (look.caret) caret = intersect(*look.caret, clip);
    was = Painted{look.hash(), area, extent, frame, look.area, caret, order};
    return extent;
  }

  // Nodes that kept their looks and places may still have changed the order
  // they paint in (two keyed layers swapped): where they overlap, the other
  // one is on top now. A node painted before one it followed last time, or
  // after one it preceded, repaints its old and new area. New nodes are
  // damaged already and leave the order of the others as it was.
  void damage_reordered() {
    const std::size_t n = ordered.size();
    std::vector<bool> moved(n, false);
    std::uint64_t latest = 0;  // the latest old order among the nodes before
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!ordered[i]) continue;
      if (any && latest > ordered[i]->was_order) moved[i] = true;
      latest = any ? std::max(latest, ordered[i]->was_order) : ordered[i]->was_order;
      any = true;
    }
    any = false;
    std::uint64_t earliest = 0;  // the earliest old order among the nodes after
    for (std::size_t i = n; i-- > 0;) {
      if (!ordered[i]) continue;
      if (any && earliest < ordered[i]->was_order) moved[i] = true;
      earliest = any ? std::min(earliest, ordered[i]->was_order) : ordered[i]->was_order;
      any = true;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (moved[i]) {
        add_damage(ordered[i]->was_area);
        add_damage(ordered[i]->area);
      }
  }

  // The damage on whole pixels of the surface, inside the window.
  std::vector<PixelRect> to_pixels(cairo_t* cr, const std::vector<Rect>& rects) const {
    double wx = 0, wy = 0, wr = width, wb = height;
    cairo_user_to_device(cr, &wx, &wy);
    cairo_user_to_device(cr, &wr, &wb);
    const int left = int(std::floor(wx)), top = int(std::floor(wy));
    const int right = int(std::ceil(wr)), bottom = int(std::ceil(wb));
    std::vector<PixelRect> out;
    for (const Rect& r : rects) {
      double x0 = r.x, y0 = r.y, x1 = r.right(), y1 = r.bottom();
      cairo_user_to_device(cr, &x0, &y0);
      cairo_user_to_device(cr, &x1, &y1);
      int px0 = std::max(left, int(std::floor(x0))), py0 = std::max(top, int(std::floor(y0)));
      int px1 = std::min(right, int(std::ceil(x1))), py1 = std::min(bottom, int(std::ceil(y1)));
      if (px1 > px0 && py1 > py0) out.push_back({px0, py0, px1 - px0, py1 - py0});
    }
    return out;
  }

  bool repainted(const Rect& r) const {
    if (painting_all) return true;
    for (const Rect& d : repaint)
      if (overlaps(d, r)) return true;
    return false;
  }

  // Describes the whole tree and finds what changed since the last frame.
  void describe_frame() {
    ++frame;
    covers.clear();
    overlays.clear();
    std::vector<Rect> shown;
    paint_order = 0;
    ordered.clear();
    describe(root.node(), Ctx{base_theme.get(), base_theme->text}, window(), window(), shown);
    damage_reordered();
    for (auto it = painted.begin(); it != painted.end();) {
      if (it->second.frame == frame) {
        ++it;
        continue;
      }
      add_damage(it->second.area);  // gone
      it = painted.erase(it);
    }
    // Layers above the tree are few and small: painted afresh in every frame.
    for (const Rect& r : overlay_areas) add_damage(r);
    for (const Rect& r : shown) add_damage(r);
    overlay_areas = std::move(shown);
  }

  // ----- drawing -----

  void draw(cairo_t* cr, Node& n, const Ctx& parent, Rect clip) override {
    const Widget& w = widget_for(n.kind);
    if (w.culled() && !(overlaps(n.extent, clip) && repainted(n.extent))) return;
    Ctx c = parent;
    if (n.theme) {
      c.theme = n.theme.get();
      c.text = n.theme->text;
    }
    w.draw(*this, cr, n, c, clip);
  }

  // Whether the next frame differs from the last only by the caret's phase:
  // then only the focused widget changes, as it was described last.
  bool only_blinks() const {
    if (is_dirty || needs_layout || paint_all || frame == 0) return false;
    if (caret_on(now()) == caret_drawn_on || !find(focused_key)) return false;
    auto it = painted.find(focused_key);
    return it != painted.end() && it->second.frame == frame;
  }

  std::vector<PixelRect> draw_frame(cairo_t* cr) {
    if (needs_layout) do_layout();
    damage.clear();
    if (only_blinks()) {
      caret_drawn_on = caret_on(now());
      const Painted& field = painted[focused_key];
      add_damage(field.caret ? *field.caret : field.extent);
    } else {
      caret_drawn_on = caret_on(now());
      describe_frame();
    }
    painting_all = std::exchange(paint_all, false);
    is_dirty = false;
    std::vector<PixelRect> px = to_pixels(cr, painting_all ? std::vector<Rect>{window()} : damage);
    merge(px);
    if (px.empty()) return px;

    // Each part on its own, clipped to it: cairo is quickest inside one
    // rectangle, and a box is drawn only where a part needs it.
    auto covered = [&](const Rect& r) {
      return std::any_of(covers.begin(), covers.end(), [&](const Rect& c) {
        return c.x <= r.x && c.y <= r.y && c.right() >= r.right() && c.bottom() >= r.bottom();
      });
    };
    cairo_matrix_t user;
    cairo_get_matrix(cr, &user);
    for (const PixelRect& r : px) {
      cairo_save(cr);
      cairo_identity_matrix(cr);
      cairo_rectangle(cr, r.x, r.y, r.w, r.h);
      cairo_clip(cr);
      cairo_set_matrix(cr, &user);
      double x0 = r.x, y0 = r.y, x1 = r.x + r.w, y1 = r.y + r.h;
      cairo_device_to_user(cr, &x0, &y0);
      cairo_device_to_user(cr, &x1, &y1);
      const Rect part{float(x0), float(y0), float(x1 - x0), float(y1 - y0)};
      repaint.assign(1, part);
      if (!covered(part)) {  // the window's background shows only where no opaque box lies
        const Color bg = base_theme->palette.background;
        cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
        cairo_paint(cr);
      }
      draw(cr, root.node(), Ctx{base_theme.get(), base_theme->text}, intersect(window(), part));
      for (std::size_t i = 0; i < overlays.size(); ++i)
        if (overlaps(overlay_areas[i], part)) widget_for(overlays[i]->kind).draw_overlay(*this, cr, *overlays[i]);
      cairo_restore(cr);
    }
    painting_all = false;
    return px;
  }

  // ----- input -----

  void set_focus(const std::string& key) {
    if (focused_key == key) return;
    if (!focused_key.empty()) {
      auto it = states.find(focused_key);
      if (it != states.end() && it->second.state) it->second.state->blurred();
    }
    focused_key = key;
    restart_blink();
    if (services_.text_input) services_.text_input(!key.empty(), {});
  }

  Node* focused_node() const { return find(focused_key); }

  bool to(Node* n, const InputEvent& ev) { return n && widget_for(n->kind).on_event(*this, *n, ev); }

  // Innermost first along the hovered chain, until a widget captures the event.
  bool along_chain(const InputEvent& ev) {
    for (std::size_t i = chain.size(); i-- > 0;) {
      if (i >= chain.size()) continue;  // a widget's layout changed the chain
      if (to(chain[i], ev)) return true;
    }
    return false;
  }

  bool to_overlay(const InputEvent& ev) {
    if (overlay_key.empty()) return false;
    Node* o = find(overlay_key);
    if (ev.type == InputEvent::Type::PointerPressed) close_overlay();  // any press closes it
    return o && widget_for(o->kind).on_overlay_event(*this, *o, ev);
  }

  void press(const InputEvent& ev) {
    if (to_overlay(ev)) return;
    if (along_chain(ev)) return;
    if (ev.button == 1) set_focus({});
  }

  void release(const InputEvent& ev) {
    if (ev.button != 1 || grab_key.empty()) return;
    to(find(grab_key), ev);
    grab_key.clear();
    grab_drags = false;
    is_dirty = true;
  }

  bool handle(const InputEvent& ev) {
    if (needs_layout) do_layout();
    using T = InputEvent::Type;
    switch (ev.type) {
      case T::PointerMoved: {
        px = ev.x;
        py = ev.y;
        pointer_inside = true;
        bool dragging = !grab_key.empty() && grab_drags;
        if (dragging) to(find(grab_key), ev);
        update_hover();
        to_overlay(ev);
        return dragging;
      }
      case T::PointerLeft:
        pointer_inside = false;
        update_hover();
        return false;
      case T::PointerPressed:
        px = ev.x;
        py = ev.y;
        pointer_inside = true;
        update_hover();
        press(ev);
        return true;
      case T::PointerReleased:
        release(ev);
        update_hover();
        return true;
      case T::Wheel: return to_overlay(ev) || along_chain(ev);
      case T::KeyPressed: return to_overlay(ev) || to(focused_node(), ev);
      case T::KeyReleased: return focused_node() != nullptr && ev.key.key != Key::Escape && ev.key.key != Key::Tab;
      case T::TextInput: case T::TextEditing: return to(focused_node(), ev);
    }
    return false;
  }
};

Engine::Engine(Services services) : impl_(std::make_unique<Impl>()) { impl_->services_ = std::move(services); }
Engine::~Engine() = default;

void Engine::set_view(Element root) {
  impl_->root = std::move(root);
  for (auto& [k, s] : impl_->states)
    if (s.state) s.state->view_rebuilt();
  impl_->needs_layout = true;
  impl_->is_dirty = true;
}
const Element& Engine::view() const { return impl_->root; }
void Engine::resize(float w, float h) {
  if (w == impl_->width && h == impl_->height) return;
  impl_->width = w;
  impl_->height = h;
  impl_->needs_layout = true;
  repaint_all();
}
void Engine::set_theme(std::shared_ptr<const Theme> theme) {
  impl_->base_theme = std::move(theme);
  impl_->needs_layout = true;
  repaint_all();
}
void Engine::layout() { impl_->do_layout(); }
std::vector<PixelRect> Engine::draw(cairo_t* cr) { return impl_->draw_frame(cr); }
void Engine::repaint_all() {
  impl_->paint_all = true;
  impl_->is_dirty = true;
}
bool Engine::handle(const InputEvent& ev) { return impl_->handle(ev); }
std::vector<Msg> Engine::take_messages() { return std::exchange(impl_->messages, {}); }
bool Engine::dirty() const {
  auto& im = *impl_;
  return im.is_dirty || im.needs_layout || im.caret_on(im.now()) != im.caret_drawn_on;
}
Cursor Engine::cursor() const { return impl_->current_cursor; }

bool Engine::apply(const Task::Action& a) {
  switch (a.type) {
    case Task::Type::Focus: focus(a.text); return true;
    case Task::Type::FocusNext: focus_next(false); return true;
    case Task::Type::FocusPrevious: focus_next(true); return true;
    case Task::Type::SelectAll: select_all(a.text); return true;
    case Task::Type::ScrollTo: scroll_to(a.text, a.value, false); return true;
    case Task::Type::ScrollToEnd: scroll_to(a.text, 1, true); return true;
    default: return false;
  }
}

void Engine::focus(const std::string& id) {
  if (impl_->needs_layout) impl_->do_layout();
  std::string key = "#" + id;
  if (!impl_->reachable(key)) return;
  impl_->set_focus(key);
  if (Node* n = impl_->find(key)) {
    widget_for(n->kind).focused_by_program(*impl_, *n);
    impl_->restart_blink();
  }
}

void Engine::focus_next(bool backwards) {
  auto& im = *impl_;
  if (im.needs_layout) im.do_layout();
  auto& order = im.focus_order;
  if (order.empty()) return;
  auto it = std::find(order.begin(), order.end(), im.focused_key);
  std::size_t i;
  if (it == order.end())
    i = backwards ? order.size() - 1 : 0;
  else
    i = (std::size_t(it - order.begin()) + (backwards ? order.size() - 1 : 1)) % order.size();
  im.set_focus(order[i]);
}

void Engine::select_all(const std::string& id) {
  auto& im = *impl_;
  if (im.needs_layout) im.do_layout();
  Node* n = im.find("#" + id);
  if (!n) return;
  widget_for(n->kind).select_all(im, *n);
  im.restart_blink();
}

void Engine::scroll_to(const std::string& id, float relative_y, bool to_end) {
  auto& im = *impl_;
  if (im.needs_layout) im.do_layout();
  Node* n = im.find("#" + id);
  if (!n) return;
  widget_for(n->kind).scroll_to(im, *n, relative_y, to_end);
  im.is_dirty = true;
}

// Both lay a rebuilt view out first: a new top layer may have taken the focus.
std::optional<std::string> Engine::focused_id() const {
  if (impl_->needs_layout) impl_->do_layout();
  const std::string& k = impl_->focused_key;
  if (k.size() > 1 && k[0] == '#') return k.substr(1);
  if (!k.empty()) return k;
  return std::nullopt;
}

bool Engine::text_focused() const {
  if (impl_->needs_layout) impl_->do_layout();
  return !impl_->focused_key.empty();
}

void Engine::set_window_focused(bool focused) {
  if (impl_->window_focused == focused) return;
  impl_->window_focused = focused;
  impl_->restart_blink();  // shown steadily while away, and afresh on return
}

std::optional<std::chrono::steady_clock::time_point> Engine::next_wake() const { return impl_->next_toggle(); }

bool Engine::caret_shown() const { return impl_->caret_on(impl_->now()); }

}  // namespace pilsar::ui
