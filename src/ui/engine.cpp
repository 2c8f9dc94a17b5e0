#include "ui/engine.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "ui/text_edit.hpp"

namespace pilsar::ui {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float SCROLLBAR = 10;
constexpr float WHEEL_STEP = 60;
using Clock = std::chrono::steady_clock;

struct Size {
  float w = 0, h = 0;
};

bool is_fill(Length l) { return l.kind == Length::Kind::Portion; }

float resolve(Length l, float max, float content) {
  switch (l.kind) {
    case Length::Kind::Fixed: return std::min(l.value, max);
    case Length::Kind::Portion: return std::isfinite(max) ? max : content;
    case Length::Kind::Shrink: break;
  }
  return std::min(content, max);
}

float avail(Length l, float max) { return l.kind == Length::Kind::Fixed ? std::min(l.value, max) : max; }

float align_offset(Align a, float free) {
  if (free <= 0) return 0;
  switch (a) {
    case Align::Start: return 0;
    case Align::Center: return free / 2;
    case Align::End: return free;
  }
  return 0;
}

Rect intersect(Rect a, Rect b) {
  float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  float x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
  return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

bool overlaps(Rect a, Rect b) { return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom(); }

void set_color(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void rounded_rect(cairo_t* cr, Rect r, Radius rad) {
  float maxr = std::min(r.w, r.h) / 2;
  float tl = std::min(rad.top_left, maxr), tr = std::min(rad.top_right, maxr);
  float br = std::min(rad.bottom_right, maxr), bl = std::min(rad.bottom_left, maxr);
  cairo_new_sub_path(cr);
  cairo_move_to(cr, r.x + tl, r.y);
  cairo_line_to(cr, r.right() - tr, r.y);
  if (tr > 0) cairo_arc(cr, r.right() - tr, r.y + tr, tr, -M_PI / 2, 0);
  cairo_line_to(cr, r.right(), r.bottom() - br);
  if (br > 0) cairo_arc(cr, r.right() - br, r.bottom() - br, br, 0, M_PI / 2);
  cairo_line_to(cr, r.x + bl, r.bottom());
  if (bl > 0) cairo_arc(cr, r.x + bl, r.bottom() - bl, bl, M_PI / 2, M_PI);
  cairo_line_to(cr, r.x, r.y + tl);
  if (tl > 0) cairo_arc(cr, r.x + tl, r.y + tl, tl, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

bool has_background(const Background& bg) {
  if (std::holds_alternative<std::monostate>(bg)) return false;
  if (auto c = std::get_if<Color>(&bg)) return c->a > 0;
  return true;
}

void fill_background(cairo_t* cr, Rect r, const Background& bg, const Border& border) {
  if (!has_background(bg)) return;
  rounded_rect(cr, r, border.radius);
  if (auto c = std::get_if<Color>(&bg)) {
    set_color(cr, *c);
    cairo_fill(cr);
    return;
  }
  const auto& g = std::get<Gradient>(bg);
  float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  float dx = std::cos(g.angle), dy = std::sin(g.angle);
  float half = (std::abs(dx) * r.w + std::abs(dy) * r.h) / 2;
  cairo_pattern_t* pat = cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
  for (auto& [off, c] : g.stops) cairo_pattern_add_color_stop_rgba(pat, off, c.r, c.g, c.b, c.a);
  cairo_set_source(cr, pat);
  cairo_fill(cr);
  cairo_pattern_destroy(pat);
}

void stroke_border(cairo_t* cr, Rect r, const Border& b) {
  if (b.width <= 0 || b.color.a <= 0) return;
  float h = b.width / 2;
  Radius inner{std::max(0.0f, b.radius.top_left - h), std::max(0.0f, b.radius.top_right - h),
               std::max(0.0f, b.radius.bottom_right - h), std::max(0.0f, b.radius.bottom_left - h)};
  rounded_rect(cr, {r.x + h, r.y + h, r.w - b.width, r.h - b.width}, inner);
  set_color(cr, b.color);
  cairo_set_line_width(cr, b.width);
  cairo_stroke(cr);
}

void draw_box(cairo_t* cr, Rect r, const Background& bg, const Border& b) {
  fill_background(cr, r, bg, b);
  stroke_border(cr, r, b);
}

PangoFontMap* font_map() {
  static PangoFontMap* map = [] {
    ensure_fonts();
    return pango_cairo_font_map_new();
  }();
  return map;
}

PangoFontDescription* describe(const Font& f, float size) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, f.family.c_str());
  pango_font_description_set_weight(d, PangoWeight(int(f.weight)));
  pango_font_description_set_style(d, f.slant == Slant::Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(d, double(size) * PANGO_SCALE);
  return d;
}

std::string font_key(const Font& f, float size) {
  return f.family + ':' + std::to_string(int(f.weight)) + ':' + std::to_string(int(f.slant)) + ':' +
         std::to_string(int(std::lround(size * 100)));
}

// Rectangles covering bytes [start, end) of a laid-out text, relative to its origin.
std::vector<Rect> range_rects(PangoLayout* layout, int start, int end) {
  std::vector<Rect> out;
  if (start >= end) return out;
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    int ls = line->start_index, le = line->start_index + line->length;
    int s = std::max(start, ls), e = std::min(end, le);
    bool trailing_newline = end > le && start <= le && line->length >= 0;
    if (s < e || (trailing_newline && s <= e)) {
      PangoRectangle lr;
      pango_layout_iter_get_line_extents(it, nullptr, &lr);
      int* ranges = nullptr;
      int n = 0;
      pango_layout_line_get_x_ranges(line, s, std::max(s, e), &ranges, &n);
      for (int i = 0; i < n; ++i) {
        float x0 = float(ranges[2 * i]) / PANGO_SCALE, x1 = float(ranges[2 * i + 1]) / PANGO_SCALE;
        if (x1 > x0) out.push_back({x0, float(lr.y) / PANGO_SCALE, x1 - x0, float(lr.height) / PANGO_SCALE});
      }
      g_free(ranges);
    }
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return out;
}

struct TextEntry {
  PangoLayout* layout = nullptr;
  float w = 0, h = 0;
  std::uint64_t used = 0;
};

struct WidgetState {
  std::uint64_t seen = 0;
  // text fields
  std::size_t cursor = 0, anchor = 0;
  float scroll_x = 0, scroll_y = 0;
  std::string preedit;
  int preedit_cursor = 0;
  std::optional<std::string> pending;  // value emitted but not yet seen in a view
  bool selecting = false;
  bool follow_caret = true;  // cleared while the wheel scrolls an editor
  // scrollables
  float offset = 0;  // from the top, or from the end when anchored there
  bool scrolled = false;
  float content_h = 0, viewport_h = 0;
  bool dragging_bar = false;
  float drag_y = 0, drag_offset = 0;
  // virtual lists
  std::unordered_map<std::uint64_t, float> heights;
  float heights_width = -1;
  // sliders, pick lists
  bool sliding = false;
  bool open = false;
};

struct Ctx {
  const Theme* theme;
  Color text;
};

}  // namespace

struct Engine::Impl {
  Services services;
  Element root;
  std::shared_ptr<const Theme> base_theme = theme_for(dark_palette());
  float width = 1280, height = 720;
  bool needs_layout = true;
  bool is_dirty = true;
  std::uint64_t generation = 0;

  PangoContext* pango = nullptr;
  std::unordered_map<std::string, TextEntry> texts;

  std::unordered_map<std::string, WidgetState> states;
  std::unordered_map<std::string, Node*> by_key;
  std::vector<std::string> focus_order;

  float px = -1, py = -1;
  bool pointer_inside = false;
  std::vector<Node*> chain;
  std::unordered_set<std::string> hovered_areas;
  std::string pressed_key;
  std::string focused_key;
  std::string drag_key;  // slider, scrollbar or text selection being dragged
  std::string open_menu;
  Rect menu_rect;
  std::optional<std::size_t> menu_highlight;  // option under the pointer or moved to by the keys
  Cursor current_cursor = Cursor::Default;
  std::vector<Msg> messages;
  bool window_focused = true;
  Clock::time_point blink_epoch{};  // the caret was last shown afresh here
  bool caret_drawn_on = true;        // phase of the last frame

  Clock::time_point now() const { return services.now ? services.now() : Clock::now(); }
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
  void restart_blink() {
    blink_epoch = now();
    is_dirty = true;
  }
  // What an edit or caret move changes in the focused field.
  auto caret_snapshot() {
    auto it = states.find(focused_key);
    if (it == states.end()) return std::tuple(focused_key, std::size_t(0), std::size_t(0), std::string(), std::string());
    const WidgetState& st = it->second;
    return std::tuple(focused_key, st.cursor, st.anchor, st.pending.value_or(std::string()), st.preedit);
  }

  Impl() {
    pango = pango_font_map_create_context(font_map());
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango, fo);
    cairo_font_options_destroy(fo);
    root = space();
  }

  ~Impl() {
    for (auto& [k, e] : texts) g_object_unref(e.layout);
    g_object_unref(pango);
  }

  WidgetState& state(const std::string& key) {
    auto& s = states[key];
    s.seen = generation;
    return s;
  }

  // ----- text -----

  TextEntry& text_layout(const std::string& text, const Font& font, float size, float line_height,
                         float wrap_width, Align align, const std::string& extra_key = {},
                         PangoAttrList* attrs = nullptr) {
    std::string key;
    key.reserve(text.size() + 48);
    key += font_key(font, size);
    key += '|';
    key += std::to_string(int(std::lround(line_height * 100)));
    key += '|';
    key += std::to_string(wrap_width < 0 ? -1 : int(std::floor(wrap_width * 4)));
    key += '|';
    key += char('0' + int(align));
    key += extra_key;
    key += '|';
    key += text;
    auto it = texts.find(key);
    if (it != texts.end()) {
      it->second.used = generation;
      if (attrs) pango_attr_list_unref(attrs);
      return it->second;
    }
    PangoLayout* l = pango_layout_new(pango);
    PangoFontDescription* d = describe(font, size);
    pango_layout_set_font_description(l, d);
    pango_font_description_free(d);
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
      pango_layout_set_text(l, text.data(), int(text.size()));
    } else {
      // text from outside may carry broken bytes: show them as replacement characters
      gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
      pango_layout_set_text(l, valid, -1);
      g_free(valid);
      if (attrs) {
        pango_attr_list_unref(attrs);  // byte ranges no longer line up
        attrs = nullptr;
      }
    }
    if (!attrs) attrs = pango_attr_list_new();
    pango_attr_list_insert_before(attrs, pango_attr_line_height_new_absolute(int(line_height * size * PANGO_SCALE)));
    pango_layout_set_attributes(l, attrs);
    pango_attr_list_unref(attrs);
    if (wrap_width >= 0) {
      pango_layout_set_width(l, int(wrap_width * PANGO_SCALE));
      pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_alignment(l, align == Align::Center ? PANGO_ALIGN_CENTER
                                  : align == Align::End  ? PANGO_ALIGN_RIGHT
                                                         : PANGO_ALIGN_LEFT);
    PangoRectangle logical;
    pango_layout_get_extents(l, nullptr, &logical);
    TextEntry e{l, float(logical.x + logical.width) / PANGO_SCALE, float(logical.height) / PANGO_SCALE, generation};
    if (wrap_width >= 0 && align != Align::Start) {
      // aligned text reports the wrap width; the natural width is what shrinking needs
      PangoRectangle ink;
      pango_layout_get_pixel_extents(l, nullptr, &ink);
      e.w = std::min<float>(wrap_width, float(logical.width) / PANGO_SCALE);
    }
    e.h = std::max(e.h, line_height * size);
    return texts.emplace(std::move(key), e).first->second;
  }

  Font font_of(const Node& n, const Ctx& c) const { return n.font ? *n.font : c.theme->font; }
  float size_of(const Node& n, const Ctx& c) const { return n.size > 0 ? n.size : c.theme->text_size; }

  PangoAttrList* rich_attrs(const Node& n, const Ctx& c, std::string& full, std::string& key) {
    PangoAttrList* attrs = pango_attr_list_new();
    float base = size_of(n, c);
    for (const Span& s : n.spans) {
      auto start = unsigned(full.size());
      full += s.text;
      auto end = unsigned(full.size());
      auto add = [&](PangoAttribute* a, const std::string& mark) {
        a->start_index = start;
        a->end_index = end;
        pango_attr_list_insert(attrs, a);
        key += mark;
      };
      key += std::to_string(end);
      if (s.font) {
        PangoFontDescription* d = describe(*s.font, s.size.value_or(base));
        add(pango_attr_font_desc_new(d), font_key(*s.font, s.size.value_or(base)));
        pango_font_description_free(d);
      } else if (s.size) {
        add(pango_attr_size_new_absolute(int(*s.size * PANGO_SCALE)), 's' + std::to_string(int(*s.size * 10)));
      }
      if (s.color) {
        add(pango_attr_foreground_new(guint16(s.color->r * 65535), guint16(s.color->g * 65535),
                                      guint16(s.color->b * 65535)),
            'c' + std::to_string(int(s.color->r * 255)) + ',' + std::to_string(int(s.color->g * 255)) + ',' +
                std::to_string(int(s.color->b * 255)));
      }
      if (s.underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), "u");
      if (s.strikethrough) add(pango_attr_strikethrough_new(TRUE), "x");
      key += ';';
    }
    return attrs;
  }

  TextEntry& rich_layout(const Node& n, const Ctx& c, float wrap) {
    std::string full, key = "R";
    PangoAttrList* attrs = rich_attrs(n, c, full, key);
    return text_layout(full, font_of(n, c), size_of(n, c), n.line_height, wrap, n.text_align, key, attrs);
  }

  // ----- layout -----

  void fluid(Node& n) {
    n.fluid_width = n.width;
    n.fluid_height = n.height;
    bool follows = false;
    std::size_t count = n.children.size();
    switch (n.kind) {
      case Kind::Container: case Kind::Button: case Kind::MouseArea: case Kind::Column:
      case Kind::Row: case Kind::Stack: case Kind::Scrollable:
        follows = true;
        break;
      case Kind::Tooltip:
        follows = true;
        count = 1;
        break;
      default: break;
    }
    for (std::size_t i = 0; i < n.children.size(); ++i) fluid(n.children[i].node());
    if (!follows) return;
    bool fw = false, fh = false;
    for (std::size_t i = 0; i < count; ++i) {
      fw |= is_fill(n.children[i].node().fluid_width);
      fh |= is_fill(n.children[i].node().fluid_height);
    }
    if (!n.width_set && fw) n.fluid_width = Fill;
    if (!n.height_set && fh) n.fluid_height = Fill;
  }

  Size lay(Node& n, float max_w, float max_h, const Ctx& parent, const std::string& path) {
    max_w = std::min(max_w, n.max_width);
    max_h = std::min(max_h, n.max_height);
    n.key = n.id.empty() ? path : "#" + n.id;
    by_key[n.key] = &n;
    Ctx c = parent;
    if (n.theme) {
      c.theme = n.theme.get();
      c.text = n.theme->text;
    }
    n.resolved_theme = c.theme;
    Size s = lay_kind(n, max_w, max_h, c);
    n.bounds = {0, 0, s.w, s.h};
    return s;
  }

  Size lay_child(Node& n, std::size_t i, float max_w, float max_h, const Ctx& c) {
    return lay(n.children[i].node(), max_w, max_h, c, n.key + '/' + std::to_string(i));
  }

  void put(Node& child, float x, float y) {
    child.bounds.x = x;
    child.bounds.y = y;
  }

  Size lay_flex(Node& n, float max_w, float max_h, const Ctx& c, bool vertical) {
    const Padding& p = n.padding;
    Length main_len = vertical ? n.fluid_height : n.fluid_width;
    Length cross_len = vertical ? n.fluid_width : n.fluid_height;
    float main_max = vertical ? max_h : max_w;
    float cross_max = vertical ? max_w : max_h;
    float main_pad = vertical ? p.vertical() : p.horizontal();
    float cross_pad = vertical ? p.horizontal() : p.vertical();
    float inner_main = avail(main_len, main_max) - main_pad;
    float inner_cross = avail(cross_len, cross_max) - cross_pad;
    std::size_t count = n.children.size();
    float used = count > 1 ? n.spacing * float(count - 1) : 0;
    float cross = 0, portions = 0;
    std::vector<Size> sizes(count);
    auto child_main = [&](Node& ch) { return vertical ? ch.fluid_height : ch.fluid_width; };
    for (std::size_t i = 0; i < count; ++i) {
      Node& ch = n.children[i].node();
      if (is_fill(child_main(ch)) && std::isfinite(inner_main)) {
        portions += child_main(ch).value;
        continue;
      }
      float rem = std::max(0.0f, inner_main - used);
      sizes[i] = vertical ? lay_child(n, i, inner_cross, rem, c) : lay_child(n, i, rem, inner_cross, c);
      used += vertical ? sizes[i].h : sizes[i].w;
      cross = std::max(cross, vertical ? sizes[i].w : sizes[i].h);
    }
    float remaining = std::max(0.0f, inner_main - used);
    if (portions > 0) {
      for (std::size_t i = 0; i < count; ++i) {
        Node& ch = n.children[i].node();
        if (!(is_fill(child_main(ch)) && std::isfinite(inner_main))) continue;
        float share = std::floor(remaining * child_main(ch).value / portions);
        sizes[i] = vertical ? lay_child(n, i, inner_cross, share, c) : lay_child(n, i, share, inner_cross, c);
        used += vertical ? sizes[i].h : sizes[i].w;
        cross = std::max(cross, vertical ? sizes[i].w : sizes[i].h);
      }
    }
    float w = resolve(n.fluid_width, max_w, (vertical ? cross : used) + p.horizontal());
    float h = resolve(n.fluid_height, max_h, (vertical ? used : cross) + p.vertical());
    float inner_w = w - p.horizontal(), inner_h = h - p.vertical();
    float pos = vertical ? p.top + align_offset(n.align_y, inner_h - used)
                         : p.left + align_offset(n.align_x, inner_w - used);
    for (std::size_t i = 0; i < count; ++i) {
      Node& ch = n.children[i].node();
      if (vertical) {
        put(ch, p.left + align_offset(n.align_x, inner_w - sizes[i].w), pos);
        pos += sizes[i].h + n.spacing;
      } else {
        put(ch, pos, p.top + align_offset(n.align_y, inner_h - sizes[i].h));
        pos += sizes[i].w + n.spacing;
      }
    }
    (void)cross_pad;
    return {w, h};
  }

  Size lay_boxed(Node& n, float max_w, float max_h, const Ctx& parent) {
    const Padding& p = n.padding;
    Ctx c = parent;
    if (n.kind == Kind::Button) {
      ButtonStyle st = n.button_style ? n.button_style : c.theme->button;
      if (st) c.text = st(Status::Idle).text_color;
    } else if (n.container_style) {
      if (auto t = n.container_style(Status::Idle).text_color) c.text = *t;
    }
    float aw = avail(n.fluid_width, max_w), ah = avail(n.fluid_height, max_h);
    Size cs;
    if (!n.children.empty()) cs = lay_child(n, 0, std::max(0.0f, aw - p.horizontal()), std::max(0.0f, ah - p.vertical()), c);
    float w = resolve(n.fluid_width, max_w, cs.w + p.horizontal());
    float h = resolve(n.fluid_height, max_h, cs.h + p.vertical());
    if (!n.children.empty())
      put(n.children[0].node(), p.left + align_offset(n.align_x, w - p.horizontal() - cs.w),
          p.top + align_offset(n.align_y, h - p.vertical() - cs.h));
    return {w, h};
  }

  Size lay_kind(Node& n, float max_w, float max_h, const Ctx& c) {
    switch (n.kind) {
      case Kind::Column: return lay_flex(n, max_w, max_h, c, true);
      case Kind::Row: return lay_flex(n, max_w, max_h, c, false);
      case Kind::Container: case Kind::Button: return lay_boxed(n, max_w, max_h, c);
      case Kind::MouseArea: case Kind::Tooltip: {
        if (n.children.empty()) return {};
        Size cs = lay_child(n, 0, avail(n.fluid_width, max_w), avail(n.fluid_height, max_h), c);
        put(n.children[0].node(), 0, 0);
        return {resolve(n.fluid_width, max_w, cs.w), resolve(n.fluid_height, max_h, cs.h)};
      }
      case Kind::Stack: {
        if (n.children.empty()) return {resolve(n.fluid_width, max_w, 0), resolve(n.fluid_height, max_h, 0)};
        Size base = lay_child(n, 0, avail(n.fluid_width, max_w), avail(n.fluid_height, max_h), c);
        float w = resolve(n.fluid_width, max_w, base.w), h = resolve(n.fluid_height, max_h, base.h);
        put(n.children[0].node(), 0, 0);
        for (std::size_t i = 1; i < n.children.size(); ++i) {
          lay_child(n, i, w, h, c);
          put(n.children[i].node(), 0, 0);
        }
        return {w, h};
      }
      case Kind::Space: return {resolve(n.fluid_width, max_w, 0), resolve(n.fluid_height, max_h, 0)};
      case Kind::Text: {
        float wrap = n.wrap && std::isfinite(max_w) ? avail(n.fluid_width, max_w) : -1;
        TextEntry& e = text_layout(n.text, font_of(n, c), size_of(n, c), n.line_height, wrap, Align::Start);
        return {resolve(n.fluid_width, max_w, std::ceil(e.w)), resolve(n.fluid_height, max_h, std::ceil(e.h))};
      }
      case Kind::RichText: {
        float wrap = std::isfinite(max_w) ? avail(n.fluid_width, max_w) : -1;
        TextEntry& e = rich_layout(n, c, wrap);
        return {resolve(n.fluid_width, max_w, std::ceil(e.w)), resolve(n.fluid_height, max_h, std::ceil(e.h))};
      }
      case Kind::Image: {
        float iw = float(n.image.width), ih = float(n.image.height);
        float w = n.fluid_width.kind == Length::Kind::Shrink ? std::min(iw, max_w) : resolve(n.fluid_width, max_w, iw);
        float h;
        if (n.fluid_height.kind == Length::Kind::Shrink)
          h = std::min(iw > 0 ? w * ih / iw : 0.0f, max_h);
        else
          h = resolve(n.fluid_height, max_h, ih);
        return {w, h};
      }
      case Kind::TextInput: {
        float size = size_of(n, c);
        float content = 160;
        return {resolve(n.fluid_width, max_w, content + n.padding.horizontal()),
                resolve(n.fluid_height, max_h, std::ceil(size * n.line_height) + n.padding.vertical())};
      }
      case Kind::TextEditor: {
        float size = size_of(n, c);
        float w = resolve(n.fluid_width, max_w, 300);
        auto& st = state(n.key);
        std::string shown = editor_display(n, st);
        TextEntry& e = text_layout(shown, font_of(n, c), size, n.line_height,
                                   std::max(1.0f, w - n.padding.horizontal()), Align::Start);
        float content = std::max(e.h, size * n.line_height);
        return {w, resolve(n.fluid_height, max_h, std::ceil(content) + n.padding.vertical())};
      }
      case Kind::PickList: {
        float size = size_of(n, c);
        float widest = 0;
        for (auto& o : n.options) widest = std::max(widest, text_layout(o, font_of(n, c), size, n.line_height, -1, Align::Start).w);
        if (!n.placeholder.empty())
          widest = std::max(widest, text_layout(n.placeholder, font_of(n, c), size, n.line_height, -1, Align::Start).w);
        return {resolve(n.fluid_width, max_w, std::ceil(widest) + 8 + size + n.padding.horizontal()),
                resolve(n.fluid_height, max_h, std::ceil(size * n.line_height) + n.padding.vertical())};
      }
      case Kind::Slider: return {resolve(n.fluid_width, max_w, 120), resolve(n.fluid_height, max_h, 20)};
      case Kind::Toggler: {
        float lw = 0, lh = 0;
        if (!n.label.empty()) {
          TextEntry& e = text_layout(n.label, font_of(n, c), size_of(n, c), n.line_height, -1, Align::Start);
          lw = std::ceil(e.w) + 10;
          lh = std::ceil(e.h);
        }
        return {resolve(n.fluid_width, max_w, 36 + lw), resolve(n.fluid_height, max_h, std::max(20.0f, lh))};
      }
      case Kind::Scrollable: return lay_scrollable(n, max_w, max_h, c);
      case Kind::VirtualList: return lay_list(n, max_w, max_h, c);
    }
    return {};
  }

  float top_offset(const WidgetState& st, bool anchored) const {
    float room = std::max(0.0f, st.content_h - st.viewport_h);
    float off = anchored ? room - st.offset : st.offset;
    return std::clamp(off, 0.0f, room);
  }

  Size lay_scrollable(Node& n, float max_w, float max_h, const Ctx& c) {
    if (n.children.empty()) return {};
    bool across = horizontal(n);
    Size cs = across ? lay_child(n, 0, INF, avail(n.fluid_height, max_h), c)
                     : lay_child(n, 0, avail(n.fluid_width, max_w), INF, c);
    float w = resolve(n.fluid_width, max_w, cs.w), h = resolve(n.fluid_height, max_h, cs.h);
    auto& st = state(n.key);
    // along the scrolling axis; "top" is the left end of a horizontal one
    st.content_h = across ? cs.w : cs.h;
    st.viewport_h = across ? w : h;
    st.offset = std::clamp(st.offset, 0.0f, std::max(0.0f, st.content_h - st.viewport_h));
    n.scroll_offset = top_offset(st, n.anchor_end);
    if (across)
      put(n.children[0].node(), -n.scroll_offset, 0);
    else
      put(n.children[0].node(), 0, -n.scroll_offset);
    return {w, h};
  }

  Size lay_list(Node& n, float max_w, float max_h, const Ctx& c) {
    float w = resolve(n.fluid_width, max_w, 300);
    float h = resolve(n.fluid_height, max_h, 300);
    auto& st = state(n.key);
    if (st.heights_width != w) {
      st.heights.clear();
      st.heights_width = w;
    }
    std::vector<std::uint64_t> keys(n.count);
    for (std::size_t i = 0; i < n.count; ++i) keys[i] = n.item_key ? n.item_key(i) : i;
    std::vector<float> tops(n.count + 1);
    auto measure_all = [&] {
      float y = 0;
      for (std::size_t i = 0; i < n.count; ++i) {
        tops[i] = y;
        auto it = st.heights.find(keys[i]);
        y += (it != st.heights.end() ? it->second : n.estimated_height) + n.spacing;
      }
      tops[n.count] = n.count ? y - n.spacing : 0;
      st.content_h = tops[n.count] + n.padding.vertical();
      st.viewport_h = h;
    };
    measure_all();
    n.children.clear();
    n.item_indices.clear();
    // Build what is in view; measured heights may change the picture, so settle it.
    for (int pass = 0; pass < 3; ++pass) {
      st.offset = std::clamp(st.offset, 0.0f, std::max(0.0f, st.content_h - h));
      float top = top_offset(st, n.anchor_end);
      float from = top - n.padding.top - h * 0.25f, to = top - n.padding.top + h * 1.25f;
      auto first = std::size_t(std::upper_bound(tops.begin(), tops.begin() + long(n.count), from) - tops.begin());
      if (first > 0) --first;
      bool changed = false;
      n.children.clear();
      n.item_indices.clear();
      for (std::size_t i = first; i < n.count && tops[i] < to; ++i) {
        Element e = n.item(i);
        Node& ch = e.node();
        fluid(ch);
        n.children.push_back(e);
        n.item_indices.push_back(i);
        Size s = lay(ch, w - n.padding.horizontal(), INF, c, n.key + "/k" + std::to_string(keys[i]));
        auto [it, fresh] = st.heights.try_emplace(keys[i], s.h);
        if (fresh || std::abs(it->second - s.h) > 0.5f) {
          it->second = s.h;
          changed = true;
        }
      }
      if (!changed) break;
      measure_all();
    }
    n.scroll_offset = top_offset(st, n.anchor_end);
    for (std::size_t j = 0; j < n.children.size(); ++j)
      put(n.children[j].node(), n.padding.left, n.padding.top + tops[n.item_indices[j]] - n.scroll_offset);
    return {w, h};
  }

  void place(Node& n, float ox, float oy) {
    n.bounds.x += ox;
    n.bounds.y += oy;
    std::size_t count = n.kind == Kind::Tooltip ? std::min<std::size_t>(1, n.children.size()) : n.children.size();
    for (std::size_t i = 0; i < count; ++i) place(n.children[i].node(), n.bounds.x, n.bounds.y);
  }

  void collect_focus(Node& n) {
    if ((n.kind == Kind::TextInput || n.kind == Kind::TextEditor)) focus_order.push_back(n.key);
    std::size_t count = n.kind == Kind::Tooltip ? std::min<std::size_t>(1, n.children.size()) : n.children.size();
    for (std::size_t i = 0; i < count; ++i) collect_focus(n.children[i].node());
  }

  void do_layout() {
    ++generation;
    by_key.clear();
    focus_order.clear();
    Node& r = root.node();
    fluid(r);
    Ctx c{base_theme.get(), base_theme->text};
    lay(r, width, height, c, "");
    place(r, 0, 0);
    collect_focus(r);
    for (auto it = states.begin(); it != states.end();) {
      if (it->second.seen != generation && !by_key.contains(it->first))
        it = states.erase(it);
      else
        ++it;
    }
    if (!focused_key.empty() && !by_key.contains(focused_key)) set_focus({});
    if (!open_menu.empty() && !by_key.contains(open_menu)) open_menu.clear();
    if (texts.size() > 512) {
      for (auto it = texts.begin(); it != texts.end();) {
        if (it->second.used + 2 < generation) {
          g_object_unref(it->second.layout);
          it = texts.erase(it);
        } else {
          ++it;
        }
      }
    }
    needs_layout = false;
    update_hover();
  }

  // ----- hover and hit testing -----

  bool accepts(Node& n) {
    switch (n.kind) {
      case Kind::Button: case Kind::TextInput: case Kind::TextEditor: case Kind::PickList: case Kind::Slider:
      case Kind::Toggler: case Kind::MouseArea: case Kind::Scrollable: case Kind::VirtualList: case Kind::Tooltip:
        return true;
      case Kind::RichText:
        return std::any_of(n.spans.begin(), n.spans.end(), [](const Span& s) { return s.link.has_value(); });
      case Kind::Container:
        return n.container_style && has_background(n.container_style(Status::Idle).background);
      default: return false;
    }
  }

  bool hit(Node& n, float x, float y, Rect clip) {
    if (!clip.contains(x, y)) return false;
    bool inside = n.bounds.contains(x, y);
    bool clips = n.clip || n.kind == Kind::Scrollable || n.kind == Kind::VirtualList;
    if (!inside && clips) return false;
    Rect inner = clips ? intersect(clip, n.bounds) : clip;
    chain.push_back(&n);
    std::size_t count = n.kind == Kind::Tooltip ? std::min<std::size_t>(1, n.children.size()) : n.children.size();
    for (std::size_t i = count; i-- > 0;)
      if (hit(n.children[i].node(), x, y, inner)) return true;
    if (inside && accepts(n)) return true;
    chain.pop_back();
    return false;
  }

  void update_hover() {
    auto old = chain;
    chain.clear();
    if (pointer_inside) hit(root.node(), px, py, {0, 0, width, height});
    if (old != chain) is_dirty = true;
    // enter and exit of mouse areas
    std::unordered_set<std::string> now;
    for (Node* n : chain)
      if (n->kind == Kind::MouseArea) now.insert(n->key);
    for (auto& k : hovered_areas)
      if (!now.contains(k))
        if (auto it = by_key.find(k); it != by_key.end() && it->second->on_exit) messages.push_back(*it->second->on_exit);
    for (Node* n : chain)
      if (n->kind == Kind::MouseArea && !hovered_areas.contains(n->key) && n->on_enter) messages.push_back(*n->on_enter);
    hovered_areas = std::move(now);
    Cursor cur = Cursor::Default;
    for (Node* n : chain) {
      switch (n->kind) {
        case Kind::Button: case Kind::PickList: case Kind::Toggler:
          if (n->on_press || n->on_select || n->on_toggle) cur = Cursor::Pointer;
          break;
        case Kind::Slider: if (n->on_change) cur = Cursor::Pointer; break;
        case Kind::TextInput: case Kind::TextEditor: cur = Cursor::Text; break;
        case Kind::MouseArea: if (n->cursor != Cursor::Default) cur = n->cursor; break;
        case Kind::RichText: if (link_at(*n, px, py)) cur = Cursor::Pointer; break;
        default: break;
      }
    }
    if (!open_menu.empty() && menu_rect.contains(px, py)) cur = Cursor::Pointer;
    current_cursor = cur;
  }

  bool hovered(const Node& n) const { return std::find(chain.begin(), chain.end(), &n) != chain.end(); }

  Status button_status(const Node& n) const {
    if (!n.on_press) return Status::Disabled;
    if (hovered(n)) return pressed_key == n.key ? Status::Pressed : Status::Hovered;
    return Status::Idle;
  }

  Status field_status(const Node& n, bool enabled) const {
    if (!enabled) return Status::Disabled;
    if (focused_key == n.key) return Status::Focused;
    return hovered(n) ? Status::Hovered : Status::Idle;
  }

  const Msg* link_at(Node& n, float x, float y) {
    Ctx c = ctx_for(n);
    TextEntry& e = rich_layout(n, c, std::isfinite(n.bounds.w) ? n.bounds.w : -1);
    int index = 0, trailing = 0;
    if (!pango_layout_xy_to_index(e.layout, int((x - n.bounds.x) * PANGO_SCALE), int((y - n.bounds.y) * PANGO_SCALE),
                                  &index, &trailing))
      return nullptr;
    std::size_t pos = 0;
    for (const Span& s : n.spans) {
      if (std::size_t(index) >= pos && std::size_t(index) < pos + s.text.size()) return s.link ? &*s.link : nullptr;
      pos += s.text.size();
    }
    return nullptr;
  }

  // Theme and inherited text colour for a node outside the draw pass: walk the chain.
  Ctx ctx_for(const Node& n) const {
    const Theme* t = n.resolved_theme ? n.resolved_theme : base_theme.get();
    return Ctx{t, t->text};
  }

  // ----- drawing -----

  std::vector<Node*> overlays;

  void draw_node(cairo_t* cr, Node& n, const Ctx& parent, Rect clip) {
    if (!overlaps(n.bounds, clip) && n.kind != Kind::Stack) {
      if (n.kind != Kind::Column && n.kind != Kind::Row) return;
    }
    Ctx c = parent;
    if (n.theme) {
      c.theme = n.theme.get();
      c.text = n.theme->text;
    }
    const Rect& b = n.bounds;
    auto children = [&](const Ctx& cc, Rect cl) {
      std::size_t count = n.kind == Kind::Tooltip ? std::min<std::size_t>(1, n.children.size()) : n.children.size();
      for (std::size_t i = 0; i < count; ++i) draw_node(cr, n.children[i].node(), cc, cl);
    };
    switch (n.kind) {
      case Kind::Column: case Kind::Row: case Kind::Stack: case Kind::MouseArea: case Kind::Space:
        children(c, clip);
        break;
      case Kind::Tooltip:
        children(c, clip);
        if (hovered(n) && n.children.size() > 1) overlays.push_back(&n);
        break;
      case Kind::Container: {
        if (n.container_style) {
          ContainerLook look = n.container_style(hovered(n) ? Status::Hovered : Status::Idle);
          draw_box(cr, b, look.background, look.border);
          if (look.text_color) c.text = *look.text_color;
        }
        if (n.clip) {
          cairo_save(cr);
          Radius r = n.container_style ? n.container_style(Status::Idle).border.radius : Radius{};
          rounded_rect(cr, b, r);
          cairo_clip(cr);
          children(c, intersect(clip, b));
          cairo_restore(cr);
        } else {
          children(c, clip);
        }
        break;
      }
      case Kind::Button: {
        ButtonStyle st = n.button_style ? n.button_style : c.theme->button;
        if (st) {
          ButtonLook look = st(button_status(n));
          draw_box(cr, b, look.background, look.border);
          c.text = look.text_color;
        }
        children(c, clip);
        break;
      }
      case Kind::Text: draw_text(cr, n, c); break;
      case Kind::RichText: draw_rich(cr, n, c); break;
      case Kind::Image: draw_image(cr, n); break;
      case Kind::TextInput: case Kind::TextEditor: draw_field(cr, n, c); break;
      case Kind::PickList: draw_pick_list(cr, n, c); break;
      case Kind::Slider: draw_slider(cr, n, c); break;
      case Kind::Toggler: draw_toggler(cr, n, c); break;
      case Kind::Scrollable: case Kind::VirtualList: {
        Rect inner = intersect(clip, b);
        cairo_save(cr);
        cairo_rectangle(cr, b.x, b.y, b.w, b.h);
        cairo_clip(cr);
        ScrollStyle st = n.scroll_style ? n.scroll_style : c.theme->scroll;
        ScrollLook look = st ? st(hovered(n) ? Status::Hovered : Status::Idle) : ScrollLook{};
        draw_box(cr, b, look.container.background, look.container.border);
        if (look.container.text_color) c.text = *look.container.text_color;
        children(c, inner);
        draw_scrollbar(cr, n, look);
        cairo_restore(cr);
        break;
      }
    }
  }

  void show_layout(cairo_t* cr, PangoLayout* l, float x, float y, Color color) {
    set_color(cr, color);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, l);
  }

  void draw_text(cairo_t* cr, Node& n, const Ctx& c) {
    const Rect& b = n.bounds;
    float wrap = n.wrap || n.text_align != Align::Start ? b.w : -1;
    TextEntry& e = text_layout(n.text, font_of(n, c), size_of(n, c), n.line_height, wrap, n.text_align);
    float y = b.y + align_offset(n.align_y, b.h - e.h);
    show_layout(cr, e.layout, b.x, y, n.color.value_or(c.text));
  }

  void draw_rich(cairo_t* cr, Node& n, const Ctx& c) {
    const Rect& b = n.bounds;
    TextEntry& e = rich_layout(n, c, b.w);
    std::size_t pos = 0;
    for (const Span& s : n.spans) {
      int start = int(pos), end = int(pos + s.text.size());
      pos += s.text.size();
      std::optional<Color> bg = s.code_box ? s.code_box : s.highlight;
      if (!bg) continue;
      for (Rect r : range_rects(e.layout, start, end)) {
        float pad = s.code_box ? 3 : 1;
        rounded_rect(cr, {b.x + r.x - pad, b.y + r.y + 1, r.w + 2 * pad, r.h - 2}, Radius(s.code_box ? 4 : 3));
        set_color(cr, *bg);
        cairo_fill(cr);
      }
    }
    show_layout(cr, e.layout, b.x, b.y, n.color.value_or(c.text));
  }

  struct Surface {
    cairo_surface_t* surface = nullptr;
    std::shared_ptr<const std::vector<std::uint8_t>> keep;
    std::uint64_t used = 0;
  };
  std::unordered_map<const void*, Surface> images;

  cairo_surface_t* image_surface(const ImageData& d) {
    if (!d.rgba || d.width <= 0 || d.height <= 0 || d.rgba->size() < std::size_t(d.width) * std::size_t(d.height) * 4)
      return nullptr;
    auto it = images.find(d.rgba.get());
    if (it != images.end()) {
      it->second.used = generation;
      return it->second.surface;
    }
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, d.width, d.height);
    cairo_surface_flush(s);
    unsigned char* dst = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    const std::uint8_t* src = d.rgba->data();
    for (int y = 0; y < d.height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(dst + std::ptrdiff_t(y) * stride);
      for (int x = 0; x < d.width; ++x) {
        const std::uint8_t* p = src + (std::size_t(y) * std::size_t(d.width) + std::size_t(x)) * 4;
        std::uint32_t a = p[3];
        std::uint32_t r = p[0] * a / 255, g = p[1] * a / 255, bl = p[2] * a / 255;
        row[x] = (a << 24) | (r << 16) | (g << 8) | bl;
      }
    }
    cairo_surface_mark_dirty(s);
    if (images.size() > 256) {
      for (auto i = images.begin(); i != images.end();) {
        if (i->second.used + 2 < generation) {
          cairo_surface_destroy(i->second.surface);
          i = images.erase(i);
        } else {
          ++i;
        }
      }
    }
    images[d.rgba.get()] = Surface{s, d.rgba, generation};
    return s;
  }

  void draw_image(cairo_t* cr, Node& n) {
    cairo_surface_t* s = image_surface(n.image);
    if (!s) return;
    const Rect& b = n.bounds;
    float iw = float(n.image.width), ih = float(n.image.height);
    float sx = b.w / iw, sy = b.h / ih;
    if (n.fit == Fit::Contain) sx = sy = std::min(sx, sy);
    if (n.fit == Fit::Cover) sx = sy = std::max(sx, sy);
    float dw = iw * sx, dh = ih * sy;
    float x = b.x + (b.w - dw) / 2, y = b.y + (b.h - dh) / 2;
    cairo_save(cr);
    Rect shown = intersect(b, {x, y, dw, dh});
    rounded_rect(cr, shown, Radius(n.radius));
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  // What a field shows: the value (or bullets), with the pre-edit text at the cursor.
  struct Shown {
    std::string text;
    std::size_t cursor = 0, sel_start = 0, sel_end = 0, pre_start = 0, pre_end = 0;
  };

  std::string value_of(const Node& n, const WidgetState& st) const { return st.pending.value_or(n.text); }

  Shown shown(const Node& n, WidgetState& st) {
    std::string v = value_of(n, st);
    st.cursor = snap_to_boundary(v, std::min(st.cursor, v.size()));
    st.anchor = snap_to_boundary(v, std::min(st.anchor, v.size()));
    Shown s;
    auto map = [&](std::size_t i) { return n.password ? count_chars(v, i) * 3 : i; };
    std::string base = n.password ? repeat_bullets(count_chars(v, v.size())) : v;
    std::size_t cur = map(st.cursor);
    s.sel_start = map(std::min(st.cursor, st.anchor));
    s.sel_end = map(std::max(st.cursor, st.anchor));
    s.text = base.substr(0, cur) + st.preedit + base.substr(cur);
    s.pre_start = cur;
    s.pre_end = cur + st.preedit.size();
    s.cursor = cur + std::size_t(std::clamp(st.preedit_cursor, 0, int(st.preedit.size())));
    if (s.sel_start >= cur) {
      s.sel_start += st.preedit.size();
      s.sel_end += st.preedit.size();
    } else if (s.sel_end > cur) {
      s.sel_end += st.preedit.size();
    }
    return s;
  }

  std::string editor_display(const Node& n, WidgetState& st) { return shown(n, st).text; }

  TextEntry& field_layout(const Node& n, const Ctx& c, const Shown& s, float inner_w) {
    PangoAttrList* attrs = nullptr;
    std::string extra = "F";
    if (s.pre_end > s.pre_start) {
      attrs = pango_attr_list_new();
      auto* a = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
      a->start_index = unsigned(s.pre_start);
      a->end_index = unsigned(s.pre_end);
      pango_attr_list_insert(attrs, a);
      extra += std::to_string(s.pre_start) + ',' + std::to_string(s.pre_end);
    }
    float wrap = n.kind == Kind::TextEditor ? std::max(1.0f, inner_w) : -1;
    return text_layout(s.text, font_of(n, c), size_of(n, c), n.line_height, wrap, Align::Start, extra, attrs);
  }

  Rect caret_rect(PangoLayout* l, std::size_t index) {
    PangoRectangle strong;
    pango_layout_get_cursor_pos(l, int(index), &strong, nullptr);
    return {float(strong.x) / PANGO_SCALE, float(strong.y) / PANGO_SCALE, 1, float(strong.height) / PANGO_SCALE};
  }

  void draw_field(cairo_t* cr, Node& n, const Ctx& c) {
    const Rect& b = n.bounds;
    auto& st = state(n.key);
    bool editable = bool(n.on_input);
    InputStyle style = n.input_style ? n.input_style : c.theme->input;
    InputLook look = style(field_status(n, editable));
    draw_box(cr, b, look.background, look.border);
    Rect inner{b.x + n.padding.left, b.y + n.padding.top, b.w - n.padding.horizontal(), b.h - n.padding.vertical()};
    Shown s = shown(n, st);
    bool focused = focused_key == n.key;
    cairo_save(cr);
    cairo_rectangle(cr, inner.x, inner.y, inner.w, inner.h);
    cairo_clip(cr);
    if (s.text.empty()) {
      TextEntry& e = text_layout(n.placeholder, font_of(n, c), size_of(n, c), n.line_height,
                                 n.kind == Kind::TextEditor ? inner.w : -1, Align::Start);
      float y = n.kind == Kind::TextInput ? inner.y + (inner.h - e.h) / 2 : inner.y;
      show_layout(cr, e.layout, inner.x, y, look.placeholder);
      if (focused && caret_drawn_on) {
        set_color(cr, look.value);
        cairo_rectangle(cr, inner.x, y, 1, e.h);
        cairo_fill(cr);
      }
      cairo_restore(cr);
      return;
    }
    TextEntry& e = field_layout(n, c, s, inner.w);
    Rect caret = caret_rect(e.layout, s.cursor);
    if (n.kind == Kind::TextInput) {
      if (caret.x - st.scroll_x > inner.w - 1) st.scroll_x = caret.x - inner.w + 1;
      if (caret.x - st.scroll_x < 0) st.scroll_x = caret.x;
      st.scroll_x = std::clamp(st.scroll_x, 0.0f, std::max(0.0f, e.w - inner.w + 1));
      st.scroll_y = -(inner.h - e.h) / 2;
    } else {
      if (st.follow_caret && caret.bottom() - st.scroll_y > inner.h) st.scroll_y = caret.bottom() - inner.h;
      if (st.follow_caret && caret.y - st.scroll_y < 0) st.scroll_y = caret.y;
      st.scroll_y = std::clamp(st.scroll_y, 0.0f, std::max(0.0f, e.h - inner.h));
      st.scroll_x = 0;
    }
    float ox = inner.x - st.scroll_x, oy = inner.y - st.scroll_y;
    if (focused && s.sel_end > s.sel_start) {
      set_color(cr, look.selection);
      for (Rect r : range_rects(e.layout, int(s.sel_start), int(s.sel_end))) {
        cairo_rectangle(cr, ox + r.x, oy + r.y, r.w, r.h);
        cairo_fill(cr);
      }
    }
    show_layout(cr, e.layout, ox, oy, look.value);
    if (focused) {
      if (caret_drawn_on) {
        set_color(cr, look.value);
        cairo_rectangle(cr, ox + caret.x, oy + caret.y, 1, caret.h);
        cairo_fill(cr);
      }
      if (services.text_input) services.text_input(true, {ox + caret.x, oy + caret.y, 1, caret.h});
    }
    cairo_restore(cr);
  }

  void draw_chevron(cairo_t* cr, float cx, float cy, float size, Color col) {
    cairo_move_to(cr, cx - size / 4, cy - size / 8);
    cairo_line_to(cr, cx, cy + size / 8);
    cairo_line_to(cr, cx + size / 4, cy - size / 8);
    set_color(cr, col);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
  }

  void draw_pick_list(cairo_t* cr, Node& n, const Ctx& c) {
    const Rect& b = n.bounds;
    bool enabled = bool(n.on_select);
    InputStyle style = n.input_style ? n.input_style : c.theme->input;
    Status status = !enabled ? Status::Disabled : open_menu == n.key ? Status::Focused
                    : hovered(n) ? Status::Hovered : Status::Idle;
    InputLook look = style(status);
    draw_box(cr, b, look.background, look.border);
    float size = size_of(n, c);
    bool has = n.selected && *n.selected < n.options.size();
    const std::string& label = has ? n.options[*n.selected] : n.placeholder;
    TextEntry& e = text_layout(label, font_of(n, c), size, n.line_height, -1, Align::Start);
    cairo_save(cr);
    cairo_rectangle(cr, b.x, b.y, b.w - size - 4, b.h);
    cairo_clip(cr);
    show_layout(cr, e.layout, b.x + n.padding.left, b.y + (b.h - e.h) / 2, has ? look.value : look.placeholder);
    cairo_restore(cr);
    draw_chevron(cr, b.right() - n.padding.right - size / 2, b.y + b.h / 2, size, look.icon);
    if (open_menu == n.key) overlays.push_back(&n);
  }

  void draw_menu(cairo_t* cr, Node& n, const Ctx& c) {
    MenuLook m = n.menu_look.value_or(c.theme->menu);
    float size = size_of(n, c);
    float row_h = std::ceil(size * n.line_height) + 12;
    float h = row_h * float(n.options.size()) + 8;
    float y = n.bounds.bottom() + 4;
    if (y + h > height && n.bounds.y - 4 - h >= 0) y = n.bounds.y - 4 - h;
    menu_rect = {n.bounds.x, y, n.bounds.w, h};
    draw_box(cr, menu_rect, m.background, Border{m.border, 1, Radius(m.radius)});
    for (std::size_t i = 0; i < n.options.size(); ++i) {
      Rect r{menu_rect.x + 4, y + 4 + row_h * float(i), menu_rect.w - 8, row_h};
      bool sel = menu_highlight == i;
      if (sel) {
        rounded_rect(cr, r, Radius(std::max(0.0f, m.radius - 3)));
        set_color(cr, m.selected_background);
        cairo_fill(cr);
      }
      TextEntry& e = text_layout(n.options[i], font_of(n, c), size, n.line_height, -1, Align::Start);
      show_layout(cr, e.layout, r.x + n.padding.left - 4, r.y + (r.h - e.h) / 2, sel ? m.selected_text : m.text);
    }
  }

  void draw_slider(cairo_t* cr, Node& n, const Ctx& c) {
    const Rect& b = n.bounds;
    SliderStyle style = n.slider_style ? n.slider_style : c.theme->slider;
    Status status = !n.on_change ? Status::Disabled : drag_key == n.key ? Status::Pressed
                    : hovered(n) ? Status::Hovered : Status::Idle;
    SliderLook look = style(status);
    double span = n.max - n.min;
    float t = span > 0 ? float(std::clamp((n.value - n.min) / span, 0.0, 1.0)) : 0;
    float r = look.handle_radius;
    float x0 = b.x + r, x1 = b.right() - r, cy = b.y + b.h / 2;
    float hx = x0 + (x1 - x0) * t;
    rounded_rect(cr, {x0, cy - look.rail_width / 2, x1 - x0, look.rail_width}, Radius(look.rail_width / 2));
    set_color(cr, look.rail);
    cairo_fill(cr);
    rounded_rect(cr, {x0, cy - look.rail_width / 2, hx - x0, look.rail_width}, Radius(look.rail_width / 2));
    set_color(cr, look.rail_filled);
    cairo_fill(cr);
    cairo_arc(cr, hx, cy, r, 0, 2 * M_PI);
    set_color(cr, look.handle);
    cairo_fill_preserve(cr);
    set_color(cr, look.handle_border);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }

  void draw_toggler(cairo_t* cr, Node& n, const Ctx& c) {
    const Rect& b = n.bounds;
    TogglerStyle style = n.toggler_style ? n.toggler_style : c.theme->toggler;
    TogglerLook look = style(!n.on_toggle ? Status::Disabled : hovered(n) ? Status::Hovered : Status::Idle);
    float ty = b.y + (b.h - 20) / 2;
    float tx = b.x;
    if (!n.label.empty()) {
      TextEntry& e = text_layout(n.label, font_of(n, c), size_of(n, c), n.line_height, -1, Align::Start);
      show_layout(cr, e.layout, b.x, b.y + (b.h - e.h) / 2, n.color.value_or(c.text));
      tx = b.right() - 36;
    }
    rounded_rect(cr, {tx, ty, 36, 20}, Radius(10));
    set_color(cr, n.on ? look.track_on : look.track_off);
    cairo_fill(cr);
    float kx = n.on ? tx + 26 : tx + 10;
    cairo_arc(cr, kx, ty + 10, 7, 0, 2 * M_PI);
    set_color(cr, look.knob);
    cairo_fill(cr);
  }

  static bool horizontal(const Node& n) { return n.kind == Kind::Scrollable && n.direction == Direction::Horizontal; }
  static float bar_width(const Node& n) { return n.kind == Kind::Scrollable ? std::max(0.0f, n.scrollbar_width) : SCROLLBAR; }
  // Along the scrolling axis: where the bounds start and how long they are.
  static float axis_start(const Node& n) { return horizontal(n) ? n.bounds.x : n.bounds.y; }
  static float axis_length(const Node& n) { return horizontal(n) ? n.bounds.w : n.bounds.h; }

  // The rail: along the right edge, or the bottom edge of a horizontal one.
  static Rect rail_rect(const Node& n) {
    const Rect& b = n.bounds;
    float bw = bar_width(n);
    return horizontal(n) ? Rect{b.x, b.bottom() - bw, b.w, bw} : Rect{b.right() - bw, b.y, bw, b.h};
  }

  Rect scroller_rect(const Node& n, const WidgetState& st) const {
    if (st.content_h <= st.viewport_h + 0.5f || st.content_h <= 0 || bar_width(n) <= 0) return {};
    float length = axis_length(n);
    float len = std::max(24.0f, length * st.viewport_h / st.content_h);
    float room = st.content_h - st.viewport_h;
    float at = axis_start(n) + (length - len) * (n.scroll_offset / room);
    Rect r = rail_rect(n);
    return horizontal(n) ? Rect{at, r.y, len, r.h} : Rect{r.x, at, r.w, len};
  }

  void draw_scrollbar(cairo_t* cr, Node& n, const ScrollLook& look) {
    auto& st = state(n.key);
    Rect s = scroller_rect(n, st);
    if (s.h <= 0 || s.w <= 0) return;
    Rect rail = rail_rect(n);
    draw_box(cr, rail, look.rail, look.rail_border);
    Border sb = look.scroller_border;
    sb.radius = Radius(look.scroller_radius);
    draw_box(cr, s, look.scroller, sb);
  }

  void draw_overlays(cairo_t* cr) {
    auto list = overlays;
    overlays.clear();
    for (Node* n : list) {
      Ctx c{base_theme.get(), base_theme->text};
      if (n->kind == Kind::PickList) {
        draw_menu(cr, *n, c);
        continue;
      }
      Node& bubble = n->children[1].node();
      fluid(bubble);
      Size s = lay(bubble, width, height, c, n->key + "/tip");
      const Rect& t = n->bounds;
      float x = std::clamp(t.x + (t.w - s.w) / 2, 0.0f, std::max(0.0f, width - s.w));
      float y = t.y - n->gap - s.h;
      if (y < 0) y = t.bottom() + n->gap;
      y = std::clamp(y, 0.0f, std::max(0.0f, height - s.h));
      place(bubble, x, y);
      draw_node(cr, bubble, c, {0, 0, width, height});
    }
  }

  void draw(cairo_t* cr) {
    if (needs_layout) do_layout();
    caret_drawn_on = caret_on(now());
    overlays.clear();
    cairo_save(cr);
    Ctx c{base_theme.get(), base_theme->text};
    draw_node(cr, root.node(), c, {0, 0, width, height});
    draw_overlays(cr);
    cairo_restore(cr);
    is_dirty = false;
  }

  // ----- input -----

  void set_focus(const std::string& key) {
    if (focused_key == key) return;
    if (!focused_key.empty()) {
      auto it = states.find(focused_key);
      if (it != states.end()) {
        it->second.preedit.clear();
        it->second.selecting = false;
      }
    }
    focused_key = key;
    restart_blink();
    if (services.text_input) services.text_input(!key.empty(), {});
  }

  Node* focused_node() {
    auto it = by_key.find(focused_key);
    return it == by_key.end() ? nullptr : it->second;
  }

  void emit_scroll(Node& n) {
    if (!n.on_scroll) return;
    auto& st = state(n.key);
    Viewport v;
    float offset = top_offset(st, n.anchor_end);
    float room = st.content_h - st.viewport_h;
    float relative = room > 0 ? offset / room : 0;
    if (horizontal(n)) {
      v.content_width = st.content_h;
      v.viewport_width = st.viewport_h;
      v.offset_x = offset;
      v.relative_x = relative;
    } else {
      v.content_height = st.content_h;
      v.viewport_height = st.viewport_h;
      v.offset_y = offset;
      v.relative_y = relative;
    }
    messages.push_back(n.on_scroll(v));
  }

  void scroll_by(Node& n, float dy) {
    auto& st = state(n.key);
    float room = std::max(0.0f, st.content_h - st.viewport_h);
    float before = st.offset;
    st.offset = std::clamp(st.offset + (n.anchor_end ? -dy : dy), 0.0f, room);
    if (st.offset != before) {
      needs_layout = true;
      is_dirty = true;
      do_layout();
      emit_scroll(n);
    }
  }

  std::size_t index_at(Node& n, WidgetState& st, float x, float y) {
    Ctx c = ctx_for(n);
    Rect inner{n.bounds.x + n.padding.left, n.bounds.y + n.padding.top, n.bounds.w - n.padding.horizontal(),
               n.bounds.h - n.padding.vertical()};
    std::string v = value_of(n, st);
    if (v.empty()) return 0;
    WidgetState copy = st;
    copy.preedit.clear();
    Shown s = shown(n, copy);
    TextEntry& e = field_layout(n, c, s, inner.w);
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(e.layout, int((x - inner.x + st.scroll_x) * PANGO_SCALE),
                             int((y - inner.y + st.scroll_y) * PANGO_SCALE), &index, &trailing);
    std::size_t i = std::size_t(index);
    const std::string& shown_text = s.text;
    for (int t = 0; t < trailing && i < shown_text.size(); ++t) i = next_char(shown_text, i);
    if (n.password) return byte_of_char(v, i / 3);
    return std::min(i, v.size());
  }

  void press(float x, float y, int button, int clicks) {
    if (!open_menu.empty()) {
      Node* pl = by_key.contains(open_menu) ? by_key[open_menu] : nullptr;
      std::string was = open_menu;
      open_menu.clear();
      is_dirty = true;
      if (pl && menu_rect.contains(x, y)) {
        auto i = std::size_t(std::max(0.0f, (y - menu_rect.y - 4) / menu_row_height(*pl)));
        if (i < pl->options.size() && pl->on_select) messages.push_back(pl->on_select(i));
        return;
      }
      if (pl && pl->bounds.contains(x, y)) return;  // a second click on the field closes it
    }
    if (button == 3) {
      for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if ((*it)->kind == Kind::MouseArea && (*it)->on_right_press) {
          messages.push_back(*(*it)->on_right_press);
          return;
        }
      return;
    }
    if (button != 1) return;
    bool focused_something = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Node& n = **it;
      switch (n.kind) {
        case Kind::Scrollable: case Kind::VirtualList: {
          auto& st = state(n.key);
          Rect s = scroller_rect(n, st);
          if (s.h > 0 && s.w > 0 && rail_rect(n).contains(x, y)) {
            bool across = horizontal(n);
            float pos = across ? x : y, len = across ? s.w : s.h;
            if (!s.contains(x, y)) {
              // jump so the scroller centres on the pointer
              float room = st.content_h - st.viewport_h;
              float rel = std::clamp((pos - axis_start(n) - len / 2) / (axis_length(n) - len), 0.0f, 1.0f);
              float top = rel * room;
              st.offset = n.anchor_end ? room - top : top;
              do_layout();
              emit_scroll(n);
            }
            drag_key = n.key;
            st.dragging_bar = true;
            st.drag_y = pos;
            st.drag_offset = top_offset(st, n.anchor_end);
            return;
          }
          break;
        }
        case Kind::Button:
          if (n.on_press) {
            pressed_key = n.key;
            is_dirty = true;
            return;
          }
          if (focused_something) return;
          break;
        case Kind::TextInput: case Kind::TextEditor: {
          set_focus(n.key);
          auto& st = state(n.key);
          st.follow_caret = true;
          std::size_t i = index_at(n, st, x, y);
          std::string v = value_of(n, st);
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
            drag_key = n.key;
          }
          is_dirty = true;
          return;
        }
        case Kind::Slider:
          if (n.on_change) {
            drag_key = n.key;
            slide(n, x);
            return;
          }
          break;
        case Kind::Toggler:
          if (n.on_toggle) messages.push_back(n.on_toggle(!n.on));
          return;
        case Kind::PickList:
          if (n.on_select) {
            open_menu = n.key;
            menu_highlight = n.selected && *n.selected < n.options.size() ? n.selected : std::nullopt;
            is_dirty = true;
          }
          return;
        case Kind::RichText:
          if (const Msg* m = link_at(n, x, y)) {
            messages.push_back(*m);
            return;
          }
          break;
        case Kind::MouseArea:
          if (n.on_press) {
            messages.push_back(*n.on_press);
            return;
          }
          break;
        default: break;
      }
    }
    (void)focused_something;
    set_focus({});
  }

  float menu_row_height(Node& pl) {
    Ctx c = ctx_for(pl);
    return std::ceil(size_of(pl, c) * pl.line_height) + 12;
  }

  void hover_menu() {
    auto it = by_key.find(open_menu);
    if (it == by_key.end() || !menu_rect.contains(px, py)) return;
    float y = py - menu_rect.y - 4;
    auto i = std::size_t(std::max(0.0f, y / menu_row_height(*it->second)));
    if (y >= 0 && i < it->second->options.size() && menu_highlight != i) {
      menu_highlight = i;
      is_dirty = true;
    }
  }

  // Keys while a pick list's menu is open: the arrows move the highlight, Enter
  // chooses it, Escape closes without choosing. Other keys go on as usual.
  bool menu_key(const KeyEvent& k) {
    auto it = by_key.find(open_menu);
    Node* pl = it == by_key.end() ? nullptr : it->second;
    std::size_t count = pl ? pl->options.size() : 0;
    switch (k.key) {
      case Key::Escape:
        open_menu.clear();
        is_dirty = true;
        return true;
      case Key::Up: case Key::Down: {
        if (count == 0) return true;
        bool down = k.key == Key::Down;
        std::size_t i = !menu_highlight ? (down ? 0 : count - 1)
                        : down          ? std::min(*menu_highlight + 1, count - 1)
                                        : (*menu_highlight > 0 ? *menu_highlight - 1 : 0);
        menu_highlight = std::min(i, count - 1);
        is_dirty = true;
        return true;
      }
      case Key::Enter:
        if (pl && pl->on_select && menu_highlight && *menu_highlight < count)
          messages.push_back(pl->on_select(*menu_highlight));
        open_menu.clear();
        is_dirty = true;
        return true;
      default: return false;
    }
  }

  void slide(Node& n, float x) {
    SliderLook look = (n.slider_style ? n.slider_style : base_theme->slider)(Status::Pressed);
    float r = look.handle_radius;
    float t = std::clamp((x - n.bounds.x - r) / std::max(1.0f, n.bounds.w - 2 * r), 0.0f, 1.0f);
    double v = n.min + (n.max - n.min) * t;
    if (n.step > 0) v = n.min + std::round((v - n.min) / n.step) * n.step;
    v = std::clamp(v, n.min, n.max);
    if (v != n.value) {
      n.value = v;  // the next view confirms it
      messages.push_back(n.on_change(v));
      is_dirty = true;
    }
  }

  void release(float x, float y, int button) {
    if (button != 1) return;
    if (!pressed_key.empty()) {
      auto it = by_key.find(pressed_key);
      if (it != by_key.end() && it->second->bounds.contains(x, y) && hovered(*it->second) && it->second->on_press)
        messages.push_back(*it->second->on_press);
      pressed_key.clear();
      is_dirty = true;
    }
    if (!drag_key.empty()) {
      auto it = by_key.find(drag_key);
      if (it != by_key.end()) {
        Node& n = *it->second;
        auto& st = state(n.key);
        st.selecting = false;
        st.dragging_bar = false;
        if (n.kind == Kind::Slider && n.on_release) messages.push_back(*n.on_release);
      }
      drag_key.clear();
      is_dirty = true;
    }
  }

  void drag(float x, float y) {
    auto it = by_key.find(drag_key);
    if (it == by_key.end()) return;
    Node& n = *it->second;
    auto& st = state(n.key);
    if (n.kind == Kind::Slider) {
      slide(n, x);
    } else if (st.dragging_bar) {
      Rect s = scroller_rect(n, st);
      bool across = horizontal(n);
      float room = st.content_h - st.viewport_h;
      float track = axis_length(n) - (across ? s.w : s.h);
      if (track > 0 && room > 0) {
        float top = std::clamp(st.drag_offset + ((across ? x : y) - st.drag_y) * room / track, 0.0f, room);
        st.offset = n.anchor_end ? room - top : top;
        do_layout();
        emit_scroll(n);
      }
    } else if (st.selecting) {
      st.cursor = index_at(n, st, x, y);
      is_dirty = true;
    }
  }

  // Horizontal scrollables take a sideways wheel or swipe, or the wheel with
  // Shift held (turning it down moves right); vertical ones keep the plain wheel.
  bool wheel(float dx, float dy, const Modifiers& m) {
    float side = dx != 0 ? dx : m.shift ? -dy : 0;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Node& n = **it;
      if (n.kind == Kind::TextEditor) {
        auto& st = state(n.key);
        float before = st.scroll_y;
        st.scroll_y = std::max(0.0f, st.scroll_y - dy * WHEEL_STEP);  // the draw clamps the far end
        st.follow_caret = false;
        is_dirty = true;
        if (st.scroll_y != before) return true;
        continue;
      }
      if (n.kind != Kind::Scrollable && n.kind != Kind::VirtualList) continue;
      auto& st = state(n.key);
      float step = horizontal(n) ? side * WHEEL_STEP : -dy * WHEEL_STEP;
      if (st.content_h <= st.viewport_h || step == 0) continue;
      scroll_by(n, step);
      return true;
    }
    return false;
  }

  void commit(Node& n, WidgetState& st, std::string value, std::size_t cursor) {
    if (!n.on_input) return;
    st.pending = value;
    st.cursor = st.anchor = cursor;
    messages.push_back(n.on_input(value));
    needs_layout = true;
    is_dirty = true;
  }

  bool key(const KeyEvent& k) {
    Node* np = focused_node();
    if (!np) return false;
    Node& n = *np;
    auto& st = state(n.key);
    st.follow_caret = true;
    std::string v = value_of(n, st);
    st.cursor = snap_to_boundary(v, std::min(st.cursor, v.size()));
    st.anchor = snap_to_boundary(v, std::min(st.anchor, v.size()));
    std::size_t lo = std::min(st.cursor, st.anchor), hi = std::max(st.cursor, st.anchor);
    bool multi = n.kind == Kind::TextEditor;
    const Modifiers& m = k.modifiers;
    auto move = [&](std::size_t to) {
      st.cursor = to;
      if (!m.shift) st.anchor = to;
      is_dirty = true;
      return true;
    };
    auto erase = [&](std::size_t a, std::size_t b) {
      if (a >= b) return true;
      std::string nv = v.substr(0, a) + v.substr(b);
      commit(n, st, std::move(nv), a);
      return true;
    };
    if (!st.preedit.empty()) return true;  // the input method owns the keys meanwhile
    switch (k.key) {
      case Key::Left:
        if (!m.shift && lo != hi) return move(lo);
        return move(m.ctrl ? prev_word(v, st.cursor) : prev_cursor(v, st.cursor));
      case Key::Right:
        if (!m.shift && lo != hi) return move(hi);
        return move(m.ctrl ? next_word(v, st.cursor) : next_cursor(v, st.cursor));
      case Key::Home:
        return move(multi && !m.ctrl ? line_start(v, st.cursor) : 0);
      case Key::End:
        return move(multi && !m.ctrl ? line_end(v, st.cursor) : v.size());
      case Key::Up: case Key::Down:
        if (!multi) return false;
        return move(vertical_move(n, st, k.key == Key::Up ? -1 : 1));
      case Key::Backspace:
        if (lo != hi) return erase(lo, hi);
        if (st.cursor == 0) return true;
        return erase(m.ctrl ? prev_word(v, st.cursor) : prev_char_for_delete(v, st.cursor), st.cursor);
      case Key::Delete:
        if (lo != hi) return erase(lo, hi);
        return erase(st.cursor, m.ctrl ? next_word(v, st.cursor) : next_cursor(v, st.cursor));
      case Key::Enter:
        if (multi) {
          commit(n, st, v.substr(0, lo) + "\n" + v.substr(hi), lo + 1);
          return true;
        }
        if (n.on_submit) messages.push_back(*n.on_submit);
        return bool(n.on_submit);
      case Key::Character:
        if (m.ctrl && !m.alt) {
          const std::string& p = k.physical.empty() ? k.character : k.physical;
          if (p == "a") {
            st.anchor = 0;
            st.cursor = v.size();
            is_dirty = true;
            return true;
          }
          if ((p == "c" || p == "x") && lo != hi && !n.password) {
            if (services.write_clipboard) services.write_clipboard(v.substr(lo, hi - lo));
            if (p == "x") erase(lo, hi);
            return true;
          }
          if (p == "v") {
            auto clip = services.read_clipboard ? services.read_clipboard() : std::nullopt;
            if (clip && n.on_input) {
              std::string t = multi ? *clip : single_line(*clip);
              commit(n, st, v.substr(0, lo) + t + v.substr(hi), lo + t.size());
            }
            return true;
          }
        }
        return !m.ctrl && !m.alt;  // typed text arrives as a text event
      case Key::Space:
        return !m.ctrl && !m.alt;
      default:
        return false;
    }
  }

  std::size_t vertical_move(Node& n, WidgetState& st, int dir) {
    Ctx c = ctx_for(n);
    WidgetState copy = st;
    copy.preedit.clear();
    Shown s = shown(n, copy);
    TextEntry& e = field_layout(n, c, s, n.bounds.w - n.padding.horizontal());
    Rect caret = caret_rect(e.layout, s.cursor);
    float ty = dir < 0 ? caret.y - 1 : caret.bottom() + 1;
    std::string v = value_of(n, st);
    if (ty < 0) return 0;
    if (ty >= e.h) return v.size();
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(e.layout, int(caret.x * PANGO_SCALE), int(ty * PANGO_SCALE), &index, &trailing);
    std::size_t i = std::size_t(index);
    for (int t = 0; t < trailing && i < v.size(); ++t) i = next_char(v, i);
    return std::min(i, v.size());
  }

  bool text_event(const std::string& t) {
    Node* np = focused_node();
    if (!np) return false;
    Node& n = *np;
    auto& st = state(n.key);
    st.preedit.clear();
    st.follow_caret = true;
    if (!n.on_input) return true;
    std::string v = value_of(n, st);
    std::size_t lo = std::min(st.cursor, st.anchor), hi = std::max(st.cursor, st.anchor);
    lo = std::min(lo, v.size());
    hi = std::min(hi, v.size());
    std::string ins = n.kind == Kind::TextEditor ? t : single_line(t);
    commit(n, st, v.substr(0, lo) + ins + v.substr(hi), lo + ins.size());
    return true;
  }

  bool preedit_event(const std::string& t, int cursor) {
    Node* np = focused_node();
    if (!np) return false;
    auto& st = state(np->key);
    st.preedit = t;
    st.preedit_cursor = cursor;
    is_dirty = true;
    return true;
  }

  bool handle(const InputEvent& ev) {
    auto before = caret_snapshot();
    bool used = dispatch(ev);
    if (!focused_key.empty() && caret_snapshot() != before) restart_blink();
    return used;
  }

  bool dispatch(const InputEvent& ev) {
    if (needs_layout) do_layout();
    using T = InputEvent::Type;
    switch (ev.type) {
      case T::PointerMoved:
        px = ev.x;
        py = ev.y;
        pointer_inside = true;
        if (!drag_key.empty()) drag(ev.x, ev.y);
        update_hover();
        if (!open_menu.empty()) hover_menu();
        return !drag_key.empty();
      case T::PointerLeft:
        pointer_inside = false;
        update_hover();
        return false;
      case T::PointerPressed:
        px = ev.x;
        py = ev.y;
        pointer_inside = true;
        update_hover();
        press(ev.x, ev.y, ev.button, ev.clicks);
        return true;
      case T::PointerReleased:
        release(ev.x, ev.y, ev.button);
        update_hover();
        return true;
      case T::Wheel: return wheel(ev.dx, ev.dy, ev.key.modifiers);
      case T::KeyPressed: {
        if (!open_menu.empty() && menu_key(ev.key)) return true;
        return key(ev.key);
      }
      case T::KeyReleased: return focused_node() != nullptr && ev.key.key != Key::Escape && ev.key.key != Key::Tab;
      case T::TextInput: return text_event(ev.text);
      case T::TextEditing: return preedit_event(ev.text, ev.preedit_cursor);
    }
    return false;
  }
};

Engine::Engine(Services services) : impl_(std::make_unique<Impl>()) { impl_->services = std::move(services); }
Engine::~Engine() = default;

void Engine::set_view(Element root) {
  impl_->root = std::move(root);
  for (auto& [k, s] : impl_->states) s.pending.reset();
  impl_->needs_layout = true;
  impl_->is_dirty = true;
}
const Element& Engine::view() const { return impl_->root; }
void Engine::resize(float w, float h) {
  if (w == impl_->width && h == impl_->height) return;
  impl_->width = w;
  impl_->height = h;
  impl_->needs_layout = true;
  impl_->is_dirty = true;
}
void Engine::set_theme(std::shared_ptr<const Theme> theme) {
  impl_->base_theme = std::move(theme);
  impl_->needs_layout = true;
  impl_->is_dirty = true;
}
void Engine::layout() { impl_->do_layout(); }
void Engine::draw(cairo_t* cr) { impl_->draw(cr); }
bool Engine::handle(const InputEvent& ev) { return impl_->handle(ev); }
std::vector<Msg> Engine::take_messages() { return std::exchange(impl_->messages, {}); }
bool Engine::dirty() const {
  auto& im = *impl_;
  return im.is_dirty || im.needs_layout || im.caret_on(im.now()) != im.caret_drawn_on;
}
Cursor Engine::cursor() const { return impl_->current_cursor; }

void Engine::focus(const std::string& id) {
  if (impl_->needs_layout) impl_->do_layout();
  std::string key = "#" + id;
  if (impl_->by_key.contains(key)) impl_->set_focus(key);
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
  std::string key = "#" + id;
  auto it = im.by_key.find(key);
  if (it == im.by_key.end()) return;
  auto& st = im.state(key);
  st.anchor = 0;
  st.cursor = im.value_of(*it->second, st).size();
  im.restart_blink();
}

void Engine::scroll_to(const std::string& id, float relative_y, bool to_end) {
  auto& im = *impl_;
  if (im.needs_layout) im.do_layout();
  std::string key = "#" + id;
  auto it = im.by_key.find(key);
  if (it == im.by_key.end()) return;
  Node& n = *it->second;
  auto& st = im.state(key);
  float room = std::max(0.0f, st.content_h - st.viewport_h);
  float top = to_end ? room : std::clamp(relative_y, 0.0f, 1.0f) * room;
  st.offset = n.anchor_end ? room - top : top;
  im.needs_layout = true;
  im.is_dirty = true;
}

std::optional<std::string> Engine::focused_id() const {
  const std::string& k = impl_->focused_key;
  if (k.size() > 1 && k[0] == '#') return k.substr(1);
  if (!k.empty()) return k;
  return std::nullopt;
}

bool Engine::text_focused() const { return !impl_->focused_key.empty(); }

}  // namespace pilsar::ui

namespace pilsar::ui {

void Engine::set_window_focused(bool focused) {
  if (impl_->window_focused == focused) return;
  impl_->window_focused = focused;
  impl_->restart_blink();  // shown steadily while away, and afresh on return
}

std::optional<std::chrono::steady_clock::time_point> Engine::next_wake() const { return impl_->next_toggle(); }

bool Engine::caret_shown() const { return impl_->caret_on(impl_->now()); }

}  // namespace pilsar::ui
