// The real window under a virtual X server: class, first frame, close request.
#include <SDL.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <variant>

#include "demo.hpp"
#include "ui/headless.hpp"
#include "ui/platform.hpp"
#include "ui/runner.hpp"

// Xlib's macros (Status, None, Bool) clash with C++ names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pilsar::ui {
namespace {

// Collected by inspect() on a worker thread and delivered to the application as a Message, so the
// test can check it after run() returns.
struct Report {
  // Raw xprop output; the test looks for the quoted class pair inside it.
  std::string wm_class;   // as xprop prints it
  std::string screenshot;
  bool urgent = false;  // after the application asked for attention
  bool icon = false;    // a 64 x 64 icon is set
  ui::Color corner;
  // Stays false if no window with the class "pilsar" appeared within the polling time, in which
  // case every other field keeps its default.
  bool found = false;
};
// Quit comes from the close-request subscription, Timeout from the safety timer, Tick from the 30
// ms timer, Streamed from the counter stream, WantAttention from inspect().
struct Quit {};
struct Timeout {};
struct Tick {};
struct WantAttention {};
struct Streamed {
  int n;
};

using Message = std::variant<demo::Msg, Report, Quit, Timeout, Tick, Streamed, WantAttention, Event>;

// The application state; update copies it into the test's outcome after every message, since the
// runner owns the App itself.
struct App {
  demo::State state;
  std::optional<Report> report;
  bool quit = false, timed_out = false;
  int ticks = 0, streamed = 0;
  std::vector<Event> window_events;
};

// Counted from the stream's start and stop callbacks, which may run off the main thread, hence
// atomic.
std::atomic<int> stream_starts{0}, stream_stops{0};

// Depth-first search of the window tree below w for the first window whose WM_CLASS class part
// equals cls; returns 0 when none matches. Both class-hint strings and the child list are released
// with XFree on every path.
Window find_window(Display* d, Window w, const char* cls) {
  XClassHint hint;
  if (XGetClassHint(d, w, &hint)) {
    bool ours = hint.res_class && std::string(hint.res_class) == cls;
    XFree(hint.res_name);
    XFree(hint.res_class);
    if (ours) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], cls);
    if (kids) XFree(kids);
  }
  return found;
}

// Runs on a worker thread while the window is up.
Report inspect(const Emitter& app) {
  // Stays a default Report, with found false, when the X display cannot be opened.
  Report r;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return r;
  Window w = 0;
  // Polls for up to 100 × 50 ms, about 5 seconds, until the window is mapped with its class.
  for (int i = 0; i < 100 && !w; ++i) {
    w = find_window(d, DefaultRootWindow(d), "pilsar");
    if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (w) {
    r.found = true;
    // The first frame: a loaded machine may take a while to paint it.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      XImage* probe = XGetImage(d, w, 2, 2, 1, 1, AllPlanes, ZPixmap);
      // The first frame counts as painted once the pixel at (2, 2) is anything but black; the
      // alpha byte is masked off.
      const bool painted = probe && (XGetPixel(probe, 0, 0) & 0xFFFFFF) != 0;
      if (probe) XDestroyImage(probe);
      if (painted) break;
    }
    r.wm_class = run_and_capture({"xprop", "-id", std::to_string(w), "WM_CLASS"}, 3000).value_or("");
    r.icon = run_and_capture({"xprop", "-id", std::to_string(w), "_NET_WM_ICON"}, 3000)
                 .value_or("")
                 .find("Icon (64 x 64)") != std::string::npos;
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    // Grabs the whole window to save it as ui-window.png under PILSAR_BINARY_DIR, or the working
    // directory when that is unset.
    XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (img) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
      auto* data = cairo_image_surface_get_data(s);
      int stride = cairo_image_surface_get_stride(s);
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
          *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) = std::uint32_t(XGetPixel(img, x, y));
      cairo_surface_mark_dirty(s);
      const char* dir = std::getenv("PILSAR_BINARY_DIR");
      r.screenshot = std::string(dir ? dir : ".") + "/ui-window.png";
      cairo_surface_write_to_png(s, r.screenshot.c_str());
      cairo_surface_destroy(s);
      // The corner pixel is split into 8-bit red, green and blue by shifting, for comparison with
      // the palette background.
      unsigned long px = XGetPixel(img, 2, 2);
      r.corner = Color::rgb8(std::uint8_t(px >> 16), std::uint8_t(px >> 8), std::uint8_t(px));
      XDestroyImage(img);
    }
    // attention is for a window without the focus
    XSetInputFocus(d, w, RevertToNone, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    XSetInputFocus(d, DefaultRootWindow(d), RevertToNone, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    app.emit(Message(WantAttention{}));
    // Polls for up to 100 × 20 ms, about 2 seconds, for the urgency flag in the window's WM hints.
    for (int i = 0; i < 100 && !r.urgent; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (XWMHints* hints = XGetWMHints(d, w)) {
        r.urgent = (hints->flags & XUrgencyHint) != 0;
        XFree(hints);
      }
    }
    // Resizes from outside so that the runner must report WindowResized with 900 × 600.
    XResizeWindow(d, w, 900, 600);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // what a window manager's close button sends
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // Sent straight to the window with no event mask; the runner turns it into the close-request
    // subscription's Quit message.
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  return r;
}

// Also checks the 64 × 64 RGBA default icon, which is 64 × 64 × 4 = 16384 bytes.
TEST(Window, OpensWithOurClassDrawsAndQuitsOnCloseRequest) {
  Settings settings;  // the default window icon is the toolkit's own
  ASSERT_EQ(window_icon_rgba().size(), 64u * 64u * 4u);
  App outcome;  // the application itself ends with the runner
  App* seen = &outcome;
  Program<App, Message> program;
  program.boot = [&] {
    auto app = std::make_unique<App>();
    // inspect() runs as a task alongside a 20-second timer, so a hung inspection ends the run with
    // timed_out set instead of blocking forever.
    Task t = Task::batch({Task::run([](Emitter e) { e.emit(Message(inspect(e))); }),
                          Task::after(std::chrono::seconds(20), Task::done(Message(Timeout{})))});
    return std::pair{std::move(app), std::move(t)};
  };
  // The report and the close request can arrive in either order; the program exits only once both
  // are in.
  program.update = [&outcome](App& app, Message m) -> Task {
    Task t = Task::none();
    if (auto* r = std::get_if<Report>(&m)) {
      app.report = *r;
      if (app.quit) t = Task::exit();  // the close request overtook the report
    }
    if (auto* d = std::get_if<demo::Msg>(&m)) demo::apply(app.state, *d);
    if (std::holds_alternative<Quit>(m)) {
      app.quit = true;
      if (app.report) t = Task::exit();
    }
    if (std::holds_alternative<Timeout>(m)) {
      app.timed_out = true;
      t = Task::exit();
    }
    if (std::holds_alternative<Tick>(m)) ++app.ticks;
    if (std::holds_alternative<WantAttention>(m)) t = Task::request_attention();
    if (auto* e = std::get_if<Event>(&m)) app.window_events.push_back(*e);
    if (std::holds_alternative<Streamed>(m)) ++app.streamed;
    // Copies the whole state after every message, so the outcome holds the last state even after
    // the runner has destroyed the App.
    outcome = app;
    return t;
  };
  program.view = [](const App& app) { return demo::view(app.state); };
  program.title = [](const App&) { return std::string("pilsar"); };
  // a timer, and a stream that is listed until it delivered three messages
  program.subscription = [](const App& app) {
    std::vector<Subscription> subs{Subscription::close_requests(Message(Quit{})),
                                   Subscription::events([](const Event& e) -> std::optional<Msg> {
                                     // Key presses and pointer moves are dropped; every other
                                     // window event is kept in window_events.
                                     if (e.type == Event::Type::KeyPressed || e.type == Event::Type::PointerMoved)
                                       return std::nullopt;
                                     return Msg(Message(e));
                                   }),
                                   Subscription::every(std::chrono::milliseconds(30),
                                                       [](auto) { return Msg(Message(Tick{})); })};
    // After the third Streamed message the stream is no longer listed, and the runner must stop it
    // exactly once.
    if (app.streamed < 3)
      subs.push_back(Subscription::stream("counter", [](Emitter e) {
        ++stream_starts;
        e.on_stop([] { ++stream_stops; });
        // The detached thread sends three messages through the emitter it copied, off the runner's
        // thread.
        std::thread([e] {
          for (int i = 0; i < 3; ++i) e.emit(Message(Streamed{i}));
        }).detach();
      }));
    return Subscription::batch(std::move(subs));
  };

  auto result = run(settings, program);
  ASSERT_TRUE(result) << result.error().describe();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->timed_out);
  EXPECT_TRUE(seen->quit);
  ASSERT_TRUE(seen->report);
  EXPECT_TRUE(seen->report->found);
  // xprop prints WM_CLASS as the instance and class in quotes, and both must be "pilsar".
  EXPECT_NE(seen->report->wm_class.find("\"pilsar\", \"pilsar\""), std::string::npos) << seen->report->wm_class;
  EXPECT_TRUE(seen->report->urgent);
  EXPECT_TRUE(seen->report->icon);
  bool opened = false, resized = false;
  for (const Event& e : seen->window_events) {
    // The window must open at 1280 × 720 and later report the 900 × 600 size set by inspect().
    opened |= e.type == Event::Type::WindowOpened && e.width == 1280 && e.height == 720;
    resized |= e.type == Event::Type::WindowResized && e.width == 900 && e.height == 600;
  }
  EXPECT_TRUE(opened);
  EXPECT_TRUE(resized);
  bool focused = false, unfocused = false;
  for (const Event& e : seen->window_events) {
    focused |= e.type == Event::Type::WindowFocused;
    // An unfocus counts only after a focus has been seen, so the order matters.
    unfocused |= focused && e.type == Event::Type::WindowUnfocused;
  }
  EXPECT_TRUE(focused && unfocused);
  EXPECT_GT(seen->ticks, 0);
  EXPECT_EQ(seen->streamed, 3);
  EXPECT_EQ(stream_starts, 1);  // kept running across rebuilds while listed
  EXPECT_EQ(stream_stops, 1);   // cancelled once no longer listed
  // Only red and blue are compared, each within 2 / 255, at the corner pixel (2, 2).
  Color bg = dark_palette().background;
  EXPECT_NEAR(seen->report->corner.r, bg.r, 2.0 / 255);
  EXPECT_NEAR(seen->report->corner.b, bg.b, 2.0 / 255);
}

// Frames after the first paint only what changed and show only those parts:
// after a run of changes the window shows what a fresh frame of the last
// state paints.
TEST(Window, ShowsTheChangedPartsOfEachFrame) {
  // Pixels masked to RGB so that they compare equal whatever the alpha byte holds.
  struct Shot {
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
    int width = 0, height = 0;
  };
  struct ShotApp {
    int n = 0;
    std::optional<Shot> shot;
    bool timed_out = false;
  };
  using ShotMessage = std::variant<Tick, Shot, Timeout>;
  constexpr int kLast = 8;
  // Each bar's height is 20 + 13 × ((i + n) mod 7) and only bar n is accent-coloured; at n = 8,
  // bar 0 is 20 + 13 × 1 = 33 high and the lower bar is 40 + 20 × 8 = 200 wide, so every tick
  // moves several regions.
  auto view = [](int n) {
    const Palette& p = dark_palette();
    std::vector<Element> bars;
    for (int i = 0; i < 10; ++i)
      bars.push_back(container(space()).width(Fixed(24)).height(Fixed(float(20 + 13 * ((i + n) % 7)))).style(
          rounded_fill_style(i == n ? p.accent : p.surface_raised, p.text, 4)));
    return container(column({text("tick " + std::to_string(n)).size(18), row(std::move(bars)).spacing(6).height(Fixed(120)),
                             container(space(Fixed(float(40 + 20 * n)), Fixed(30))).style(
                                 rounded_fill_style(p.success, p.text, 8))})
                         .spacing(16)
                         .padding(24))
        .width(Fill)
        .height(Fill)
        .style(card_style(p.background, p.text));
  };
  ShotApp outcome;
  Program<ShotApp, ShotMessage> program;
  program.boot = [] {
    return std::pair{std::make_unique<ShotApp>(),
                     Task::after(std::chrono::seconds(15), Task::done(ShotMessage(Timeout{})))};
  };
  program.update = [&outcome](ShotApp& app, ShotMessage m) -> Task {
    Task t = Task::none();
    // At the eighth tick a capture is scheduled 300 ms later, giving the runner time to present
    // that frame.
    if (std::holds_alternative<Tick>(m) && ++app.n == kLast)
      t = Task::after(std::chrono::milliseconds(300), Task::run([](Emitter e) {
                        Shot shot;
                        if (Display* d = XOpenDisplay(nullptr)) {
                          if (Window w = find_window(d, DefaultRootWindow(d), "pilsar")) {
                            XWindowAttributes a;
                            XGetWindowAttributes(d, w, &a);
                            if (XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes,
                                                        ZPixmap)) {
                              shot.width = a.width;
                              shot.height = a.height;
                              for (int y = 0; y < a.height; ++y)
                                for (int x = 0; x < a.width; ++x)
                                  shot.pixels.push_back(std::uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF);
                              XDestroyImage(img);
                            }
                          }
                          XCloseDisplay(d);
                        }
                        e.emit(ShotMessage(std::move(shot)));
                      }));
    if (auto* shot = std::get_if<Shot>(&m)) app.shot = std::move(*shot);
    if (std::holds_alternative<Timeout>(m)) app.timed_out = true;
    outcome = app;
    // Exits once the capture or the 15-second timeout has arrived.
    return app.shot || app.timed_out ? Task::exit() : t;
  };
  program.view = [&view](const ShotApp& app) { return view(app.n); };
  program.subscription = [](const ShotApp& app) {
    // The timer stops at kLast, so nothing changes after the last state and the capture shows it
    // settled.
    if (app.n >= kLast) return Subscription::none();
    return Subscription::every(std::chrono::milliseconds(40), [](auto) { return Msg(ShotMessage(Tick{})); });
  };
  auto result = run(Settings{}, program);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.shot);
  ASSERT_EQ(outcome.shot->width, 1280);
  ASSERT_EQ(outcome.shot->height, 720);

  // An off-screen harness paints the last state in a single full frame; the on-screen result of
  // eight partial updates must match it pixel for pixel.
  Harness fresh(1280, 720);
  fresh.view([&view] { return view(kLast); });
  fresh.frame();
  std::vector<std::uint32_t> expected = fresh.pixels();
  for (auto& px : expected) px &= 0xFFFFFF;
  std::size_t differ = 0, first = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (expected[i] != outcome.shot->pixels[i] && differ++ == 0) first = i;
  EXPECT_EQ(differ, 0u) << "first at (" << first % 1280 << ", " << first / 1280 << ")";
}

// A real drag and drop needs a drag source speaking the X drop protocol; the
// event SDL makes of one is queued here instead, as SDL would queue it.
TEST(Window, DroppedFilesReachTheApplication) {
  struct Dropped {
    std::string path;
  };
  struct DropApp {
    std::vector<std::string> paths;
    bool timed_out = false;
  };
  using DropMessage = std::variant<Dropped, Timeout>;
  DropApp outcome;
  Program<DropApp, DropMessage> program;
  program.boot = [] {
    // Queues two SDL_DROPFILE events, one path with a space and one with non-ASCII letters, so
    // paths must arrive byte for byte and in order.
    Task drop = Task::run([](Emitter) {
      for (const char* path : {"/tmp/one picture.png", "/tmp/ñandú.webp"}) {
        SDL_Event ev{};
        ev.type = SDL_DROPFILE;
        ev.drop.file = SDL_strdup(path);  // the runner frees it, as with SDL's own
        SDL_PushEvent(&ev);
      }
    });
    return std::pair{std::make_unique<DropApp>(),
                     Task::batch({std::move(drop), Task::after(std::chrono::seconds(10), Task::done(DropMessage(Timeout{})))})};
  };
  program.update = [&outcome](DropApp& app, DropMessage m) -> Task {
    if (auto* d = std::get_if<Dropped>(&m)) app.paths.push_back(d->path);
    if (std::holds_alternative<Timeout>(m)) app.timed_out = true;
    outcome = app;
    // Exits once both paths have arrived or the 10-second timer fired.
    return app.paths.size() == 2 || app.timed_out ? Task::exit() : Task::none();
  };
  program.view = [](const DropApp&) { return text("drop here"); };
  program.subscription = [](const DropApp&) {
    return Subscription::events([](const Event& e) -> std::optional<Msg> {
      // Only FileDropped events become messages; every other event is dropped.
      if (e.type != Event::Type::FileDropped) return std::nullopt;
      return Msg(DropMessage(Dropped{e.path}));
    });
  };
  auto result = run(Settings{}, program);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.paths, (std::vector<std::string>{"/tmp/one picture.png", "/tmp/ñandú.webp"}));
}

}  // namespace
}  // namespace pilsar::ui
