#pragma once
// JSON reading that remembers repeated object keys. The parsed document keeps
// the last value of a repeated key (as most readers do); callers that must
// refuse repeats ask `repeated_in()` of an object they read, or `repeated()`
// with the object's path.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pilsar::json {

class StrictDocument {
 public:
  StrictDocument();
  StrictDocument(StrictDocument&&) noexcept;
  StrictDocument& operator=(StrictDocument&&) noexcept;
  ~StrictDocument();

  const nlohmann::json& root() const;
  // Whether `object`, a value inside root(), had `key` more than once.
  bool repeated_in(const nlohmann::json& object, std::string_view key) const;
  // Whether the object at `pointer` (a JSON pointer, "" for the root) had `key` more than once.
  bool repeated(std::string_view pointer, std::string_view key) const;

 private:
  friend bool parse_strict(std::string_view, StrictDocument&, std::string&);
  friend struct StrictSax;
 public:
  struct Impl;
 private:
  std::unique_ptr<Impl> impl_;
};

// Containers may nest this deep; a deeper text is refused like malformed input,
// so hostile replies cost neither stack nor time.
inline constexpr std::size_t kMaxDepth = 128;

// A key escaped for use inside a JSON pointer ("~" -> "~0", "/" -> "~1").
std::string pointer_token(std::string_view key);

// Parses `text` in time and memory linear in its size. On a syntax error, a
// NUL byte, anything but white space after the value, or nesting deeper than
// kMaxDepth returns false and puts a description in `error`.
bool parse_strict(std::string_view text, StrictDocument& out, std::string& error);

}  // namespace pilsar::json
