/*
 * Gives the application its desktop services: clipboard text through SDL, images and copied file
 * lists straight from the clipboard, a file chooser, and a runner for helper programs that
 * captures their output. On Wayland, clipboard data comes from the wl-paste program. On X11, each
 * call opens its own display connection and a 1x1 window, asks the CLIPBOARD owner for TARGETS to
 * narrow the wanted list, then converts the remaining targets in turn until one yields bytes, all
 * under one deadline. The file chooser first asks the desktop portal over D-Bus, spinning a
 * private GLib main context until the Response signal arrives; otherwise it runs zenity or kdialog
 * through the same process runner that the wl-paste calls use.
 */
#include "ui/platform.hpp"

#include <SDL.h>
#include <gio/gio.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/log.hpp"

// Passed to posix_spawnp, so children get this process's whole environment, including PATH and the
// display variables.
extern char** environ;

namespace pilsar::ui {
namespace {

// Xlib calls this for every error of every display; it must make no requests.
int log_x_error(Display* d, XErrorEvent* e) {
  // Zero-filled so the buffer holds a terminated string even if XGetErrorText writes nothing into
  // it.
  char text[128] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  log::warn("pilsar_client::ui", "X error ignored: {} (request {}.{}, resource {:#x})", text, int(e->request_code),
            int(e->minor_code), e->resourceid);
  // Returning 0 lets Xlib carry on; the failed request is only logged.
  return 0;
}

using Clock = std::chrono::steady_clock;

// Splits PATH on ':' and tests each non-empty directory for an executable named program. Empty
// entries are skipped rather than read as the current directory. For PATH "/usr/bin:", /usr/bin is
// checked, then the trailing empty entry is reached (start 9 equals the size 9) and skipped.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Waits for an X event matching pred on the display, up to the deadline.
bool wait_event(Display* d, XEvent& ev, Clock::time_point deadline, auto pred) {
  // Events Xlib has already read into its queue do not make the socket readable, so the queue is
  // drained before polling. Events that fail pred are consumed and lost.
  for (;;) {
    while (XPending(d)) {
      XNextEvent(d, &ev);
      if (pred(ev)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The poll result is ignored: readiness, a timeout or an interruption all lead back to
    // XPending and the deadline check.
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    poll(&pfd, 1, int(left));
  }
}

// One conversion of the CLIPBOARD selection to `target` through a property of
// our window: the bytes when the owner hands over data of that type (large
// transfers arrive in INCR chunks), none when it refuses or does not answer.
std::optional<std::vector<std::uint8_t>> x11_convert(Display* d, Window w, Atom target, Clock::time_point deadline) {
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  // The property on our window that the owner writes the converted data into.
  Atom prop = XInternAtom(d, "PILSAR_CLIP", False);
  Atom incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, clipboard, target, prop, w, CurrentTime);
  XEvent ev;
  // A SelectionNotify naming no property is the owner refusing the conversion.
  if (!wait_event(d, ev, deadline, [&](XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }) ||
      ev.xselection.property == None)
    return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // Reads the whole property and deletes it (the True argument); in an INCR transfer the deletion
  // is what tells the owner to send the next chunk.
  XGetWindowProperty(d, w, prop, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &count, &after, &data);
  if (type == incr) {
    // large transfers come in chunks, each announced by a property change
    if (data) XFree(data);
    std::vector<std::uint8_t> out;
    for (;;) {
      // Chunks may keep arriving for up to five seconds past the caller's deadline.
      if (!wait_event(d, ev, deadline + std::chrono::seconds(5), [&](XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
          }))
        break;
      data = nullptr;
      XGetWindowProperty(d, w, prop, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &count, &after, &data);
      // A zero-length chunk ends the transfer; an INCR transfer that brought no bytes yields none.
      if (count == 0) {
        if (data) XFree(data);
        if (!out.empty()) result = std::move(out);
        break;
      }
      out.insert(out.end(), data, data + count);
      XFree(data);
    }
  } else if (type == target && data && count > 0 && format == 8) {
    result = std::vector<std::uint8_t>(data, data + count);
    XFree(data);
  } else if (data) {
    XFree(data);
  }
  return result;
}

// The data of the first of `wanted` (target names, in order of preference)
// that the CLIPBOARD owner offers. The owner's TARGETS list decides; an owner
// that does not answer TARGETS is asked for each target in turn.
std::optional<std::vector<std::uint8_t>> x11_clipboard(const std::vector<const char*>& wanted) {
  // A connection separate from SDL's, so the events waited for and discarded here never touch
  // SDL's event queue.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  // The window is never mapped; it only receives the selection data, and PropertyChangeMask
  // delivers the PropertyNotify events that INCR chunks need.
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  // One deadline covers the TARGETS query and every conversion after it.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  // With no owner, nothing is asked and the result stays empty.
  if (XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) != None) {
    std::vector<Atom> ask;
    for (const char* name : wanted) ask.push_back(XInternAtom(d, name, False));
    const Atom targets = XInternAtom(d, "TARGETS", False);
    // TARGETS comes back as a list of atoms, not as bytes of its own type.
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), targets, XInternAtom(d, "PILSAR_CLIP", False), w,
                      CurrentTime);
    XEvent ev;
    if (wait_event(d, ev, deadline, [&](XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }) &&
        ev.xselection.property != None) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      // Atoms of format 32 come back from Xlib as an array of unsigned long, hence the cast below;
      // at most 4096 atoms are read.
      XGetWindowProperty(d, w, ev.xselection.property, 0, 4096, True, XA_ATOM, &type, &format, &count, &after, &data);
      if (type == XA_ATOM && format == 32 && data) {
        const auto* offered = reinterpret_cast<const unsigned long*>(data);
        // Removes the wanted targets the owner does not list, keeping the caller's order. If the
        // reply is not an atom list, ask stays whole and every target is tried.
        std::erase_if(ask, [&](Atom a) { return std::find(offered, offered + count, a) == offered + count; });
      }
      if (data) XFree(data);
    }
    // Stops at the first target that converts to data.
    for (Atom target : ask)
      if ((result = x11_convert(d, w, target, deadline))) break;
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return result;
}

// Local paths of a "text/uri-list" (lines of addresses, "#" comments) or an
// "x-special/gnome-copied-files" list (the same after a "copy" or "cut" line).
// Addresses of anything but local files are left out.
std::vector<std::string> local_paths(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string line(list.substr(start, end - start));
    start = end + 1;
    // Lines of a uri-list end in CRLF; the CR is stripped before the URI is parsed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // g_filename_from_uri returns null for anything but a file URI; this also drops the "copy" or
    // "cut" line of a gnome-copied-files list.
    if (gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr)) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  return out;
}

bool on_wayland() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // All three checks must pass. Otherwise callers fall through to the X11 path, which also serves
  // an X server running under Wayland.
  return wayland && *wayland && on_path("wl-paste");
}

// The bytes of one type from the Wayland clipboard, when it offers that type.
std::optional<std::string> wayland_clipboard(const std::string& type) {
  // Lists the offered types first (3 s limit) and checks them by a substring search, so no paste
  // is attempted for a type the clipboard lacks.
  auto types = run_and_capture({"wl-paste", "--list-types"}, 3000);
  if (!types || types->find(type) == std::string::npos) return std::nullopt;
  // --no-newline keeps wl-paste from adding a newline, so the bytes come back unchanged.
  auto data = run_and_capture({"wl-paste", "--no-newline", "--type", type}, 5000);
  // Empty output counts as no data.
  if (!data || data->empty()) return std::nullopt;
  return data;
}

bool on_x11() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

}  // namespace

std::optional<std::string> clipboard_text() {
  // Without SDL's video subsystem there is no window to read the clipboard through, so nothing is
  // read.
  if (!SDL_WasInit(SDL_INIT_VIDEO) || !SDL_HasClipboardText()) return std::nullopt;
  char* t = SDL_GetClipboardText();
  if (!t) return std::nullopt;
  std::string s = t;
  // SDL hands over its own allocation, which is freed once the text is copied into s.
  SDL_free(t);
  return s;
}

bool set_clipboard_text(const std::string& text) {
  // SDL_SetClipboardText returns 0 on success.
  return SDL_WasInit(SDL_INIT_VIDEO) && SDL_SetClipboardText(text.c_str()) == 0;
}

namespace {

struct RunResult {
  bool started = false;
  bool timed_out = false;
  // Also -1 when the program never started.
  int status = -1;  // the exit status; -1 when a signal ended it
  std::string out;
};

// Runs a program (no shell) with its standard output captured, up to the time
// limit (0: none); a program still running then is killed.
RunResult run_program(const std::vector<std::string>& argv, int timeout_ms) {
  RunResult result;
  if (argv.empty()) return result;
  int fds[2];
  // Both ends are close-on-exec; only the write end dup2'd onto the child's stdout survives exec,
  // because dup2 clears that flag on the new descriptor.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Standard input comes from /dev/null, so a child that reads input sees end-of-file at once
  // instead of reading this process's stdin.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The p variant searches PATH for args[0].
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end here; otherwise read would never return 0, even after the
  // child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  result.started = true;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    // -1 makes poll block until the pipe has data or is closed; this is the case when there is no
    // time limit.
    int wait = -1;
    if (timeout_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait = int(left);
    }
    pollfd pfd{fds[0], POLLIN, 0};
    // On a timeout or an interruption the loop goes round again and recomputes the time left.
    if (poll(&pfd, 1, wait) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    // End of file, or a read error, ends the capture.
    if (n <= 0) break;
    result.out.append(buf, std::size_t(n));
  }
  close(fds[0]);
  // Only a timed-out child is killed. In every case waitpid reaps the child; if it has closed its
  // output but is still running, this blocks until it exits.
  if (result.timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // status stays -1 when the child did not exit normally, for example when it was ended by a
  // signal.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace

std::optional<std::string> run_and_capture(const std::vector<std::string>& argv, int timeout_ms) {
  RunResult r = run_program(argv, timeout_ms);
  // A program that did not start, ran out of time or exited non-zero gives nullopt; its standard
  // error is not captured.
  if (!r.started || r.timed_out || r.status != 0) return std::nullopt;
  return std::move(r.out);
}

std::optional<std::vector<std::uint8_t>> clipboard_image_png() {
  // Wayland is tried first; if it is detected but holds no image, the X11 path is not tried.
  if (on_wayland()) {
    auto data = wayland_clipboard("image/png");
    if (!data) return std::nullopt;
    return std::vector<std::uint8_t>(data->begin(), data->end());
  }
  // The X11 path needs a non-empty DISPLAY.
  if (on_x11()) return x11_clipboard({"image/png"});
  return std::nullopt;
}

std::vector<std::string> clipboard_files() {
  if (on_wayland()) {
    auto data = wayland_clipboard("text/uri-list");
    return data ? local_paths(*data) : std::vector<std::string>{};
  }
  if (!on_x11()) return {};
  // Listed in order of preference: a uri-list wins when the owner offers both.
  auto data = x11_clipboard({"text/uri-list", "x-special/gnome-copied-files"});
  if (!data) return {};
  return local_paths(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

namespace {

struct PortalReply {
  bool done = false;
  // Stays non-zero unless a Response sets it; only 0 counts as a completed pick below.
  std::uint32_t code = 2;
  std::vector<std::string> files;
};

// Handles the portal's Response signal: reads the response code and the "uris" entry of the
// results dictionary, turning each URI into a local path. done is set last, so the wait loop in
// portal_pick ends only after the files are stored.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* reply = static_cast<PortalReply*>(data);
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &reply->code, &results);
  GVariant* uris = results ? g_variant_lookup_value(results, "uris", G_VARIANT_TYPE("as")) : nullptr;
  if (uris) {
    GVariantIter it;
    const gchar* uri = nullptr;
    g_variant_iter_init(&it, uris);
    while (g_variant_iter_next(&it, "&s", &uri)) {
      // the portal only hands out local files; anything else is not a path
      if (gchar* path = g_filename_from_uri(uri, nullptr, nullptr)) {
        reply->files.emplace_back(path);
        g_free(path);
      }
    }
    g_variant_unref(uris);
  }
  if (results) g_variant_unref(results);
  reply->done = true;
}

// The desktop portal's file chooser; nullopt when no portal answers on the session bus.
std::optional<std::vector<std::string>> portal_pick(const FileDialog& dialog) {
  // only an existing session bus: never start one just to ask
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A bus is known from a non-empty address variable or from a bus socket under XDG_RUNTIME_DIR.
  bool bus_known = (address && *address) || (runtime && *runtime && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0);
  if (!bus_known) return std::nullopt;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return std::nullopt;
  }
  // Asks the bus daemon whether anyone holds the portal's name, within 2 seconds, so a missing
  // portal fails fast instead of reaching the OpenFile call, which has no limit.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &err);
  gboolean has = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
  }
  g_clear_error(&err);
  if (!has) {
    g_object_unref(bus);
    return std::nullopt;
  }

  // The counter keeps tokens unique within the process, and the pid keeps them apart across
  // processes.
  static std::atomic<unsigned> serial{0};
  std::string token = "pilsar" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  // A unique name such as ":1.42" becomes "1_42", the form the request object path uses.
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the leading ':'
  for (char& c : sender)
    if (c == '.') c = '_';
  // The path the portal will use for this request, built before the call so the subscription
  // exists before any Response can be sent.
  std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  // Pushed as the thread default, this context receives the subscription's dispatches, so
  // iterating it runs only this request's callback and not the application's own loop.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  PortalReply reply;
  guint sub = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop",
                                                 "org.freedesktop.portal.Request", "Response", handle.c_str(),
                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &reply, nullptr);
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(dialog.multiple));
  if (!dialog.patterns.empty()) {
    GVariantBuilder globs;
    g_variant_builder_init(&globs, G_VARIANT_TYPE("a(us)"));
    for (const auto& p : dialog.patterns) g_variant_builder_add(&globs, "(us)", 0u, p.c_str());
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    // A pattern list always gets a filter name, "Files" when none is given.
    std::string name = dialog.filter_name.empty() ? "Files" : dialog.filter_name;
    g_variant_builder_add(&filters, "(sa(us))", name.c_str(), &globs);
    g_variant_builder_add(&opts, "{sv}", "filters", g_variant_builder_end(&filters));
  }
  // OpenFile replies at once with the request object path; the chosen files come later in the
  // Response signal. -1 asks for GDBus's default call timeout.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.FileChooser", "OpenFile",
                                            g_variant_new("(ssa{sv})", "", dialog.title.c_str(), &opts),
                                            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  std::optional<std::vector<std::string>> out;
  if (r) {
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    // Compared as strings: handle is a std::string and path is a C string.
    if (path && handle != path) {
      // an older portal picked its own request path
      g_dbus_connection_signal_unsubscribe(bus, sub);
      sub = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop",
                                               "org.freedesktop.portal.Request", "Response", path, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_response, &reply, nullptr);
    }
    g_variant_unref(r);
    while (!reply.done) g_main_context_iteration(ctx, TRUE);
    // Any non-zero code gives an empty list, which pick_files reports as a cancellation. A failed
    // OpenFile call leaves out as nullopt instead, and the caller falls back to zenity or kdialog.
    out = reply.code == 0 ? reply.files : std::vector<std::string>{};
  }
  g_clear_error(&err);
  // Unsubscribed while ctx is still the thread default, before the context is popped and released.
  g_dbus_connection_signal_unsubscribe(bus, sub);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  g_object_unref(bus);
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> pick_files(const FileDialog& dialog) {
  // An empty list from the portal is returned as a cancellation; only nullopt leads on to the
  // helper programs.
  if (auto files = portal_pick(dialog)) return std::move(*files);
  std::vector<std::string> argv;
  if (on_path("zenity")) {
    // A newline separator matches the line splitting of the output below.
    argv = {"zenity", "--file-selection", "--separator=\n"};
    if (dialog.multiple) argv.push_back("--multiple");
    if (!dialog.title.empty()) argv.push_back("--title=" + dialog.title);
    if (!dialog.patterns.empty()) {
      // zenity's filter format is "Name | pattern pattern"; for example {"*.png", "*.jpg"} named
      // "Images" gives "--file-filter=Images | *.png *.jpg".
      std::string f = "--file-filter=" + (dialog.filter_name.empty() ? std::string("Files") : dialog.filter_name) + " |";
      for (const auto& p : dialog.patterns) f += " " + p;
      argv.push_back(f);
    }
  } else if (on_path("kdialog")) {
    // kdialog takes a start directory and a filter as positional arguments; index 3 holds the
    // filter and is filled in below, after the flags have been appended.
    argv = {"kdialog", "--getopenfilename", ".", ""};
    if (dialog.multiple) {
      argv.push_back("--multiple");
      argv.push_back("--separate-output");
    }
    std::string f;
    // Patterns joined with spaces: {"*.png", "*.jpg"} gives "*.png *.jpg".
    for (const auto& p : dialog.patterns) f += (f.empty() ? "" : " ") + p;
    argv[3] = f;
    if (!dialog.title.empty()) {
      argv.push_back("--title");
      argv.push_back(dialog.title);
    }
  } else {
    return std::unexpected(std::string("no file chooser (zenity or kdialog) is installed"));
  }
  // No time limit: the run lasts as long as the user keeps the chooser open.
  const RunResult run = run_program(argv, 0);
  if (!run.started) return std::unexpected(argv[0] + " could not be started");
  std::vector<std::string> files;
  // Both choosers exit with 1 when the user cancels; any other failure means
  // no chooser was shown (no display, a broken install).
  if (run.status == 1) return files;
  if (run.status != 0)
    return std::unexpected(argv[0] + (run.status < 0 ? std::string(" was ended by a signal")
                                                     : " failed with exit status " + std::to_string(run.status)));
  const std::string& out = run.out;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    // Empty lines, such as the one after a trailing newline, are skipped.
    if (end > start) files.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return files;
}

// Replaces whatever handler was installed before, which is why the runner calls this after
// SDL_Init.
void survive_x_errors() { XSetErrorHandler(log_x_error); }

}  // namespace pilsar::ui
