#include "log/log.hpp"

#include <cstdio>

namespace pilsar::log {

// Until the program installs its filter: "warn,pilsar_client=info".
bool enabled(std::string_view target, Level level) {
  const bool ours = target.starts_with("pilsar_client");
  return level >= (ours ? Level::info : Level::warn);
}

void write(std::string_view target, Level level, std::string_view message) {
  static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  fmt::print(stdout, "{:>5} {}: {}\n", names[static_cast<int>(level)], target, message);
  std::fflush(stdout);
}

}  // namespace pilsar::log
