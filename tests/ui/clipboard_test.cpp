// Images on the X11 clipboard, served by a selection owner in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ui/platform.hpp"

// Xlib's macros clash with C++ names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pilsar::ui {
namespace {

// Owns CLIPBOARD and answers requests for `target` with `data` until stopped.
class Owner {
 public:
  Owner(const char* target, std::vector<unsigned char> data) : data_(std::move(data)) {
    d_ = XOpenDisplay(nullptr);
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    target_ = XInternAtom(d_, target, False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    XSync(d_, False);
    owns_ = XGetSelectionOwner(d_, clipboard_) == w_;
    thread_ = std::thread([this] { serve(); });  // the display is the thread's from here on
  }
  ~Owner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  bool owns() const { return owns_; }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type != SelectionRequest) continue;
        XSelectionRequestEvent& r = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == target_) {
          XChangeProperty(d_, r.requestor, r.property, target_, 8, PropModeReplace, data_.data(), int(data_.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
        XFlush(d_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Display* d_;
  Window w_;
  Atom clipboard_, target_, targets_;
  std::vector<unsigned char> data_;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Clipboard, ReadsAPngImageFromTheSelection) {
  std::vector<unsigned char> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3, 4};
  Owner owner("image/png", png);
  ASSERT_TRUE(owner.owns());
  auto got = clipboard_image_png();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::uint8_t>(png.begin(), png.end()));
}

TEST(Clipboard, TextOnlySelectionHasNoImage) {
  Owner owner("UTF8_STRING", {'h', 'i'});
  EXPECT_FALSE(clipboard_image_png());
  EXPECT_TRUE(clipboard_files().empty());
}

// Files copied in a file manager: local paths only, comments and a leading
// "copy" line left out, escapes decoded.
TEST(Clipboard, ReadsTheFilesAFileManagerCopied) {
  struct Case {
    const char* target;
    std::string list;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"text/uri-list", "# two pictures\r\nfile:///tmp/a%20b.png\r\nfile:///tmp/c.jpg\r\n",
       {"/tmp/a b.png", "/tmp/c.jpg"}},
      {"text/uri-list", "https://example.org/x.png\r\nfile:///tmp/%C3%B1.gif", {"/tmp/ñ.gif"}},
      {"x-special/gnome-copied-files", "copy\nfile:///home/ana/one.webp\nfile:///home/ana/two.png",
       {"/home/ana/one.webp", "/home/ana/two.png"}},
  };
  for (const Case& k : cases) {
    Owner owner(k.target, std::vector<unsigned char>(k.list.begin(), k.list.end()));
    ASSERT_TRUE(owner.owns());
    EXPECT_EQ(clipboard_files(), k.files) << k.list;
    EXPECT_FALSE(clipboard_image_png()) << "a list of files is no picture";
  }
}

// Answering a clipboard request of a window that is gone meanwhile is an X
// error; Xlib's own handler would end the whole client for it.
TEST(XErrors, AnErrorOfAVanishedWindowIsSurvived) {
  survive_x_errors();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(d, gone);
  XEvent ev{};
  ev.xselection.type = SelectionNotify;
  ev.xselection.requestor = gone;
  XSendEvent(d, gone, False, NoEventMask, &ev);
  XSync(d, False);
  EXPECT_GE(XPending(d), 0);  // still here to ask
  XCloseDisplay(d);
}

}  // namespace
}  // namespace pilsar::ui
