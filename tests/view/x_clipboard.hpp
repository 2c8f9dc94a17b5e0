#pragma once
// Reads the X11 CLIPBOARD selection as text, the way a paste in another
// program would. Kept apart so Xlib's macros never meet gtest.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pilsar::test {

// The UTF8_STRING of the current CLIPBOARD owner on $DISPLAY; none when nobody
// owns it or the owner does not answer within the limit.
std::optional<std::string> read_x_clipboard(std::chrono::milliseconds limit);

// Owns the CLIPBOARD selection on $DISPLAY with one target of the given type
// (say "image/png"), the way a picture copied in another program would, and
// answers requests for it from a thread of its own until destroyed.
class XClipboardOwner {
 public:
  XClipboardOwner(std::string type, std::vector<std::uint8_t> bytes);
  ~XClipboardOwner();
  XClipboardOwner(const XClipboardOwner&) = delete;
  XClipboardOwner& operator=(const XClipboardOwner&) = delete;
  // True once the selection is ours.
  bool ok() const;
  // How many times the data itself was handed out.
  int served() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pilsar::test
