/*
 * Turns plain strings and rich-text nodes into Pango layouts and keeps them in a map keyed by
 * everything that shapes the result: font, size, line height, wrap width, alignment, run marks and
 * the text itself. A hit stamps the entry with the current generation and returns it. A miss
 * builds the layout, measures its logical and ink extents and stores it. Rich text walks its spans
 * twice with one routine, first to build the key and then, only on a miss, to build the attribute
 * list, so the two passes agree; trim later frees layouts not used lately.
 */
#include "ui/text_cache.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "ui/engine.hpp"

namespace pilsar::ui {
namespace {

// One font map for the whole process, built on first use after ensure_fonts runs; as a
// function-local static it is initialised once and never released.
PangoFontMap* font_map() {
  static PangoFontMap* map = [] {
    ensure_fonts();
    return pango_cairo_font_map_new();
  }();
  return map;
}

// The caller frees the returned description; the size is absolute in Pango units, so 14 px becomes
// 14 * PANGO_SCALE.
PangoFontDescription* describe(const Font& f, float size) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, f.family.c_str());
  pango_font_description_set_weight(d, PangoWeight(int(f.weight)));
  pango_font_description_set_style(d, f.slant == Slant::Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(d, double(size) * PANGO_SCALE);
  return d;
}

// Size goes in as rounded hundredths, so 13.5 and 13.504 share a key while 13.51 does not; exact
// fonts add ':e' and never share a layout with the plain face.
std::string font_key(const Font& f, float size) {
  return f.family + ':' + std::to_string(int(f.weight)) + ':' + std::to_string(int(f.slant)) + ':' +
         std::to_string(int(std::lround(size * 100))) + (f.exact ? ":e" : "");
}

// What an exact font leaves out: the contextual alternates. Inter's standard
// ligatures change no character, and its stylistic sets are off already.
PangoAttribute* exact_features() { return pango_attr_font_features_new("calt 0"); }

// rich_span_ranges applies the same test, so both see the same byte layout.
bool has_spacers(const Span& s) { return s.box && s.box->pad_x > 0; }

// The text of a rich node's spans and its cache key; given a list, also the
// attributes that mark the runs (only wanted when the layout is made afresh).
void rich_attrs(const Node& n, float base, std::string& full, std::string& key, PangoAttrList* attrs) {
  // A zero-width joiner shaped as an empty box of the padding's width keeps the
  // room on each side of a boxed run, and keeps it on the run's line.
  auto spacer = [&](float width) {
    auto at = unsigned(full.size());
    full += RICH_SPACER;
    // The width goes into the key in truncated tenths even on the key-only pass, so different
    // paddings give different keys.
    key += 'p' + std::to_string(int(width * 10));
    if (!attrs) return;
    // Ink and logical rectangles are both the padding width by zero height, so the joiner takes
    // horizontal room only.
    PangoRectangle r{0, 0, int(width * PANGO_SCALE), 0};
    PangoAttribute* a = pango_attr_shape_new(&r, &r);
    a->start_index = at;
    a->end_index = unsigned(full.size());
    pango_attr_list_insert(attrs, a);
  };
  for (const Span& s : n.spans) {
    const bool padded = has_spacers(s);
    if (padded) spacer(s.box->pad_x);
    auto start = unsigned(full.size());
    full += s.text;
    auto end = unsigned(full.size());
    if (padded) spacer(s.box->pad_x);
    // make runs only when there is a list to put the attribute in
    auto add = [&](auto make, const std::string& mark) {
      // The mark is appended on both passes, but an attribute is created only when a list was
      // given.
      key += mark;
      if (!attrs) return;
      PangoAttribute* a = make();
      a->start_index = start;
      a->end_index = end;
      pango_attr_list_insert(attrs, a);
    };
    // The span's end offset is part of the key, so the same marks split at different places give
    // different keys even when the joined text is the same.
    key += std::to_string(end);
    if (s.font) {
      const float size = s.size.value_or(base);
      add([&] {
            PangoFontDescription* d = describe(*s.font, size);
            PangoAttribute* a = pango_attr_font_desc_new(d);
            pango_font_description_free(d);
            return a;
          },
          font_key(*s.font, size));
    } else if (s.size) {
      add([&] { return pango_attr_size_new_absolute(int(*s.size * PANGO_SCALE)); },
          's' + std::to_string(int(*s.size * 10)));
    }
    if (s.exact || (s.font && s.font->exact)) add(exact_features, "e");
    if (s.color) {
      add([&] {
            // Channels scale from 0..1 to Pango's 16-bit range, while the key records them at
            // 8-bit precision; alpha is used in neither.
            return pango_attr_foreground_new(guint16(s.color->r * 65535), guint16(s.color->g * 65535),
                                             guint16(s.color->b * 65535));
          },
          'c' + std::to_string(int(s.color->r * 255)) + ',' + std::to_string(int(s.color->g * 255)) + ',' +
              std::to_string(int(s.color->b * 255)));
    }
    if (s.underline) add([] { return pango_attr_underline_new(PANGO_UNDERLINE_SINGLE); }, "u");
    if (s.strikethrough) add([] { return pango_attr_strikethrough_new(TRUE); }, "x");
    // The semicolon closes each span's entry, so marks of neighbouring spans cannot run together.
    key += ';';
  }
}

}  // namespace

// Every layout this cache makes shares this context: grey antialiasing, slight hinting, and
// metrics hinting off so advances are not rounded to whole pixels.
TextCache::TextCache() {
  pango_ = pango_font_map_create_context(font_map());
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(pango_, fo);
  cairo_font_options_destroy(fo);
}

TextCache::~TextCache() {
  for (auto& [k, e] : texts_) g_object_unref(e.layout);
  g_object_unref(pango_);
}

void TextCache::trim() {
  // Nothing is dropped while both the count and the byte total are within bounds.
  if (texts_.size() <= KEPT_TEXTS && bytes_ <= KEPT_TEXT_BYTES) return;
  for (auto it = texts_.begin(); it != texts_.end();) {
    // At generation 10, an entry last used at 8 stays (8 + 2 < 10 is false) and one used at 7
    // goes; if every entry is that recent, the cache stays over its limits.
    if (it->second.used + 2 < generation_) {
      g_object_unref(it->second.layout);
      bytes_ -= it->second.text_bytes;
      it = texts_.erase(it);
    } else {
      ++it;
    }
  }
}

TextEntry& TextCache::layout(const std::string& text, const Font& font, float size, float line_height,
                             float wrap_width, Align align, const std::string& extra_key,
                             const std::function<PangoAttrList*()>& make_attrs) {
  // Parts are fenced by '|': wrap width is kept in quarter pixels or -1, so 200.3 px becomes 801
  // and widths within one quarter pixel share a layout.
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
  auto it = texts_.find(key);
  if (it != texts_.end()) {
    it->second.used = generation_;
    return it->second;
  }
  // make_attrs runs only on a miss; the list it returns is released here once the layout holds it.
  PangoAttrList* attrs = make_attrs ? make_attrs() : nullptr;
  PangoLayout* l = pango_layout_new(pango_);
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
  // Line height is absolute, factor times size: 1.4 at 14 px gives 19.6 px.
  pango_attr_list_insert_before(attrs, pango_attr_line_height_new_absolute(int(line_height * size * PANGO_SCALE)));
  if (font.exact) pango_attr_list_insert_before(attrs, exact_features());
  pango_layout_set_attributes(l, attrs);
  pango_attr_list_unref(attrs);
  if (wrap_width >= 0) {
    pango_layout_set_width(l, int(wrap_width * PANGO_SCALE));
    // Lines break between words, and inside a word only when a single word is wider than the
    // width.
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_alignment(l, align == Align::Center ? PANGO_ALIGN_CENTER
                                : align == Align::End  ? PANGO_ALIGN_RIGHT
                                                       : PANGO_ALIGN_LEFT);
  PangoRectangle ink, logical;
  pango_layout_get_extents(l, &ink, &logical);
  // Width reaches the far edge of the logical box, its x offset included.
  TextEntry e{l, float(logical.x + logical.width) / PANGO_SCALE, float(logical.height) / PANGO_SCALE, generation_,
              Rect{float(ink.x) / PANGO_SCALE, float(ink.y) / PANGO_SCALE, float(ink.width) / PANGO_SCALE,
                   float(ink.height) / PANGO_SCALE}};
  if (wrap_width >= 0 && align != Align::Start) {
    // aligned text reports the wrap width; the natural width is what shrinking needs
    e.w = std::min<float>(wrap_width, float(logical.width) / PANGO_SCALE);
  }
  // An empty string still reports one line's height.
  e.h = std::max(e.h, line_height * size);
  // Bytes are counted from the text as passed, before any repair of broken UTF-8.
  e.text_bytes = text.size();
  bytes_ += e.text_bytes;
  // The reference survives later insertions into the unordered map but not a trim that erases this
  // entry.
  return texts_.emplace(std::move(key), e).first->second;
}

// Walks the spans exactly as rich_attrs builds the text: with a 3-byte joiner, a padded 'ab' then
// a plain 'c' give (3,5) and (8,9).
std::vector<std::pair<int, int>> rich_span_ranges(const Node& n) {
  std::vector<std::pair<int, int>> out;
  out.reserve(n.spans.size());
  int pos = 0;
  const int spacer = int(std::char_traits<char>::length(RICH_SPACER));
  for (const Span& s : n.spans) {
    if (has_spacers(s)) pos += spacer;
    out.emplace_back(pos, pos + int(s.text.size()));
    pos += int(s.text.size());
    if (has_spacers(s)) pos += spacer;
  }
  return out;
}

// The 'R' prefix keeps rich keys apart from plain ones; the lambda repeats the walk into throwaway
// strings only to fill the list.
TextEntry& TextCache::rich(const Node& n, const Font& font, float size, float wrap) {
  std::string full, key = "R";
  rich_attrs(n, size, full, key, nullptr);
  return layout(full, font, size, n.line_height, wrap, n.text_align, key, [&n, size] {
    std::string again, unused;
    PangoAttrList* attrs = pango_attr_list_new();
    rich_attrs(n, size, again, unused, attrs);
    return attrs;
  });
}

}  // namespace pilsar::ui
