// The built-in fonts work with no fonts installed: fontconfig is pointed at an
// empty configuration before anything asks it for a font.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "glyphs.hpp"
#include "ui/fonts.hpp"
#include "ui/theme.hpp"

namespace pilsar::ui {
namespace {

// The parts of fontconfig's best match for a pattern that the test checks; the caller owns charset
// and must destroy it when it is not null.
struct Match {
  std::string family, file;
  int weight = 0, slant = 0;
  FcCharSet* charset = nullptr;
};

// Resolves a pattern as an application would: parse it, apply the configuration's and the default
// substitutions, then take the best match; any field the match lacks keeps its default.
Match match(const char* pattern) {
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult r;
  FcPattern* m = FcFontMatch(nullptr, p, &r);
  Match out;
  FcChar8* s = nullptr;
  if (m && FcPatternGetString(m, FC_FAMILY, 0, &s) == FcResultMatch) out.family = reinterpret_cast<char*>(s);
  if (m && FcPatternGetString(m, FC_FILE, 0, &s) == FcResultMatch) out.file = reinterpret_cast<char*>(s);
  if (m) FcPatternGetInteger(m, FC_WEIGHT, 0, &out.weight);
  if (m) FcPatternGetInteger(m, FC_SLANT, 0, &out.slant);
  FcCharSet* cs = nullptr;
  // Copied because the match that holds the original is destroyed just below.
  if (m && FcPatternGetCharSet(m, FC_CHARSET, 0, &cs) == FcResultMatch) out.charset = FcCharSetCopy(cs);
  if (m) FcPatternDestroy(m);
  FcPatternDestroy(p);
  return out;
}

TEST(Fonts, EmbeddedFacesAreRegisteredAndFound) {
  ASSERT_EQ(embedded_fonts().size(), 4u);
  for (const auto& f : embedded_fonts()) EXPECT_GT(f.data.size(), 12u) << "built without " << f.name;
  // The second call must report the same four, neither failing nor counting the faces again.
  EXPECT_EQ(register_fonts(), 4);
  EXPECT_EQ(register_fonts(), 4);  // once per process

  struct Case {
    const char* pattern;
    int weight, slant;
  } cases[] = {{"Inter", FC_WEIGHT_REGULAR, FC_SLANT_ROMAN},
               {"Inter:weight=200", FC_WEIGHT_SEMIBOLD, FC_SLANT_ROMAN},
               {"Inter:slant=100", FC_WEIGHT_REGULAR, FC_SLANT_ITALIC}};
  for (const auto& c : cases) {
    Match m = match(c.pattern);
    EXPECT_EQ(m.family, "Inter") << c.pattern;
    // With the empty configuration listing no font files, each match must come from an embedded
    // face, reached through a path under the process's own file-descriptor directory.
    EXPECT_EQ(m.file.rfind("/proc/self/fd/", 0), 0u) << m.file;
    EXPECT_EQ(m.weight, c.weight) << c.pattern;
    EXPECT_EQ(m.slant, c.slant) << c.pattern;
    if (m.charset) FcCharSetDestroy(m.charset);
  }

  Match icons = match("lucide");
  ASSERT_EQ(icons.family, "lucide");
  ASSERT_TRUE(icons.charset);
  // Every icon code point must be in the icon face's character set.
  for (char32_t cp : ALL_ICONS) EXPECT_TRUE(FcCharSetHasChar(icons.charset, cp)) << std::hex << unsigned(cp);
  FcCharSetDestroy(icons.charset);

  // and Pango draws every glyph from it
  std::string all;
  for (char32_t cp : ALL_ICONS) all += icon_utf8(cp);
  // Zero unknown glyphs means Pango drew each icon with some available font.
  EXPECT_EQ(testing::unknown_glyphs("lucide 16px", all), 0);
}

}  // namespace
}  // namespace pilsar::ui

int main(int argc, char** argv) {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR falls back to /tmp; the pid keeps test processes running at once from sharing
  // a file.
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/pilsar-empty-fonts-" + std::to_string(getpid()) + ".conf";
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig></fontconfig>\n";
  // Set before any test asks for a font, so fontconfig's first load reads this empty file and sees
  // only the registered faces.
  setenv("FONTCONFIG_FILE", path.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // The file is removed whatever the tests returned.
  std::remove(path.c_str());
  return rc;
}
