#pragma once
// Small file helpers shared by the store's files: whole-file reads with a size cap and
// atomic replacement through a temporary file beside the target.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pilsar::store {

// "Permission denied (os error 13)".
std::string os_error_text(int err);

enum class ReadFailure { unreadable, too_large };

// The whole file, or why not. Anything but a readable regular file is unreadable.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes bytes to tmp (created with `mode` before the umask; with `exact_mode` the bits
// are forced to `mode` before any byte is written), flushes them to disk and renames tmp
// over target. The error is the system's error text; target is untouched on failure.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                              std::string_view bytes, mode_t mode, bool exact_mode = false);
// The same, failing with the system's error number.
std::expected<void, int> replace_file_or_errno(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                               std::string_view bytes, mode_t mode, bool exact_mode = false);

// The path with its extension replaced ("settings.toml" -> "settings.toml.tmp" when
// given "toml.tmp").
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

}  // namespace pilsar::store
