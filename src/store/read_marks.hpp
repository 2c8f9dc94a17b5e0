#pragma once
// The last read message per channel and room ("read.json").
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pilsar::store {

struct ReadMarks {
  // channel id -> room id -> last read message id
  std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, std::uint64_t>> marks;
  bool dirty = false;

  // Moves a room's mark forward; returns whether it changed (and sets dirty then).
  bool mark(std::uint64_t channel, std::uint64_t room, std::uint64_t message);
  // Drops a channel's marks; dirty only when it had any.
  void remove_channel(std::uint64_t channel);
};

// Never fails: absent or unreadable gives empty marks silently, malformed gives empty
// marks and a WARN. The dirty flag is clear.
ReadMarks load_read_marks(const std::filesystem::path& config_dir);

// Writes through "read.json.tmp" when dirty; clears the flag either way. Returns whether
// the file was replaced, or the system's error text of a failed write.
std::expected<bool, std::string> save_read_marks(ReadMarks& marks, const std::filesystem::path& config_dir);

// The compact file text, and its strict reader (the error names line and column).
std::string read_marks_to_json(const ReadMarks& marks);
std::expected<ReadMarks, std::string> parse_read_marks(std::string_view text);

}  // namespace pilsar::store
