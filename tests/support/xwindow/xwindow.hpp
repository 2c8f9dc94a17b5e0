#pragma once
// Helpers for tests that run the real client under Xvfb. No Xlib types leak
// out of this header, so gtest and Xlib's macros never meet.
#include <sys/types.h>

#include <chrono>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pilsar::test {

class XWindow {
 public:
  XWindow();  // opens $DISPLAY
  ~XWindow();
  XWindow(const XWindow&) = delete;
  XWindow& operator=(const XWindow&) = delete;

  bool connected() const { return display_ != nullptr; }
  // Waits for a window whose WM_CLASS class is cls.
  bool find_class(const std::string& cls, std::chrono::milliseconds limit);
  // Waits for a window of that class whose _NET_WM_PID is pid.
  bool find_pid(const std::string& cls, pid_t pid, std::chrono::milliseconds limit);
  // Its WM_NAME, waiting until it is set.
  std::string title(std::chrono::milliseconds limit);
  // The X id, for tools such as xdotool.
  unsigned long id() const { return window_; }
  // Writes the window's current contents as PNG.
  bool screenshot(const std::string& path);
  // Average colour (0..255 per channel) of a rectangle of the window.
  std::optional<std::array<double, 3>> average(int x, int y, int w, int h);
  // The average colour of each column of a rectangle, from one read of the window.
  std::optional<std::vector<std::array<double, 3>>> column_averages(int x, int y, int w, int h);
  // What a window manager sends when the user closes the window.
  void request_close();

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

// Starts a program with extra environment variables (an empty value unsets one).
pid_t spawn(const std::string& exe, const std::map<std::string, std::string>& env);
// Its exit status; -1 when it died by a signal, -2 when it had to be killed at the limit.
int wait_exit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace pilsar::test
