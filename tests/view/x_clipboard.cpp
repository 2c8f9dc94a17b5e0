/*
 * Reads and owns the X11 CLIPBOARD selection, each over its own Xlib connection. read_x_clipboard
 * asks the current owner to convert the selection to UTF8_STRING into a property on a hidden 1x1
 * window. It then waits for the matching SelectionNotify and reads that property back.
 * XClipboardOwner claims the selection in its constructor, then hands the connection to a
 * background thread that answers requests until the destructor sets stop and joins it. ok and
 * served only read atomics that this thread updates.
 */
#include "x_clipboard.hpp"

#include <poll.h>

#include <atomic>
#include <thread>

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
  // With no owner the request is never sent, so the result stays empty without any wait.
  if (XGetSelectionOwner(d, clipboard) != None) {
    XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < end) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        // Every other event is dropped; only the reply addressed to this window ends the wait.
        if (ev.type != SelectionNotify || ev.xselection.requestor != w) continue;
        answered = true;
        // Property None means the owner refused the conversion, so out stays empty.
        if (ev.xselection.property == None) break;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is counted in 32-bit units, so up to 4 MiB is read. True deletes the property
        // as it is read. Only format-8 data is taken as text.
        if (XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 8)
          out = std::string(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        break;
      }
      // Blocks on the socket for at most 50 ms, so the deadline is checked again even when nothing
      // arrives.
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

struct XClipboardOwner::Impl {
  Display* d = nullptr;
  Window w = 0;
  Atom clipboard = 0, targets = 0, type = 0;
  std::vector<std::uint8_t> bytes;
  std::atomic<bool> owned{false}, stop{false};
  std::atomic<int> served{0};
  std::thread thread;

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Old clients name no property: the target's name stands in for it.
    reply.property = req.property == None ? req.target : req.property;
    // TARGETS is answered with two atoms in format 32. Only a request for the data type itself
    // increments served.
    if (req.target == targets) {
      Atom list[] = {targets, type};
      XChangeProperty(d, req.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
    } else if (req.target == type) {
      XChangeProperty(d, req.requestor, reply.property, type, 8, PropModeReplace, bytes.data(),
                      static_cast<int>(bytes.size()));
      ++served;
    } else {
      // Any other target gets property None, which tells the requestor the conversion failed.
      reply.property = None;
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  void run() {
    while (!stop) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
        // Another client took the selection, so ok() turns false from here on.
        if (ev.type == SelectionClear) owned = false;
      }
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
  }
};

XClipboardOwner::XClipboardOwner(std::string type, std::vector<std::uint8_t> bytes) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.d = XOpenDisplay(nullptr);
  if (!s.d) return;
  s.w = XCreateSimpleWindow(s.d, DefaultRootWindow(s.d), 0, 0, 1, 1, 0, 0, 0);
  s.clipboard = XInternAtom(s.d, "CLIPBOARD", False);
  s.targets = XInternAtom(s.d, "TARGETS", False);
  s.type = XInternAtom(s.d, type.c_str(), False);
  s.bytes = std::move(bytes);
  XSetSelectionOwner(s.d, s.clipboard, s.w, CurrentTime);
  // The claim counts only if the server now reports this window as the owner.
  s.owned = XGetSelectionOwner(s.d, s.clipboard) == s.w;
  XFlush(s.d);
  // The thread holds s by reference; Impl stays alive in impl_ until the destructor joins the
  // thread.
  s.thread = std::thread([&s] { s.run(); });
}

XClipboardOwner::~XClipboardOwner() {
  // If the display never opened, no thread was started and there is nothing to stop or close.
  if (!impl_->d) return;
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  XDestroyWindow(impl_->d, impl_->w);
  XCloseDisplay(impl_->d);
}

bool XClipboardOwner::ok() const { return impl_->owned; }
int XClipboardOwner::served() const { return impl_->served; }

}  // namespace pilsar::test
