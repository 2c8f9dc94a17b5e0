// The real program under a virtual X server: its window opens with our class
// and the profile's title, and a close request ends it with status 0.
#include <gtest/gtest.h>
// Xlib's macros would break gtest's headers, so they come after.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/local/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

std::optional<Window> find_class(Display* d, Window w, const char* cls) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    const bool match = hint.res_class && std::string(hint.res_class) == cls;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) found = find_class(d, children[i], cls);
  if (children) XFree(children);
  return found;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -2;
}

}  // namespace

TEST(ClientWindow, OpensWithClassAndTitleAndQuitsOnCloseRequest) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  pilsar::test::TempDir home;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("PILSAR_PROFILE", "work", 1);
    ::setenv("PILSAR_LOG", "", 1);
    char* argv[] = {const_cast<char*>(PILSAR_CLIENT_EXE), nullptr};
    ::execv(PILSAR_CLIENT_EXE, argv);
    ::_exit(127);
  }
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::optional<Window> w;
  for (int i = 0; i < 250 && !w; ++i) {
    w = find_class(d, DefaultRootWindow(d), "pilsar");
    if (!w) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(w) << "no window with class pilsar";
  std::string title;
  for (int i = 0; i < 100 && title.empty(); ++i) {
    char* name = nullptr;
    if (XFetchName(d, *w, &name) && name) {
      title = name;
      XFree(name);
    }
    if (title.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(title, "pilsar (work)");

  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, *w, False, NoEventMask, &ev);
  XFlush(d);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
  XCloseDisplay(d);
}
