#include "store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "store/wipe.hpp"

namespace pilsar::store {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so a named pipe in the file's place cannot hold up the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ReadFailure::unreadable);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadFailure::unreadable);
  }
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(ReadFailure::too_large);
  }
  // Read in place: room for the whole file, so its text is not copied as it
  // grows, and the buffer overwritten after (some of these files hold secrets).
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  struct Forget {
    char* bytes;
    std::size_t size;
    ~Forget() { wipe_bytes(bytes, size); }
  } forget{buf, sizeof buf};
  auto fail = [&](ReadFailure why) {
    ::close(fd);
    wipe(out);
    return std::unexpected(why);
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ReadFailure::unreadable);
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // The file may grow while we read it: past the limit it is refused, past the
    // room it moves to more, and the old room is cleared.
    if (out.size() + got > max_bytes) return fail(ReadFailure::too_large);
    if (out.size() + got > out.capacity()) {
      std::string more;
      more.reserve(std::max(out.capacity() * 2, out.size() + got));
      more.append(out);
      wipe(out);
      out.swap(more);
    }
    out.append(buf, got);
  }
  ::close(fd);
  return out;
}

std::expected<void, int> replace_file_or_errno(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                               std::string_view bytes, mode_t mode, bool exact_mode) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errno);
  auto fail = [&](int err) -> std::expected<void, int> {
    ::close(fd);
    return std::unexpected(err);
  };
  // An older temporary file may carry looser bits; fix them before any secret goes in.
  if (exact_mode && ::fchmod(fd, mode) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The new contents must be on disk before the name points at them.
  if (::fdatasync(fd) != 0 && errno != EINVAL) return fail(errno);
  if (::close(fd) != 0) return std::unexpected(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                              std::string_view bytes, mode_t mode, bool exact_mode) {
  auto done = replace_file_or_errno(target, tmp, bytes, mode, exact_mode);
  if (!done) return std::unexpected(os_error_text(done.error()));
  return {};
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path p = path;
  p.replace_extension(std::string{extension});
  return p;
}

}  // namespace pilsar::store
