#pragma once
// How many characters of a text no font in the current fontconfig set can draw.
#include <pango/pangocairo.h>

#include <string>

namespace pilsar::ui::testing {

inline int unknown_glyphs(const char* font, const std::string& text) {
  PangoFontMap* map = pango_cairo_font_map_new();
  PangoContext* ctx = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(ctx);
  PangoFontDescription* d = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, text.c_str(), int(text.size()));
  int n = pango_layout_get_unknown_glyphs_count(layout);
  pango_font_description_free(d);
  g_object_unref(layout);
  g_object_unref(ctx);
  g_object_unref(map);
  return n;
}

}  // namespace pilsar::ui::testing
