#include "x_clipboard.hpp"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pilsar::test {

std::optional<std::string> read_x_clipboard(std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom prop = XInternAtom(d, "PILSAR_TEST_PASTE", False);
  std::optional<std::string> out;
  if (XGetSelectionOwner(d, clipboard) != None) {
    XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < end) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != SelectionNotify || ev.xselection.requestor != w) continue;
        answered = true;
        if (ev.xselection.property == None) break;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 8)
          out = std::string(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        break;
      }
      if (!answered) {
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, 50);
      }
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return out;
}

}  // namespace pilsar::test
