/*
 * Drives an X display for tests. XWindow holds one connection and one chosen window, found by
 * polling the window tree for a WM_CLASS and, optionally, a _NET_WM_PID. The other methods act on
 * window_, which stays 0 until a find succeeds: they read its title, grab its pixels or ask it to
 * close. Every pixel read goes through grab, which copies the window into 24-bit rows and turns X
 * errors during the read into a failed grab. spawn and wait_exit start a client with a changed
 * environment and collect its exit status.
 */
#include "xwindow/xwindow.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace pilsar::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The header keeps the display as void* so that no Xlib type appears there; this casts it back.
Display* dpy(void* d) { return static_cast<Display*>(d); }

// Reads one 32-bit CARDINAL of _NET_WM_PID and gives -1 when the property is absent, of another
// type or unreadable. Xlib hands format-32 data back as longs, hence the long read.
long window_pid(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && count == 1 && format == 32)
    pid = *reinterpret_cast<long*>(data);
  // Xlib may allocate data even when the checks above fail, so it is freed on every path.
  if (data) XFree(data);
  return pid;
}

// pid < 0: any process.
std::optional<Window> search_class(Display* d, Window w, const std::string& cls, long pid = -1) {
  // Depth first: the window's own class hint is checked, then each child from XQueryTree in turn,
  // and the first match ends the loop below.
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    const bool match = hint.res_class && cls == hint.res_class && (pid < 0 || window_pid(d, w) == pid);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  // A window destroyed during the walk makes XQueryTree fail, and that branch then yields nothing.
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) found = search_class(d, children[i], cls, pid);
  if (children) XFree(children);
  return found;
}

// The window's pixels as 32-bit xRGB rows.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> data;
};

// Xlib's default handler exits the process; a window caught while it maps,
// unmaps or closes must make a grab fail, not end the test run.
int x_error_seen = 0;
// Only records the error; returning lets Xlib carry on.
int note_x_error(Display*, XErrorEvent*) {
  x_error_seen = 1;
  return 0;
}

// Only viewable windows are read. The first XSync drains errors from earlier requests so they are
// not blamed on this read. The second makes any XGetImage error arrive before the old handler
// returns.
std::optional<Pixels> grab(Display* d, Window w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  XSync(d, False);
  x_error_seen = 0;
  auto* previous = XSetErrorHandler(note_x_error);
  XImage* img = XGetImage(d, w, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
  XSync(d, False);
  XSetErrorHandler(previous);
  if (x_error_seen && img) {
    XDestroyImage(img);
    img = nullptr;
  }
  if (!img) return std::nullopt;
  Pixels px;
  px.width = attrs.width;
  px.height = attrs.height;
  // Widths are widened before multiplying, so large windows do not overflow int.
  px.data.resize(std::size_t(px.width) * std::size_t(px.height));
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) px.data[std::size_t(y) * std::size_t(px.width) + std::size_t(x)] =
        std::uint32_t(XGetPixel(img, x, y)) & 0xffffffu;
  XDestroyImage(img);
  return px;
}

}  // namespace

// XOpenDisplay gives null when no display can be opened, which connected() reports. The handler is
// set for the whole process.
XWindow::XWindow() : display_(XOpenDisplay(nullptr)) {
  // Windows of other clients come and go while the tree is searched.
  XSetErrorHandler(note_x_error);
}
XWindow::~XWindow() {
  if (display_) XCloseDisplay(dpy(display_));
}

// Polls from the root every 20 ms. A zero limit never enters the loop and returns false.
bool XWindow::find_class(const std::string& cls, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (auto w = search_class(dpy(display_), DefaultRootWindow(dpy(display_)), cls)) {
      window_ = *w;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool XWindow::find_pid(const std::string& cls, pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // Windows without _NET_WM_PID read as -1 and so never match a real pid.
    if (auto w = search_class(dpy(display_), DefaultRootWindow(dpy(display_)), cls, long(pid))) {
      window_ = *w;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string XWindow::title(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    char* name = nullptr;
    // An empty WM_NAME counts as unset and the wait goes on. At the limit the result is an empty
    // string.
    if (XFetchName(dpy(display_), window_, &name) && name) {
      std::string t = name;
      XFree(name);
      if (!t.empty()) return t;
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

bool XWindow::screenshot(const std::string& path) {
  auto px = grab(dpy(display_), window_);
  if (!px) return false;
  // Cairo's RGB24 uses 32-bit pixels with the top byte unused, like Pixels. Rows are copied one by
  // one because the stride may exceed width * 4.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, px->width, px->height);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // Cairo needs a flush before its data is written directly, and mark_dirty after.
  cairo_surface_flush(s);
  for (int y = 0; y < px->height; ++y)
    std::memcpy(dst + std::ptrdiff_t(y) * stride, &px->data[std::size_t(y) * std::size_t(px->width)],
                std::size_t(px->width) * 4);
  cairo_surface_mark_dirty(s);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// Each column already holds the mean of h rows, so summing the w columns and dividing by w gives
// the mean over all w * h pixels. For example, columns at 10 and 30 give 20.
std::optional<std::array<double, 3>> XWindow::average(int x, int y, int w, int h) {
  const auto columns = column_averages(x, y, w, h);
  if (!columns) return std::nullopt;
  std::array<double, 3> sum{};
  for (const auto& c : *columns)
    for (std::size_t k = 0; k < 3; ++k) sum[k] += c[k];
  for (double& c : sum) c /= double(w);
  return sum;
}

std::optional<std::vector<std::array<double, 3>>> XWindow::column_averages(int x, int y, int w, int h) {
  auto px = grab(dpy(display_), window_);
  // The rectangle must lie wholly inside the window. In a window 100 wide, x = 90 with w = 20
  // gives nullopt.
  if (!px || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > px->width || y + h > px->height) return std::nullopt;
  std::vector<std::array<double, 3>> out(std::size_t(w), std::array<double, 3>{});
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) {
      const std::uint32_t v = px->data[std::size_t(j) * std::size_t(px->width) + std::size_t(i)];
      auto& sum = out[std::size_t(i - x)];
      sum[0] += double((v >> 16) & 0xff);
      sum[1] += double((v >> 8) & 0xff);
      sum[2] += double(v & 0xff);
    }
  for (auto& sum : out)
    for (double& c : sum) c /= double(h);
  return out;
}

// A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, sent straight to the window. XFlush
// sends it at once, since no later call here would.
void XWindow::request_close() {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window_;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window_, False, NoEventMask, &ev);
  XFlush(d);
}

// Only the child runs the block: it applies the changes, then runs exe with its path as the sole
// argument, or exits 127 when execv fails. fork's -1 on failure reaches the caller unchanged.
pid_t spawn(const std::string& exe, const std::map<std::string, std::string>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  return pid;
}

// Polls without blocking every 20 ms. At the limit it sends SIGKILL and then waits, so the child
// is reaped before -2 is returned. An exit(3) gives 3.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int st = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -2;
}

}  // namespace pilsar::test
