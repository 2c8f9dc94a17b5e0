#pragma once
// Levelled logging with targets under "pilsar_client". Records go to standard output,
// one line each. Use the macros-free helpers below; formatting is fmt's.
#include <fmt/format.h>

#include <string_view>

namespace pilsar::log {

enum class Level : unsigned char { trace, debug, info, warn, error };

// Whether a record of this level for this target passes the installed filter.
bool enabled(std::string_view target, Level level);

// Writes one record; callers normally go through the helpers below.
void write(std::string_view target, Level level, std::string_view message);

template <class... A>
void emit(std::string_view target, Level level, fmt::format_string<A...> f, A&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::trace, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::debug, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::info, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::warn, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::error, f, std::forward<A>(a)...); }

}  // namespace pilsar::log
