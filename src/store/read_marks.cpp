/*
 * Keeps the last read message id for each channel and room, and moves them to and from "read.json"
 * in the config directory. Reader is a strict hand-written parser for the nested object-of-objects
 * shape that reports errors by line and column, and read_marks_to_json writes the compact text it
 * reads back. load_read_marks caps the file size and falls back to empty marks on any failure,
 * logging only oversized or malformed files. save_read_marks writes only after mark or
 * remove_channel has set dirty.
 */
#include "store/read_marks.hpp"

#include "store/log_target.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "store/files.hpp"

namespace pilsar::store {
namespace {

// 64 << 20 is 67108864 bytes (64 MiB).
constexpr std::size_t MAX_READ_MARKS_BYTES = 64u << 20;

// A strict reader for exactly this shape: {"<u64>": {"<u64>": <u64>, ...}, ...}.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<ReadMarks, std::string> run() {
    ReadMarks out;
    skip_ws();
    if (!object([&](std::uint64_t channel) {
          auto& rooms = out.marks[channel];
          rooms.clear();  // a repeated name: the later member wins
          return object([&](std::uint64_t room) {
            auto v = number();
            if (!v) return false;
            rooms[room] = *v;
            return true;
          });
        }))
      return std::unexpected(error_);
    skip_ws();
    // After the top-level map only whitespace may follow.
    if (pos_ != text_.size()) return std::unexpected(at("trailing characters"));
    return out;
  }

 private:
  std::string at(std::string_view what) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') line++, col = 0;
      else col++;
    }
    return fmt::format("{} at line {} column {}", what, line, col + (pos_ < text_.size() ? 1 : 0));
  }
  // Records the message and returns false, so callers can write `return failed(...)`, or pair it
  // with nullopt through the comma operator.
  bool failed(std::string_view what) {
    error_ = at(what);
    return false;
  }
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool eof() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // A value's kind for the error text.
  std::string_view kind() const {
    if (eof()) return "";
    switch (peek()) {
      case '[': return "sequence";
      case '"': return "string";
      case 't': case 'f': return "boolean";
      case 'n': return "null";
      default: return (peek() == '-' || (peek() >= '0' && peek() <= '9')) ? "number" : "";
    }
  }

  // member gets the parsed key once the ':' is consumed; it must consume the value and return
  // false only after calling failed. "{}" is accepted, but a trailing comma as in {"1":2,} fails
  // in key_number with "key must be a string".
  template <class F>
  bool object(F member) {
    if (eof()) return failed("EOF while parsing a value");
    if (peek() != '{') {
      const auto k = kind();
      return failed(k.empty() ? std::string{"expected value"} : fmt::format("invalid type: {}, expected a map", k));
    }
    ++pos_;
    skip_ws();
    if (!eof() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      auto key = key_number();
      if (!key) return false;
      skip_ws();
      if (eof()) return failed("EOF while parsing an object");
      if (peek() != ':') return failed("expected `:`");
      ++pos_;
      skip_ws();
      if (!member(*key)) return false;
      skip_ws();
      if (eof()) return failed("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return failed("expected `,` or `}`");
    }
  }

  // Rejects empty input, more than 20 characters, leading zeros ("07", though "0" is fine) and
  // non-digits. The check before each step stops overflow: "18446744073709551615" passes, while
  // "18446744073709551616" fails at its last digit because 1844674407370955161 exceeds (UINT64_MAX
  // - 6) / 10.
  static std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  }

  // A member name: a string holding an unsigned decimal number that fits 64 bits.
  std::optional<std::uint64_t> key_number() {
    if (eof()) return failed("EOF while parsing an object"), std::nullopt;
    if (peek() != '"') return failed("key must be a string"), std::nullopt;
    const std::size_t start = ++pos_;
    // Escapes cannot form digits we would accept without decoding; a digit-only name
    // has none, so any escape or other character makes the name invalid.
    while (!eof() && peek() != '"') {
      // A backslash skips the next character so an escaped quote does not end the scan; the name
      // then still fails digits.
      if (peek() == '\\' && pos_ + 1 < text_.size()) ++pos_;
      ++pos_;
    }
    if (eof()) return failed("EOF while parsing a string"), std::nullopt;
    const std::string_view name = text_.substr(start, pos_ - start);
    ++pos_;
    auto v = digits(name);
    if (!v) {
      // Rewinds so the error's position is the name's first character.
      pos_ = start;
      return failed("invalid number"), std::nullopt;
    }
    return v;
  }

  // Takes every character a JSON number may hold, so "1.5" or "-3" is reported whole as an invalid
  // value rather than cut off partway; the message shows at most 64 characters of it.
  std::optional<std::uint64_t> number() {
    const std::size_t start = pos_;
    while (!eof() && ((peek() >= '0' && peek() <= '9') || peek() == '-' || peek() == '+' || peek() == '.' ||
                      peek() == 'e' || peek() == 'E'))
      ++pos_;
    const std::string_view tok = text_.substr(start, pos_ - start);
    if (tok.empty()) {
      const auto k = kind();
      pos_ = start;
      // kind() has no case for '{', so a map gets its own message here.
      if (!eof() && (peek() == '{')) return failed("invalid type: map, expected u64"), std::nullopt;
      return failed(k.empty() ? std::string{"expected value"} : fmt::format("invalid type: {}, expected u64", k)),
             std::nullopt;
    }
    auto v = digits(tok);
    if (!v) {
      pos_ = start;
      return failed(fmt::format("invalid value: number `{}`, expected u64", tok.substr(0, 64))), std::nullopt;
    }
    return v;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

bool ReadMarks::mark(std::uint64_t channel, std::uint64_t room, std::uint64_t message) {
  auto& rooms = marks[channel];
  auto it = rooms.find(room);
  // Marks only move forward: an equal or lower message id changes nothing and leaves dirty alone.
  if (it != rooms.end() && it->second >= message) return false;
  rooms[room] = message;
  dirty = true;
  return true;
}

void ReadMarks::remove_channel(std::uint64_t channel) {
  if (marks.erase(channel)) dirty = true;
}

// Members come out in the maps' unordered iteration order, with no whitespace, e.g. {"1":{"2":3}};
// a channel with no rooms writes "1":{}.
std::string read_marks_to_json(const ReadMarks& m) {
  std::string out = "{";
  bool first_channel = true;
  for (const auto& [channel, rooms] : m.marks) {
    out += fmt::format("{}\"{}\":{{", first_channel ? "" : ",", channel);
    first_channel = false;
    bool first_room = true;
    for (const auto& [room, message] : rooms) {
      out += fmt::format("{}\"{}\":{}", first_room ? "" : ",", room, message);
      first_room = false;
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::expected<ReadMarks, std::string> parse_read_marks(std::string_view text) { return Reader{text}.run(); }

ReadMarks load_read_marks(const std::filesystem::path& config_dir) {
  auto text = read_file(config_dir / "read.json", MAX_READ_MARKS_BYTES);
  // Any read failure other than too_large gives empty marks without a log line.
  if (!text) {
    if (text.error() == ReadFailure::too_large)
      log::warn(LOG_TARGET, "ignoring bad read.json: the file is larger than {} bytes", MAX_READ_MARKS_BYTES);
    return {};
  }
  auto parsed = parse_read_marks(*text);
  if (!parsed) {
    log::warn(LOG_TARGET, "ignoring bad read.json: {}", parsed.error());
    return {};
  }
  // A freshly loaded file is clean, so loading alone never causes a save.
  parsed->dirty = false;
  return std::move(*parsed);
}

std::expected<bool, std::string> save_read_marks(ReadMarks& marks, const std::filesystem::path& config_dir) {
  if (!marks.dirty) return false;
  // Cleared before writing, so after a failed write the marks are saved again only when a later
  // change sets dirty.
  marks.dirty = false;
  const auto file = config_dir / "read.json";
  auto done = replace_file(file, with_extension(file, "json.tmp"), read_marks_to_json(marks), 0666);
  if (!done) {
    log::error(LOG_TARGET, "saving read marks failed: {}", done.error());
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

}  // namespace pilsar::store
