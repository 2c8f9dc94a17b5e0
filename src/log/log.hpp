#pragma once
// Levelled logging with targets under "pilsar_client". Records go to standard output,
// one line each. Use the macros-free helpers below; formatting is fmt's.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One filter directive: records of targets starting with `target` pass from
// `level` up; `off` silences them. An empty target matches every target.
struct Directive {
  std::string target;
  std::optional<Level> level;  // none: off
  bool operator==(const Directive&) const = default;
};

// The directives used when the filter variable is unset or holds a bad directive.
inline constexpr std::string_view DEFAULT_FILTER = "warn,pilsar_client=info";

// Parses comma-separated "target=level" or bare-level directives; none when any
// directive is malformed. An empty text gives no directives (nothing passes).
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

// The level the most specific (longest) matching directive gives the target.
std::optional<Level> level_for(const std::vector<Directive>& filter, std::string_view target);

// Installs the process-wide filter and output style from the program's
// environment (PILSAR_LOG, NO_COLOR) and routes spdlog's default logger through
// it. Called once by the program entry.
void install_from_env();

// The same with explicit values (unset = nullopt); for the entry and for tests.
void install(std::optional<std::string_view> filter_var, std::optional<std::string_view> no_color);

// One rendered line without the trailing line feed.
std::string format_line(std::string_view target, Level level, std::string_view message, bool colour);

}  // namespace pilsar::log
