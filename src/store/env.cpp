/*
 * Checks text strictly as UTF-8 and reads environment variables only when their value passes that
 * check.
 */
#include "store/env.hpp"

#include <cstdint>
#include <cstdlib>

namespace pilsar::store {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    // n counts the continuation bytes announced by the lead byte: 110xxxxx gives 1, 1110xxxx gives
    // 2 and 11110xxx gives 3. A continuation byte in lead position is refused.
    if (c < 0x80) n = 0, cp = c;
    else if ((c >> 5) == 6) n = 1, cp = c & 0x1f;
    else if ((c >> 4) == 14) n = 2, cp = c & 0x0f;
    else if ((c >> 3) == 30) n = 3, cp = c & 0x07;
    else return false;
    // The n continuation bytes must all lie after i, so the remaining length must exceed n.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    // This refuses overlong forms, such as C0 80 decoding to 0, which is below 0x80. It also
    // refuses values above U+10FFFF and surrogates.
    if (cp < min_for[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string{v};
}

}  // namespace pilsar::store
