#pragma once
// Laid-out texts, kept between frames by content, font and width. Internal to the toolkit.
#include <pango/pango-layout.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/element.hpp"

namespace pilsar::ui {

struct TextEntry {
  PangoLayout* layout = nullptr;
  float w = 0, h = 0;
  std::uint64_t used = 0;
  Rect ink;  // what the glyphs cover, from the layout's origin; may reach past w and h
  std::size_t text_bytes = 0;  // of the laid-out text: what a layout's memory grows with

  // Where the text paints when its layout is shown at (x, y): the ink, a pixel
  // wider for antialiasing.
  Rect painted_at(float x, float y) const { return {x + ink.x - 1, y + ink.y - 1, ink.w + 2, ink.h + 2}; }
};

// Rich text lays out its spans with a word joiner on each side of a run whose
// box has side padding; these are the byte ranges of the spans' own text.
inline constexpr const char* RICH_SPACER = "\u2060";
std::vector<std::pair<int, int>> rich_span_ranges(const Node& n);

class TextCache {
 public:
  TextCache();
  ~TextCache();
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // wrap_width < 0: one line per paragraph. attrs, asked only when the layout is
  // made, gives the list (taken) that marks runs; extra_key tells them apart.
  TextEntry& layout(const std::string& text, const Font& font, float size, float line_height, float wrap_width,
                    Align align, const std::string& extra_key = {},
                    const std::function<PangoAttrList*()>& attrs = {});
  // The spans of a rich text over its base font and size.
  TextEntry& rich(const Node& n, const Font& font, float size, float wrap);

  // Layouts asked for from now on are marked as used in this generation.
  void set_generation(std::uint64_t generation) { generation_ = generation; }
  // Drops entries unused for a while, once there are many or their texts add up to more
  // than KEPT_TEXT_BYTES: a layout holds some 40 bytes a character, and a long line typed
  // a character at a time leaves one layout for every length.
  void trim();
  static constexpr std::size_t KEPT_TEXTS = 512;
  static constexpr std::size_t KEPT_TEXT_BYTES = 128 * 1024;

  std::size_t size() const { return texts_.size(); }
  // The bytes of the cached laid-out texts.
  std::size_t text_bytes() const { return bytes_; }

 private:
  PangoContext* pango_ = nullptr;
  std::unordered_map<std::string, TextEntry> texts_;
  std::size_t bytes_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace pilsar::ui
