// The toolkit's cache of laid-out texts: what the frames ask for is kept for the next
// ones, and what they stopped asking for goes before it adds up.
#include "ui/text_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pilsar::ui {
namespace {

PangoLayout* lay(TextCache& cache, const std::string& text) {
  return cache.layout(text, Font::regular(), 14, 1.3f, -1, Align::Start).layout;
}

// A long address typed into a field a character at a time: every length is laid out
// once, by one frame each. The lengths no frame shows any more do not stay.
TEST(TextCache, LongTextTypedACharacterAtATimeLeavesNoTrail) {
  TextCache cache;
  std::string typed;
  std::uint64_t frame = 0;
  for (int i = 0; i < 3000; ++i) {
    typed += char('a' + i % 26);
    cache.set_generation(++frame);
    lay(cache, "Add channel");
    lay(cache, typed);
    cache.trim();
  }
  // What the last frames showed, and at most the budget besides.
  EXPECT_LE(cache.text_bytes(), TextCache::KEPT_TEXT_BYTES + 3 * (typed.size() + 64));
  EXPECT_LT(cache.size(), 60u);
}

// Trimming never costs a frame a layout it shows, however long its texts, and texts
// shown a while ago stay while they are few and short.
TEST(TextCache, TextsInUseOrFewAndShortAreKept) {
  struct Case {
    const char* name;
    int texts;
    std::size_t length;
    int frames_apart;  // frames asking only for other texts in between
  };
  const Case cases[] = {
      {"many long texts every frame", 120, 3000, 0},
      {"short texts shown again later", 300, 60, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextCache cache;
    std::uint64_t frame = 0;
    auto text = [&](int i) { return std::to_string(i) + std::string(c.length, 'x'); };
    cache.set_generation(++frame);
    for (int i = 0; i < c.texts; ++i) lay(cache, text(i));
    cache.trim();
    for (int f = 0; f < c.frames_apart; ++f) {
      cache.set_generation(++frame);
      lay(cache, "other");
      cache.trim();
    }
    EXPECT_EQ(cache.size(), std::size_t(c.texts) + (c.frames_apart > 0 ? 1 : 0));
  }
}

}  // namespace
}  // namespace pilsar::ui
