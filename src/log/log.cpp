/*
 * Filters and writes log records. A filter text is parsed into directives, and install() publishes
 * them with the output style as an immutable Config through an atomic pointer. Every enabled() and
 * write() call reads whichever Config is current; before any install it reads a plain-text
 * fallback built from the default filter. Records from libraries that log through spdlog enter
 * through ForwardSink, which applies the same filter and output. Each record becomes one formatted
 * line written under a mutex, so lines from different threads do not interleave.
 */
#include "log/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace pilsar::log {
namespace {

// One filter and output style; once published it is never modified or freed.
struct Config {
  std::vector<Directive> filter;
  bool colour = true;
  const Config* previous = nullptr;  // replaced ones stay alive and reachable
};

// Installed once and never freed: records may be written from any thread at any time,
// including while static objects are being destroyed.
std::atomic<const Config*> installed{nullptr};
// Held only around the write and flush of one finished line; formatting happens outside it.
std::mutex output_mutex;

const Config& config() {
  // The acquire load pairs with the release store in install(), so a Config seen here is fully
  // built.
  if (const Config* c = installed.load(std::memory_order_acquire)) return *c;
  // Before the program installs its own: the default filter, plain text (library tests
  // read these lines).
  static const Config fallback{*parse_filter(DEFAULT_FILTER), false};
  return fallback;
}

// Only spaces and tabs are removed, at both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only `a` is lowered, and only its ASCII letters; `b` must already be lower case, as every name
// passed here is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// A level name: its level, or none for "off"; false when the name is unknown.
bool parse_level(std::string_view s, std::optional<Level>& out) {
  // Each name maps to its Level; "off" is handled after the loop.
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}};
  for (const auto& [name, level] : names) {
    if (iequals(s, name)) {
      out = level;
      return true;
    }
  }
  // An unknown name and "off" both leave no level; only the return value tells them apart.
  out.reset();
  return iequals(s, "off");
}

// Targets are non-empty runs of ASCII letters, digits, '_', ':', '-' and '.', so "a::b" and
// "x.y-z" pass but a space or '=' does not.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Checks only the lead-byte length pattern and that each continuation byte has the form 10xxxxxx;
// a stray continuation byte or a lead byte of the form 11111xxx gives n == 4 and fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    // s.size() - i <= n means fewer than n bytes follow the lead byte; for example, a two-byte
    // lead (n = 1) as the last byte fails.
    if (n == 4 || s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

// An unset variable gives none; a set but empty one gives an empty view.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view{v};
}

// The names are padded to five characters so the text after them lines up; both arrays are indexed
// by the Level's value.
constexpr const char* LEVEL_NAMES[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr const char* LEVEL_COLOURS[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};

// spdlog's critical level, and any other level not listed, is reported as error.
Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;
  }
}

// Carries records of libraries that log through spdlog into our filter and output.
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Records from the default logger made by install(), whose name is empty, are filed under the
  // target "spdlog".
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::off) return;
    const std::string_view target =
        msg.logger_name.size() ? std::string_view{msg.logger_name.data(), msg.logger_name.size()} : "spdlog";
    const Level level = from_spdlog(msg.level);
    if (enabled(target, level)) write(target, level, std::string_view{msg.payload.data(), msg.payload.size()});
  }
  // Nothing to flush, because write() flushes standard output after every line.
  void flush_() override {}
};

// Level values 0 to 4 line up with spdlog's trace to err, so the cast keeps the level; no level
// becomes off.
spdlog::level::level_enum to_spdlog(std::optional<Level> max) {
  if (!max) return spdlog::level::off;
  return static_cast<spdlog::level::level_enum>(static_cast<int>(*max));
}

}  // namespace

// For example, " warn , pilsar_client=info" gives {"", warn} and {"pilsar_client", info}. Empty
// pieces between commas are skipped, and one bad level or target makes the whole text fail.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    // After the last piece the remaining text becomes empty, which ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::optional<Level> level;
    if (eq == std::string_view::npos) {
      if (!parse_level(piece, level)) return std::nullopt;
      out.push_back({"", level});
      continue;
    }
    const std::string_view target = trim(piece.substr(0, eq));
    if (!parse_level(trim(piece.substr(eq + 1)), level) || !valid_target(target)) return std::nullopt;
    out.push_back({std::string{target}, level});
  }
  return out;
}

// Matching is a plain byte-prefix test. With "pilsar=warn,pilsar_client=debug", the target
// "pilsar_client::app" takes debug from the longer match.
std::optional<Level> level_for(const std::vector<Directive>& filter, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : filter) {
    // Later directives for the same target replace earlier ones.
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  if (!best) return std::nullopt;
  return best->level;
}

bool enabled(std::string_view target, Level level) {
  const auto allowed = level_for(config().filter, target);
  // No matching directive, or a matching one set to off, means nothing passes; otherwise the level
  // must be at least the directive's.
  return allowed && level >= *allowed;
}

std::string format_line(std::string_view target, Level level, std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // Only the sub-second part, always below 1000000, is printed after the seconds.
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // The stamp is in UTC, hence the trailing Z.
  gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
  const int l = static_cast<int>(level);
  if (!colour) return fmt::format("{} {} {}: {}", stamp, LEVEL_NAMES[l], target, message);
  // The stamp and target are dimmed and the level name is coloured, each reset afterwards.
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, LEVEL_COLOURS[l], LEVEL_NAMES[l],
                     target, message);
}

void write(std::string_view target, Level level, std::string_view message) {
  // Formatting, including the clock read, happens before the lock is taken.
  std::string line = format_line(target, level, message, config().colour);
  line.push_back('\n');
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void install(std::optional<std::string_view> filter_var, std::optional<std::string_view> no_color) {
  auto* c = new Config;
  std::optional<std::vector<Directive>> parsed;
  // A variable that is not valid UTF-8, or that fails to parse, falls back to DEFAULT_FILTER, as
  // an unset one does.
  if (filter_var && valid_utf8(*filter_var)) parsed = parse_filter(*filter_var);
  c->filter = parsed ? std::move(*parsed) : *parse_filter(DEFAULT_FILTER);
  // Colour is off only when NO_COLOR is set, non-empty and valid UTF-8.
  c->colour = !(no_color && !no_color->empty() && valid_utf8(*no_color));
  // A replaced configuration is kept: a concurrent writer may still read it.
  c->previous = installed.load(std::memory_order_acquire);
  installed.store(c, std::memory_order_release);

  std::optional<Level> max;
  for (const auto& d : c->filter)
    if (d.level && (!max || *d.level < *max)) max = d.level;
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  // spdlog then drops records below max before they reach ForwardSink, which still applies the
  // per-target filter.
  logger->set_level(to_spdlog(max));
  spdlog::set_default_logger(std::move(logger));
}

void install_from_env() { install(env("PILSAR_LOG"), env("NO_COLOR")); }

}  // namespace pilsar::log
