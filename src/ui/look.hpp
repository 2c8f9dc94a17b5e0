#pragma once
// What one node paints in a frame, as its widget describes it before drawing:
// a hash of everything its own painting depends on and the part of the window
// it paints. The engine compares them with the last frame's to repaint only
// what changed. Internal to the toolkit.
#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "ui/element.hpp"

namespace pilsar::ui {

// The smallest rectangle holding both; an empty one adds nothing.
inline Rect unite(Rect a, Rect b) {
  if (a.w <= 0 || a.h <= 0) return b;
  if (b.w <= 0 || b.h <= 0) return a;
  float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  return {x0, y0, std::max(a.right(), b.right()) - x0, std::max(a.bottom(), b.bottom()) - y0};
}

class Look {
 public:
  explicit Look(Rect bounds) : area(bounds) {}

  // Where it paints: its bounds, widened by a widget that paints past them
  // (text running over its box, a slider's handle).
  Rect area;
  // The text colour its children are drawn with, when it gives them one.
  std::optional<Color> content_text;
  // A part of it covered by opaque paint: nothing beneath shows there.
  std::optional<Rect> opaque;
  // Where its clip, when it clips its children, surely lets them through (its
  // bounds less rounded corners); its bounds when not said.
  std::optional<Rect> clip_whole;
  // Where the focused field draws its caret: a frame that only turns the caret
  // on or off repaints this alone.
  std::optional<Rect> caret;

  std::uint64_t hash() const { return hash_; }
  Look& widen(Rect r) {
    area = unite(area, r);
    return *this;
  }
  // Notes what a box filled with bg over r, rounded by radius, covers for sure.
  Look& covers(Rect r, const Background& bg, const Radius& radius) {
    bool solid = false;
    if (auto* c = std::get_if<Color>(&bg)) solid = c->a >= 1;
    if (auto* g = std::get_if<Gradient>(&bg))
      solid = !g->stops.empty() && std::all_of(g->stops.begin(), g->stops.end(), [](auto& s) { return s.second.a >= 1; });
    if (solid) opaque = within_corners(r, radius);
    return *this;
  }

  // The largest band of r that rounded corners leave whole.
  static Rect within_corners(Rect r, const Radius& radius) {
    const float round = std::max({radius.top_left, radius.top_right, radius.bottom_right, radius.bottom_left});
    const float in = std::min(round, std::min(r.w, r.h) / 2);
    return r.w >= r.h ? Rect{r.x + in, r.y, r.w - 2 * in, r.h} : Rect{r.x, r.y + in, r.w, r.h - 2 * in};
  }

  template <class T>
    requires std::integral<T> || std::is_enum_v<T>
  Look& add(T v) {
    return mix(std::uint64_t(v));
  }
  Look& add(float v) { return mix(std::bit_cast<std::uint32_t>(v)); }
  Look& add(double v) { return mix(std::bit_cast<std::uint64_t>(v)); }
  Look& add(std::string_view s) { return mix(std::hash<std::string_view>{}(s)).mix(s.size()); }
  Look& add(const void* p) { return mix(std::uint64_t(reinterpret_cast<std::uintptr_t>(p))); }
  Look& add(Color c) { return add(c.r).add(c.g).add(c.b).add(c.a); }
  Look& add(Rect r) { return add(r.x).add(r.y).add(r.w).add(r.h); }
  Look& add(const Radius& r) { return add(r.top_left).add(r.top_right).add(r.bottom_right).add(r.bottom_left); }
  Look& add(const Padding& p) { return add(p.top).add(p.right).add(p.bottom).add(p.left); }
  Look& add(const Border& b) { return add(b.color).add(b.width).add(b.radius); }
  Look& add(const Font& f) { return add(std::string_view(f.family)).add(f.weight).add(f.slant).add(f.exact); }
  Look& add(const Background& bg) {
    add(bg.index());
    if (auto* c = std::get_if<Color>(&bg)) return add(*c);
    if (auto* g = std::get_if<Gradient>(&bg)) {
      add(g->angle);
      for (auto& [at, c] : g->stops) add(at).add(c);
    }
    return *this;
  }
  template <class T>
  Look& add(const std::optional<T>& v) {
    add(v.has_value());
    return v ? add(*v) : *this;
  }
  Look& add(const ContainerLook& l) { return add(l.text_color).add(l.background).add(l.border); }
  Look& add(const ButtonLook& l) { return add(l.background).add(l.text_color).add(l.border); }
  Look& add(const InputLook& l) {
    return add(l.background).add(l.border).add(l.icon).add(l.placeholder).add(l.value).add(l.selection);
  }
  Look& add(const ScrollLook& l) {
    return add(l.scroller).add(l.scroller_radius).add(l.scroller_border).add(l.rail).add(l.rail_border).add(l.container);
  }

 private:
  Look& mix(std::uint64_t v) {
    hash_ = (std::rotl(hash_, 27) ^ v) * 0x9E3779B97F4A7C15ull;
    return *this;
  }
  std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

}  // namespace pilsar::ui
