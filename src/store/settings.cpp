/*
 * Reads and writes the user settings record as TOML text. load_settings reads settings.toml with a
 * size cap, checks that it is UTF-8 and hands it to parse_settings, which parses it with toml++
 * and converts the tables into a Settings through per-record readers. Those readers throw
 * ConvError at the first bad value in file order, and located turns the error into a message that
 * points at the line. settings_to_toml writes the record back in a fixed layout using its own
 * string, key and float forms. A file that exists but cannot be read or understood is remembered
 * in a mutex-guarded set, and save_settings renames it to settings.toml.bad before it writes
 * anything.
 */
#include "store/settings.hpp"

#include "store/log_target.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "log/log.hpp"
#include "store/env.hpp"
#include "store/files.hpp"

namespace pilsar::store {
namespace {

// 16 << 20 is 16,777,216 bytes; a larger file is treated as unreadable rather than parsed.
constexpr std::size_t MAX_SETTINGS_BYTES = 16u << 20;

// In each name table the index is the enum's value, so the order must match the declaration order
// in settings.hpp. to_name indexes these tables directly and from_name casts the matching index,
// so DIRECT_NAMES[2], "everyone", pairs with DirectPolicy::Everyone.
constexpr std::string_view THEME_NAMES[] = {"dark", "light"};
constexpr std::string_view VOICE_MODE_NAMES[] = {"voice_activity", "push_to_talk"};
constexpr std::string_view DIRECT_NAMES[] = {"never", "friends", "everyone"};
constexpr std::string_view NOTIFY_NAMES[] = {"mentions", "all", "off"};
constexpr std::string_view LANGUAGE_NAMES[] = {"en", "es"};
constexpr std::string_view SOUND_NAMES[] = {"voice", "people", "mic", "ptt", "messages", "screens", "connection", "alerts"};

// Searches the names in order and casts the index of the first match. On a miss the message lists
// the choices: with two names, "grey" gives "unknown variant `grey`, expected `dark` or `light`";
// with three it reads "expected one of `never`, `friends`, `everyone`".
template <class E, std::size_t N>
NameResult<E> from_name(std::string_view s, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return {static_cast<E>(i), {}};
  std::string expected;
  if (N == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return {std::nullopt, fmt::format("unknown variant `{}`, expected {}", s, expected)};
}

// A conversion failure with the place of the offending value.
struct ConvError {
  std::string message;
  toml::source_region where;
};

[[noreturn]] void fail(const toml::node& n, std::string message) { throw ConvError{std::move(message), n.source()}; }

// Names the found value for "invalid type" messages. Every node type not listed here (date, time,
// date-time) is reported as "date-time".
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return fmt::format("string \"{}\"", n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "date-time";
  }
}

[[noreturn]] void wrong_type(const toml::node& n, std::string_view expected) {
  fail(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

bool read_bool(const toml::node& n) {
  if (auto* b = n.as_boolean()) return b->get();
  wrong_type(n, "a boolean");
}

std::string read_string(const toml::node& n) {
  if (auto* s = n.as_string()) return s->get();
  wrong_type(n, "a string");
}

// Accepts TOML integers as well as floats. For example, 3.4028235e38 is just above FLT_MAX but
// below the halfway point, so it gives FLT_MAX, while 3.5e38 gives infinity. NaN and the
// infinities pass straight through the final cast.
float read_f32(const toml::node& n) {
  double d;
  if (auto* f = n.as_floating_point()) d = f->get();
  else if (auto* i = n.as_integer()) d = static_cast<double>(i->get());
  else wrong_type(n, "f32");
  // Round to the nearest f32: only values at least half a step beyond the largest
  // finite one become infinite.
  constexpr double overflow = 0x1.ffffffp+127;
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX))
    return std::fabs(d) >= overflow ? std::copysign(INFINITY, d) : std::copysign(FLT_MAX, d);
  return static_cast<float>(d);
}

// TOML integers arrive as int64, so negative values are rejected here and even a u64 field can
// only hold values up to INT64_MAX. For example, port = 70000 fails with "invalid value: integer
// `70000`, expected u16".
std::uint64_t read_uint(const toml::node& n, std::uint64_t max, std::string_view expected) {
  auto* i = n.as_integer();
  if (!i) wrong_type(n, expected);
  const std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) fail(n, fmt::format("invalid value: integer `{}`, expected {}", v, expected));
  return static_cast<std::uint64_t>(v);
}

// Only string nodes are accepted here, even though the message for other node types mentions
// tables.
template <class E, std::size_t N>
E read_enum(const toml::node& n, const std::string_view (&names)[N]) {
  auto* s = n.as_string();
  if (!s) fail(n, "wanted string or table");
  auto r = from_name<E>(s->get(), names);
  if (!r.value) fail(n, r.error);
  return *r.value;
}

const toml::array& read_array(const toml::node& n) {
  if (auto* a = n.as_array()) return *a;
  wrong_type(n, "a sequence");
}

// The first element that is not a string stops the conversion with an error.
std::vector<std::string> read_strings(const toml::node& n) {
  std::vector<std::string> out;
  for (const auto& e : read_array(n)) out.push_back(read_string(e));
  return out;
}

[[noreturn]] void bad_length(const toml::node& n, std::size_t got, std::string_view record, std::size_t fields) {
  fail(n, fmt::format("invalid length {}, expected struct {} with {} elements", got, record, fields));
}

// A table's members in the order they stand in the file, so that the first bad value
// of the text is the one reported.
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& t) {
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  for (const auto& [k, n] : t) out.emplace_back(k.str(), &n);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& x = a.second->source().begin;
    const auto& y = b.second->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return out;
}

// A record written as a table (by key) or as an array (by position, at least
// `required` values); keys it does not know are skipped by `field`.
template <std::size_t N, class F>
void read_record(const toml::node& n, const std::string_view (&order)[N], std::string_view record,
                 std::size_t required, F field) {
  if (auto* t = n.as_table()) {
    for (const auto& [k, e] : in_file_order(*t)) field(k, *e);
  } else if (auto* a = n.as_array()) {
    if (a->size() < required || a->size() > N) bad_length(n, a->size(), record, N);
    for (std::size_t i = 0; i < a->size(); ++i) field(order[i], (*a)[i]);
  } else {
    wrong_type(n, fmt::format("struct {}", record));
  }
}

// Starts from the defaults, so any key the file leaves out keeps its default value. user_volumes
// entries are added one at a time, in file order.
VoiceSettings read_voice(const toml::node& n) {
  VoiceSettings v;
  auto field = [&](std::string_view key, const toml::node& e) {
    if (key == "mode") v.mode = read_enum<VoiceMode>(e, VOICE_MODE_NAMES);
    else if (key == "threshold_db") v.threshold_db = read_f32(e);
    else if (key == "noise_suppression") v.noise_suppression = read_bool(e);
    else if (key == "input_device") v.input_device = read_string(e);
    else if (key == "output_device") v.output_device = read_string(e);
    else if (key == "output_volume") v.output_volume = read_f32(e);
    else if (key == "ptt_key") v.ptt_key = read_string(e);
    else if (key == "user_volumes") {
      auto* t = e.as_table();
      if (!t) wrong_type(e, "a map");
      for (const auto& [k, g] : in_file_order(*t)) v.user_volumes[std::string{k}] = read_f32(*g);
    }
  };
  static constexpr std::string_view order[] = {"mode", "threshold_db", "noise_suppression", "input_device",
                                               "output_device", "output_volume", "ptt_key", "user_volumes"};
  read_record(n, order, "VoiceSettings", 0, field);
  return v;
}

// `off` is cleared first because its default holds Ptt, so a list in the file replaces the default
// instead of adding to it. For example, off = [] leaves every kind switched on.
SoundSettings read_sounds(const toml::node& n) {
  SoundSettings s;
  auto field = [&](std::string_view key, const toml::node& e) {
    if (key == "enabled") s.enabled = read_bool(e);
    else if (key == "volume") s.volume = read_f32(e);
    else if (key == "off") {
      s.off.clear();
      for (const auto& k : read_array(e)) s.off.push_back(read_enum<SoundKind>(k, SOUND_NAMES));
    }
  };
  static constexpr std::string_view order[] = {"enabled", "volume", "off"};
  read_record(n, order, "SoundSettings", 0, field);
  return s;
}

// seen tracks the four fields without defaults: id, name, host and port. fingerprint and direct
// may be left out. order[i] supplies the name for the "missing field" message.
SavedServer read_server(const toml::node& n) {
  SavedServer s;
  bool seen[4] = {};
  auto field = [&](std::string_view key, const toml::node& e) {
    if (key == "id") s.id = read_uint(e, UINT64_MAX, "u64"), seen[0] = true;
    else if (key == "name") s.name = read_string(e), seen[1] = true;
    else if (key == "host") s.host = read_string(e), seen[2] = true;
    else if (key == "port") s.port = static_cast<std::uint16_t>(read_uint(e, 65535, "u16")), seen[3] = true;
    else if (key == "fingerprint") s.fingerprint = read_string(e);
    else if (key == "direct") s.direct = read_enum<DirectPolicy>(e, DIRECT_NAMES);
  };
  static constexpr std::string_view order[] = {"id", "name", "host", "port", "fingerprint", "direct"};
  read_record(n, order, "SavedServer", 5, field);
  for (std::size_t i = 0; i < 4; ++i)
    if (!seen[i]) fail(n, fmt::format("missing field `{}`", order[i]));
  return s;
}

// Unknown top-level keys are ignored. Servers are appended in array order, so duplicate ids are
// kept as they stand.
Settings convert(const toml::table& root) {
  Settings s;
  for (const auto& [k, node] : in_file_order(root)) {
    const toml::node& n = *node;
    if (k == "theme") s.theme = read_enum<Theme>(n, THEME_NAMES);
    else if (k == "last_server") s.last_server = read_uint(n, UINT64_MAX, "u64");
    else if (k == "servers") {
      for (const auto& e : read_array(n)) s.servers.push_back(read_server(e));
    } else if (k == "voice") s.voice = read_voice(n);
    else if (k == "sounds") s.sounds = read_sounds(n);
    else if (k == "language") s.language = read_enum<Language>(n, LANGUAGE_NAMES);
    else if (k == "dismissed_notices") s.dismissed_notices = read_strings(n);
    else if (k == "manual_updates") s.manual_updates = read_bool(n);
    else if (k == "notifications") s.notifications = read_enum<NotificationLevel>(n, NOTIFY_NAMES);
    else if (k == "hide_link_previews") s.hide_link_previews = read_bool(n);
    else if (k == "hide_typing") s.hide_typing = read_bool(n);
  }
  return s;
}

// "TOML parse error at line L, column C", the offending line with a marker, then the message.
std::string located(std::string_view text, const toml::source_region& where, std::string_view message) {
  const auto line_no = static_cast<std::size_t>(where.begin.line);
  const auto col = static_cast<std::size_t>(where.begin.column);
  if (line_no == 0 || col == 0) return std::string{message};
  std::size_t start = 0;
  for (std::size_t l = 1; l < line_no && start != std::string_view::npos; ++l) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  std::string_view line;
  if (start != std::string_view::npos && start <= text.size()) {
    line = text.substr(start);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (line.size() > 200) line = line.substr(0, 200);
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column)
    width = static_cast<std::size_t>(where.end.column - where.begin.column);
  const std::string gutter(fmt::formatted_size("{}", line_no), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", line_no, col, gutter,
                     line_no, line, gutter, std::string(col - 1, ' '), std::string(width, '^'), message);
}

// Settings files that could not be opened or understood at start-up, kept aside
// instead of being silently overwritten.
std::mutex unreadable_mutex;
// Keys are directory paths as the callers give them, and path comparison is lexical, so two
// spellings of the same directory count as separate entries.
std::set<std::filesystem::path> unreadable_dirs;

void remember_unreadable(const std::filesystem::path& dir) {
  std::lock_guard lock(unreadable_mutex);
  unreadable_dirs.insert(dir);
}

// Renames an unreadable settings.toml to settings.toml.bad; the error number when it
// is still in place, 0 otherwise.
int keep_unreadable(const std::filesystem::path& dir) {
  {
    std::lock_guard lock(unreadable_mutex);
    if (!unreadable_dirs.contains(dir)) return 0;
  }
  const std::filesystem::path file = dir / "settings.toml";
  const std::filesystem::path bad = dir / "settings.toml.bad";
  int err = 0;
  // rename replaces an existing settings.toml.bad, so only the latest unreadable file is kept.
  if (::rename(file.c_str(), bad.c_str()) == 0) log::warn(LOG_TARGET, "kept the unreadable settings file as {}", bad.string());
  else if (errno != ENOENT) err = errno;  // gone meanwhile: nothing left to keep
  if (err) {
    log::error(LOG_TARGET, "keeping the unreadable settings file {} as {} failed: {}", file.string(), bad.string(),
               os_error_text(err));
    return err;
  }
  // The lock is retaken only here, after the rename worked or found the file gone. A failed rename
  // leaves the directory in the set so that the next save tries again.
  std::lock_guard lock(unreadable_mutex);
  unreadable_dirs.erase(dir);
  return 0;
}

// Items arrive already in TOML form. No items gives "key = []", one item stays on the same line,
// and more items go one per line with a trailing comma.
void append_array(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += key;
  if (items.empty()) out += " = []\n";
  else if (items.size() == 1) out += fmt::format(" = [{}]\n", items[0]);
  else {
    out += " = [\n";
    for (const auto& i : items) out += fmt::format("    {},\n", i);
    out += "]\n";
  }
}

// Covers the C0 controls and DEL. Bytes 0x80 and above pass, so UTF-8 text is written as it is.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

// Erasing and then appending moves an existing key to the end. With 50 keys already stored, a new
// one makes 51, and the oldest is dropped from the front.
void dismiss_notice(Settings& settings, std::string_view key) {
  auto& keys = settings.dismissed_notices;
  std::erase(keys, key);
  keys.emplace_back(key);
  constexpr std::size_t MAX_DISMISSED = 50;
  if (keys.size() > MAX_DISMISSED) keys.erase(keys.begin(), keys.end() - MAX_DISMISSED);
}

// For example, 1.005 removes the entry, while 1.02 differs from 1 by 0.02 and is stored.
void set_user_volume(VoiceSettings& voice, std::string_view user, float gain) {
  if (std::fabs(gain - 1.0f) < 0.01f) voice.user_volumes.erase(std::string{user});
  else voice.user_volumes[std::string{user}] = gain;
}

void set_sound_off(SoundSettings& sounds, SoundKind kind, bool off) {
  std::erase(sounds.off, kind);
  if (off) sounds.off.push_back(kind);
}

// Each to_name indexes the matching name table by the enum's underlying value.
std::string_view to_name(Theme v) { return THEME_NAMES[static_cast<int>(v)]; }
std::string_view to_name(VoiceMode v) { return VOICE_MODE_NAMES[static_cast<int>(v)]; }
std::string_view to_name(DirectPolicy v) { return DIRECT_NAMES[static_cast<int>(v)]; }
std::string_view to_name(NotificationLevel v) { return NOTIFY_NAMES[static_cast<int>(v)]; }
std::string_view to_name(Language v) { return LANGUAGE_NAMES[static_cast<int>(v)]; }
std::string_view to_name(SoundKind v) { return SOUND_NAMES[static_cast<int>(v)]; }

NameResult<Theme> theme_from_name(std::string_view s) { return from_name<Theme>(s, THEME_NAMES); }
NameResult<VoiceMode> voice_mode_from_name(std::string_view s) { return from_name<VoiceMode>(s, VOICE_MODE_NAMES); }
NameResult<DirectPolicy> direct_policy_from_name(std::string_view s) { return from_name<DirectPolicy>(s, DIRECT_NAMES); }
NameResult<NotificationLevel> notification_level_from_name(std::string_view s) {
  return from_name<NotificationLevel>(s, NOTIFY_NAMES);
}
NameResult<Language> language_from_name(std::string_view s) { return from_name<Language>(s, LANGUAGE_NAMES); }
NameResult<SoundKind> sound_kind_from_name(std::string_view s) { return from_name<SoundKind>(s, SOUND_NAMES); }

std::string toml_float(float v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The fewest significant digits that read back as the same f32, written out in
  // plain decimal notation.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // Skips a leading '+' of the exponent, which from_chars does not accept; a '-' is read by
  // from_chars itself.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

void append_toml_string(std::string& out, std::string_view s) {
  bool plain = true, literal_ok = true;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || is_control(c)) plain = false;
    if (c == '\'' || is_control(c)) literal_ok = false;
  }
  if (plain || literal_ok) {
    const char quote = plain ? '"' : '\'';
    out += quote;
    out += s;
    out += quote;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) fmt::format_to(std::back_inserter(out), "\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string toml_string(std::string_view s) {
  std::string out;
  append_toml_string(out, s);
  return out;
}

// A key made only of A-Z, a-z, 0-9, '-' and '_' is written bare. Any other key, including the
// empty one, is written as a quoted string, so "" stays a valid key.
void append_toml_key(std::string& out, std::string_view s) {
  const bool bare = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (bare) out += s;
  else append_toml_string(out, s);
}

std::string toml_key(std::string_view s) {
  std::string out;
  append_toml_key(out, s);
  return out;
}

// All top-level keys come before the first table header, because in TOML any key after [[servers]]
// would belong to that table. "servers = []" is written only when the list is empty; otherwise
// each server gets its own [[servers]] table. Enum names are quoted without escaping because none
// of them holds a quote. [voice.user_volumes] is always written, and its lines follow the
// unordered_map's iteration order, not a sorted one.
std::string settings_to_toml(const Settings& s) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) { out += fmt::format("{} = {}\n", key, value); };
  auto q = [](std::string_view v) { return fmt::format("\"{}\"", v); };
  auto b = [](bool v) { return v ? "true" : "false"; };

  line("theme", q(to_name(s.theme)));
  if (s.last_server) line("last_server", fmt::format("{}", *s.last_server));
  if (s.servers.empty()) line("servers", "[]");
  if (s.language) line("language", q(to_name(*s.language)));
  std::vector<std::string> notices;
  for (const auto& n : s.dismissed_notices) notices.push_back(toml_string(n));
  append_array(out, "dismissed_notices", notices);
  line("manual_updates", b(s.manual_updates));
  line("notifications", q(to_name(s.notifications)));
  line("hide_link_previews", b(s.hide_link_previews));
  line("hide_typing", b(s.hide_typing));

  for (const auto& sv : s.servers) {
    out += "\n[[servers]]\n";
    line("id", fmt::format("{}", sv.id));
    line("name", toml_string(sv.name));
    line("host", toml_string(sv.host));
    line("port", fmt::format("{}", sv.port));
    if (sv.fingerprint) line("fingerprint", toml_string(*sv.fingerprint));
    line("direct", q(to_name(sv.direct)));
  }

  const auto& v = s.voice;
  out += "\n[voice]\n";
  line("mode", q(to_name(v.mode)));
  line("threshold_db", toml_float(v.threshold_db));
  line("noise_suppression", b(v.noise_suppression));
  if (v.input_device) line("input_device", toml_string(*v.input_device));
  if (v.output_device) line("output_device", toml_string(*v.output_device));
  line("output_volume", toml_float(v.output_volume));
  line("ptt_key", toml_string(v.ptt_key));
  out += "\n[voice.user_volumes]\n";
  for (const auto& [user, gain] : v.user_volumes) line(toml_key(user), toml_float(gain));

  out += "\n[sounds]\n";
  line("enabled", b(s.sounds.enabled));
  line("volume", toml_float(s.sounds.volume));
  std::vector<std::string> off;
  for (auto k : s.sounds.off) off.push_back(q(to_name(k)));
  append_array(out, "off", off);
  return out;
}

// Both syntax errors and conversion errors come back as a message that points at the offending
// line, with no settings.
ParsedSettings parse_settings(std::string_view text) {
  try {
    const toml::table root = toml::parse(text);
    return {convert(root), {}};
  } catch (const toml::parse_error& e) {
    return {std::nullopt, located(text, e.source(), e.description())};
  } catch (const ConvError& e) {
    return {std::nullopt, located(text, e.where, e.message)};
  }
}

// A file that is simply absent (ENOENT) gives the defaults and is not remembered. Since lstat does
// not follow links, a dangling symlink or an unreadable file counts as unreadable. Only the
// too-large and parse failures log a WARN; the unopenable and non-UTF-8 cases are silent.
Settings load_settings(const std::filesystem::path& config_dir) {
  const std::filesystem::path file = config_dir / "settings.toml";
  auto text = read_file(file, MAX_SETTINGS_BYTES);
  if (!text) {
    if (text.error() == ReadFailure::too_large) {
      log::warn(LOG_TARGET, "ignoring bad settings.toml: the file is larger than {} bytes", MAX_SETTINGS_BYTES);
      remember_unreadable(config_dir);
    } else if (struct stat st {}; ::lstat(file.c_str(), &st) == 0 || errno != ENOENT) {
      // There but not openable (a folder in its place, no permission): as unreadable as bad text.
      remember_unreadable(config_dir);
    }
    return {};
  }
  // Text that is not UTF-8 gives the defaults silently, but is still kept aside before
  // it is first replaced.
  if (!valid_utf8(*text)) {
    remember_unreadable(config_dir);
    return {};
  }
  auto parsed = parse_settings(*text);
  if (parsed.settings) return std::move(*parsed.settings);
  remember_unreadable(config_dir);
  log::warn(LOG_TARGET, "ignoring bad settings.toml: {}", parsed.error);
  return {};
}

bool settings_unreadable(const std::filesystem::path& config_dir) {
  std::lock_guard lock(unreadable_mutex);
  return unreadable_dirs.contains(config_dir);
}

// A nonzero errno from keep_unreadable means the file is still in place.
UnreadableSettings keep_unreadable_settings(const std::filesystem::path& config_dir) {
  if (!settings_unreadable(config_dir)) return UnreadableSettings::None;
  return keep_unreadable(config_dir) ? UnreadableSettings::LeftInPlace : UnreadableSettings::KeptAside;
}

std::expected<void, SaveFailure> save_settings(const Settings& settings, const std::filesystem::path& config_dir) {
  const std::filesystem::path file = config_dir / "settings.toml";
  // A file that could not be read is the user's until it is kept aside: never replaced.
  if (const int err = keep_unreadable(config_dir)) {
    log::error(LOG_TARGET, "saving settings failed: the unreadable {} stays in place", file.string());
    return std::unexpected(SaveFailure{err, true});
  }
  auto done = replace_file_or_errno(file, with_extension(file, "toml.tmp"), settings_to_toml(settings), 0666);
  if (done) return {};
  log::error(LOG_TARGET, "saving settings failed: {}", os_error_text(done.error()));
  return std::unexpected(SaveFailure{done.error(), false});
}

// Fills all eight bytes from getrandom, continuing after partial reads and retrying on EINTR; any
// other failure is printed and aborts. The final shift clears the top bit, so even an all-ones
// draw gives INT64_MAX, which TOML's signed integers can hold and read_uint accepts.
std::uint64_t new_server_id() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "Error: the random source failed: %s\n", os_error_text(errno).c_str());
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return v >> 1;
}

}  // namespace pilsar::store
