#pragma once
// The process-wide interface language and two-language texts.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace pilsar {

// 0 English, 1 Spanish. Written at start-up and when the user picks a language.
inline std::atomic<std::uint8_t> UI_LANGUAGE{0};

inline bool spanish() { return UI_LANGUAGE.load(std::memory_order_relaxed) == 1; }

// A text in both languages; chosen when it is made.
struct Text {
  const char* en;
  const char* es;
  const char* get() const { return spanish() ? es : en; }
};

inline std::string tr(const char* en, const char* es) { return spanish() ? es : en; }

// Fills the positional "{}" places of the chosen template.
template <class... A>
std::string trf(const char* en, const char* es, A&&... args) {
  return fmt::format(fmt::runtime(spanish() ? es : en), std::forward<A>(args)...);
}

}  // namespace pilsar
