/*
 * Runs the global hotkey service on one X11 connection owned by its own event thread. register and
 * unregister become Commands queued under a mutex. call() wakes the thread through an eventfd and
 * blocks on the command's promise, which the thread fulfils after grabbing or releasing the key on
 * the root window. The thread loops: it drains commands, handles buffered X events (turning key
 * presses and releases of grabbed keys into HotkeyEvents), then polls the X socket and the
 * eventfd. When the connection hangs up or the service is destroyed, the loop ends, releases every
 * grab, fails leftover commands and closes the event queue.
 */
#include "hotkey/service.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace pilsar::hotkey {

namespace {

constexpr const char* kLog = "pilsar_client::hotkey";
// Only these modifiers count when a press is matched, so Lock, NumLock and pointer-button bits in
// the event state are ignored.
constexpr unsigned kModMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Used in error texts; the modifiers come in a fixed Ctrl, Alt, Shift, Super order whatever order
// the user typed.
std::string hotkey_text(const GlobalHotkey& k) {
  std::string out;
  if (k.modifiers & kControl) out += "Ctrl+";
  if (k.modifiers & kAlt) out += "Alt+";
  if (k.modifiers & kShift) out += "Shift+";
  if (k.modifiers & kMeta) out += "Super+";
  out += k.key;
  return out;
}

// Alt is taken as Mod1 and Meta as Mod4 when grabbing.
unsigned x_modifiers(std::uint8_t mods) {
  unsigned m = 0;
  if (mods & kAlt) m |= Mod1Mask;
  if (mods & kControl) m |= ControlMask;
  if (mods & kMeta) m |= Mod4Mask;
  if (mods & kShift) m |= ShiftMask;
  return m;
}

// X errors of a grab arrive asynchronously; while a trap is set on our display its
// errors are recorded instead of reaching the process's handler.
std::mutex g_trap_mu;
// The display whose errors are trapped; null while no trap is set.
Display* g_trap_display = nullptr;
// The first error code seen under the current trap; later ones are dropped.
int g_trap_error = 0;
// The handler the trap replaced; it is restored when the trap ends and meanwhile receives other
// displays' errors.
XErrorHandler g_prev_handler = nullptr;

// Returning 0 for a trapped error keeps it from reaching the previous handler.
int trap_handler(Display* d, XErrorEvent* e) {
  if (d == g_trap_display) {
    if (g_trap_error == 0) g_trap_error = e->error_code;
    return 0;
  }
  return g_prev_handler ? g_prev_handler(d, e) : 0;
}

class ErrorTrap {
 public:
  // g_trap_mu is held for the trap's whole life, so two traps never overwrite each other's
  // globals.
  explicit ErrorTrap(Display* d) : lock_(g_trap_mu) {
    g_trap_display = d;
    g_trap_error = 0;
    g_prev_handler = XSetErrorHandler(trap_handler);
  }
  // Flushes the requests and returns the first error code (0 for none).
  int sync() {
    // XSync returns only after the server has processed every request sent so far, so any error
    // they caused has already reached trap_handler.
    XSync(g_trap_display, False);
    return g_trap_error;
  }
  ~ErrorTrap() {
    // Syncing again before restoring the handler sends errors from requests made after sync(),
    // such as the ungrab after a failed grab, into the trap and not to the previous handler.
    XSync(g_trap_display, False);
    XSetErrorHandler(g_prev_handler);
    g_trap_display = nullptr;
  }

 private:
  std::lock_guard<std::mutex> lock_;
};

// keycode and mods are the X forms of key, worked out at registration. down records a press that
// has been reported without its release.
struct Grab {
  GlobalHotkey key;
  KeyCode keycode = 0;
  unsigned mods = 0;
  bool down = false;
};

enum class CommandKind { Register, Unregister };

// reply is fulfilled by the event thread, either with the operation's result or with a "stopped"
// error.
struct Command {
  CommandKind kind;
  GlobalHotkey key;
  std::promise<std::expected<void, std::string>> reply;
};

}  // namespace

// Wayland is checked first, so a non-empty WAYLAND_DISPLAY or an XDG_SESSION_TYPE of "wayland"
// rules hotkeys out even when DISPLAY is set. Empty strings count as unset.
std::optional<std::string> session_problem(const char* wayland_display, const char* session_type,
                                           const char* display) {
  bool wayland = (wayland_display && *wayland_display) ||
                 (session_type && std::string_view(session_type) == "wayland");
  if (wayland) return "global hotkeys are not supported on Wayland sessions";
  if (!display || !*display) return "global hotkeys need an X11 display, and DISPLAY is not set";
  return std::nullopt;
}

struct HotkeyService::Impl {
  std::optional<std::string> unusable;  // why registrations fail
  Display* dpy = nullptr;
  Window root = 0;
  // The X modifier mask of the key carrying Num_Lock, or 0 if there is none; it is recomputed on
  // MappingNotify.
  unsigned numlock = 0;
  // Commands and shutdown write to this eventfd so the event thread's poll returns.
  int wake_fd = -1;
  notify::Sender<HotkeyEvent> tx;
  notify::Receiver<HotkeyEvent> rx;

  std::mutex mu;
  std::deque<Command> commands;
  bool stopping = false;
  bool finished = false;  // the event thread has ended
  std::thread thread;

  std::vector<Grab> grabs;  // event thread only

  // The stop flag is set under the mutex before the wake, and run sees it at the top of its loop.
  // The display and eventfd are closed only after join, once the thread no longer uses them.
  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      wake();
      thread.join();
    }
    if (dpy) XCloseDisplay(dpy);
    if (wake_fd >= 0) close(wake_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    // Adds one to the eventfd counter; the write's result is not used.
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }

  // The unusable and finished checks share one lock with the push. So a command is never queued
  // after run has answered the leftovers, and the caller never waits on a reply nobody will set.
  std::expected<void, std::string> call(CommandKind kind, const GlobalHotkey& key) {
    Command cmd{kind, key, {}};
    auto answer = cmd.reply.get_future();
    {
      std::lock_guard lock(mu);
      if (unusable) return std::unexpected(*unusable);
      if (finished) return std::unexpected(std::string("the hotkey service stopped"));
      commands.push_back(std::move(cmd));
    }
    wake();
    return answer.get();
  }

  // Scans the eight modifier rows for the Num_Lock key code; row m gives the mask 1 << m. For
  // example, Num_Lock on Mod2 (row 4) gives 0x10. Without a Num_Lock key code numlock stays 0, and
  // the four variants reduce to two distinct masks.
  void find_numlock() {
    numlock = 0;
    KeyCode nl = XKeysymToKeycode(dpy, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return;
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (nl != 0 && map->modifiermap[m * map->max_keypermod + k] == nl) numlock = 1u << m;
      }
    }
    XFreeModifiermap(map);
  }

  // The four variants so the key works whatever the Lock and NumLock states are.
  std::vector<unsigned> variants(unsigned mods) const {
    return {mods, mods | LockMask, mods | numlock, mods | LockMask | numlock};
  }

  void ungrab(const Grab& g) {
    for (unsigned m : variants(g.mods)) XUngrabKey(dpy, g.keycode, m, root);
  }

  std::expected<void, std::string> do_register(const GlobalHotkey& key) {
    // Duplicates are found with GlobalHotkey's ==, which compares modifiers, key name and id.
    for (auto& g : grabs) {
      if (g.key == key) return std::unexpected(std::string("the hotkey is already registered"));
    }
    Grab g{key, XKeysymToKeycode(dpy, key.keysym), x_modifiers(key.modifiers), false};
    // A key code of 0 means the current keyboard mapping has no key for that keysym.
    if (g.keycode == 0) {
      return std::unexpected(fmt::format("the key {} has no key code on this keyboard", hotkey_text(key)));
    }
    ErrorTrap trap(dpy);
    // All four grabs are sent before one sync. X answers with BadAccess when another client
    // already holds such a grab, and any trapped error fails the whole registration.
    for (unsigned m : variants(g.mods)) XGrabKey(dpy, g.keycode, m, root, True, GrabModeAsync, GrabModeAsync);
    if (trap.sync() != 0) {
      // Releases whichever variants may have been granted, so no partial grab stays behind.
      ungrab(g);
      return std::unexpected(fmt::format("the key {} is already grabbed by another program", hotkey_text(key)));
    }
    grabs.push_back(g);
    return {};
  }

  std::expected<void, std::string> do_unregister(const GlobalHotkey& key) {
    for (auto it = grabs.begin(); it != grabs.end(); ++it) {
      if (it->key == key) {
        // The trap keeps errors from these ungrab requests away from the process's handler.
        ErrorTrap trap(dpy);
        ungrab(*it);
        grabs.erase(it);
        return {};
      }
    }
    return std::unexpected(std::string("the hotkey is not registered"));
  }

  // A press must match a grab's key code and its exact modifiers after kModMask. With Ctrl+F9
  // grabbed, a press in state Ctrl+Shift does not match it.
  void on_key(XKeyEvent& ev, bool press) {
    if (press) {
      unsigned state = ev.state & kModMask;
      for (auto& g : grabs) {
        if (g.keycode == ev.keycode && g.mods == state) {
          if (g.down) return;  // key repeat
          g.down = true;
          tx.send({g.key.id, HotkeyState::Pressed});
          return;
        }
      }
      return;
    }
    // Without detectable auto-repeat a repeat shows as a release and a press with one timestamp.
    if (XEventsQueued(dpy, QueuedAfterReading) > 0) {
      XEvent next;
      XPeekEvent(dpy, &next);
      // A matching press with the same time stamp marks a repeat. The release is dropped here, and
      // that press is dropped later because down is still true.
      if (next.type == KeyPress && next.xkey.keycode == ev.keycode && next.xkey.time == ev.time) return;
    }
    // The modifiers may have been let go first, so a release matches by key alone.
    for (auto& g : grabs) {
      // Matched on key code and down only: if Ctrl is let go before F9, the release's state
      // differs from the grab's mods but still ends the press.
      if (g.keycode == ev.keycode && g.down) {
        g.down = false;
        tx.send({g.key.id, HotkeyState::Released});
        return;
      }
    }
  }

  // Commands are taken under the lock but answered outside it, so callers can queue more while the
  // X requests run.
  void run() {
    const int xfd = ConnectionNumber(dpy);
    while (true) {
      std::deque<Command> todo;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        todo.swap(commands);
      }
      for (auto& c : todo) {
        c.reply.set_value(c.kind == CommandKind::Register ? do_register(c.key) : do_unregister(c.key));
      }
      // XPending also flushes requests and reads the socket. Events already buffered inside Xlib
      // are handled here, because poll only sees the socket.
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease) {
          on_key(ev.xkey, ev.type == KeyPress);
        } else if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          find_numlock();
        }
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // When poll returns an error, the loop simply starts over.
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        // Reading resets the eventfd counter so the next poll blocks again; several wakes fold
        // into one read.
        [[maybe_unused]] auto r = read(wake_fd, &n, sizeof n);
      }
      // A hang-up or error on the X socket ends the loop. Setting unusable makes later calls fail
      // at once instead of queueing.
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        log::warn(kLog, "the X11 connection of the hotkey service closed");
        std::lock_guard lock(mu);
        unusable = "the X11 connection was lost";
        break;
      }
    }
    for (auto& g : grabs) ungrab(g);
    XSync(dpy, False);
    // Answer whatever is still waiting.
    std::lock_guard lock(mu);
    finished = true;
    // Commands queued after the last swap get an error, so no caller stays blocked on its future.
    for (auto& c : commands) c.reply.set_value(std::unexpected(std::string("the hotkey service stopped")));
    commands.clear();
    // Dropping the sender closes the event queue, which in turn ends the forwarding thread of any
    // HotkeySubscription.
    tx.reset();
  }
};

HotkeyService::HotkeyService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HotkeyService::~HotkeyService() = default;

// Always returns a service. Each failing step records its reason in unusable, and call() hands
// that reason to every later registration.
std::unique_ptr<HotkeyService> HotkeyService::start(std::optional<std::string> display_name) {
  auto impl = std::make_unique<Impl>();
  auto [tx, rx] = notify::unbounded_queue<HotkeyEvent>();
  impl->rx = std::move(rx);

  // An explicit name wins over DISPLAY. A null name from an unset DISPLAY is caught by
  // session_problem before XOpenDisplay.
  const char* name = display_name ? display_name->c_str() : std::getenv("DISPLAY");
  impl->unusable = session_problem(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"), name);
  if (!impl->unusable) {
    impl->dpy = XOpenDisplay(name);
    if (!impl->dpy) impl->unusable = fmt::format("cannot open the X11 display {}", name);
  }
  if (impl->unusable) {
    log::info(kLog, "no global hotkeys: {}", *impl->unusable);
    // The queue stays open, empty, until the service is dropped.
    impl->tx = std::move(tx);
    return std::unique_ptr<HotkeyService>(new HotkeyService(std::move(impl)));
  }

  impl->tx = std::move(tx);
  impl->root = DefaultRootWindow(impl->dpy);
  Bool supported = False;
  // With detectable auto-repeat a held key gives repeated presses without releases. Where the
  // server lacks it, on_key's same-time-stamp check filters out the release-and-press pairs.
  XkbSetDetectableAutoRepeat(impl->dpy, True, &supported);
  impl->find_numlock();
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    impl->unusable = "cannot create the hotkey service's wake-up";
    return std::unique_ptr<HotkeyService>(new HotkeyService(std::move(impl)));
  }
  // The thread gets a raw pointer. ~Impl joins the thread before any member is destroyed, so the
  // pointer stays valid while run executes.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    // thread stays unjoinable here, so ~Impl skips the stop step and only closes the display and
    // eventfd.
    impl->unusable = fmt::format("cannot start the hotkey service: {}", e.what());
  }
  return std::unique_ptr<HotkeyService>(new HotkeyService(std::move(impl)));
}

std::expected<void, std::string> HotkeyService::register_hotkey(const GlobalHotkey& key) {
  return impl_->call(CommandKind::Register, key);
}

std::expected<void, std::string> HotkeyService::unregister_hotkey(const GlobalHotkey& key) {
  return impl_->call(CommandKind::Unregister, key);
}

notify::Receiver<HotkeyEvent> HotkeyService::events() const { return impl_->rx; }

}  // namespace pilsar::hotkey
