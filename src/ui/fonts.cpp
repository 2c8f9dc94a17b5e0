/*
 * Registers the fonts compiled into the program with fontconfig, once per process.
 * embedded_fonts() holds them in a static array, and register_fonts() runs do_register() under
 * std::call_once. do_register() copies each font's bytes into an anonymous memory file and adds
 * that file's /proc/self/fd path as an application font. The count it returns is cached for later
 * calls, and ensure_fonts() is the entry point the engine uses to trigger the registration.
 */
#include "ui/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>

#include "log/log.hpp"
#include "ui/engine.hpp"

namespace pilsar::ui {
namespace assets {
std::span<const unsigned char> inter_regular();
std::span<const unsigned char> inter_semibold();
std::span<const unsigned char> inter_italic();
std::span<const unsigned char> icons();
}  // namespace assets

namespace {

constexpr const char* TARGET = "pilsar_client::ui";

// A file fontconfig and FreeType can open by name that lives only in memory.
std::string memory_file(const EmbeddedFont& f) {
  // MFD_CLOEXEC keeps the descriptor out of child processes; the name only labels the memory file.
  int fd = memfd_create(std::string(f.name).c_str(), MFD_CLOEXEC);
  if (fd < 0) return {};
  std::size_t done = 0;
  // write() may write fewer bytes than asked, so the loop resumes at done until every byte is in.
  // A zero or negative return closes the descriptor and yields an empty path, which do_register
  // treats as a failure.
  while (done < f.data.size()) {
    ssize_t n = write(fd, f.data.data() + done, f.data.size() - done);
    if (n <= 0) {
      close(fd);
      return {};
    }
    done += std::size_t(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);  // kept open for the life of the process
}

int do_register() {
  FcConfig* config = FcConfigGetCurrent();
  // With no current configuration, FcInit loads the default one, and the second lookup fetches it.
  if (!config) FcInit();
  config = FcConfigGetCurrent();
  int count = 0;
  for (const EmbeddedFont& f : embedded_fonts()) {
    // Data under 12 bytes counts as a font left out of the build: it is warned about, skipped and
    // not counted.
    if (f.data.size() < 12) {
      log::warn(TARGET, "font {} is not built in; its glyphs will be missing", f.name);
      continue;
    }
    std::string path = memory_file(f);
    if (path.empty() || !FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      log::warn(TARGET, "could not register font {}", f.name);
      continue;
    }
    ++count;
  }
  return count;
}

}  // namespace

std::span<const EmbeddedFont> embedded_fonts() {
  static const std::array<EmbeddedFont, 4> fonts{{
      {"Inter-Regular.otf", assets::inter_regular()},
      {"Inter-SemiBold.otf", assets::inter_semibold()},
      {"Inter-Italic.otf", assets::inter_italic()},
      {"lucide.ttf", assets::icons()},
  }};
  return fonts;
}

int register_fonts() {
  static std::once_flag once;
  static int count = 0;
  // Concurrent first callers wait for the single registration; every later call returns the stored
  // count.
  std::call_once(once, [] { count = do_register(); });
  return count;
}

void ensure_fonts() { register_fonts(); }

}  // namespace pilsar::ui
