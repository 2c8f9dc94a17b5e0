/*
 * Runs the application: Loop starts an asio io_context on its own threads plus a thread pool for
 * blocking work, opens an SDL window drawn in software with cairo, and calls the program's boot,
 * update, view, title, theme and subscription callbacks on the interface thread. Work finishing on
 * other threads reaches the loop only through the Inbox, which queues messages and posts an SDL
 * user event to wake the wait. Each turn renders if needed, waits for SDL events up to the next
 * timer, delayed task or engine wake-up, turns events into messages, feeds them through update,
 * carries out the returned Tasks, and rebuilds subscriptions and the view. At shutdown the inbox
 * closes before the engine and window go, and the executor stops last.
 */
#include "ui/runner.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.hpp"
#include "ui/emitter_state.hpp"
#include "ui/engine.hpp"
#include "ui/fonts.hpp"
#include "ui/platform.hpp"
#include "ui/sdl_input.hpp"

namespace pilsar::ui {
namespace {

constexpr const char* TARGET = "pilsar_client::ui";
using Clock = std::chrono::steady_clock;

// Messages arriving from other threads; wakes the event loop.
struct Inbox {
  std::mutex mutex;
  std::deque<Msg> queue;
  // Cleared by close(); pushes after that are dropped.
  bool alive = true;
  // Uint32(-1) is what SDL_RegisterEvents returns when no event type is left; with it, messages
  // are still queued but nobody is woken.
  Uint32 wake_event = 0;

  // Only a push onto an empty queue posts a wake event: later pushes join a queue that take() will
  // drain whole. The event is posted after the lock is released.
  void push(Msg m) {
    bool was_empty;
    {
      std::lock_guard lock(mutex);
      if (!alive) return;
      was_empty = queue.empty();
      queue.push_back(std::move(m));
    }
    if (was_empty && wake_event != Uint32(-1)) {
      SDL_Event ev{};
      ev.type = wake_event;
      SDL_PushEvent(&ev);
    }
  }

  std::deque<Msg> take() {
    std::lock_guard lock(mutex);
    // Hands over everything queued in one swap, so the loop handles each arrival batch in one
    // step.
    return std::exchange(queue, {});
  }

  // The dropped messages go outside the lock: letting go of one may push
  // another (a channel event hands its place to the next).
  void close() {
    // Declared before the lock guard, so it is destroyed after the guard releases the mutex; that
    // is how the dropped messages end up outside the lock.
    std::deque<Msg> dropped;
    std::lock_guard lock(mutex);
    alive = false;
    dropped.swap(queue);
  }
};

struct Timer {
  std::chrono::milliseconds period;
  // The next due time; tick builds the message from the time the timer actually fires.
  Clock::time_point next;
  std::function<Msg(Clock::time_point)> tick;
};

struct Delayed {
  Clock::time_point at;
  // A Task from Task::After, run once at is reached.
  Task task;
};

class Loop {
 public:
  Loop(const Settings& s, ProgramCore p) : settings_(s), program_(std::move(p)) {}

  std::expected<void, RunError> run() {
    // The executor comes first: the inbox, new_emitter and run_task all rely on it, and every
    // failure path after this point stops it again.
    if (auto r = start_executor(); !r) return r;
    auto stop_executor = [this] { shutdown(); };
    if (auto r = open_window(); !r) {
      stop_executor();
      return r;
    }
    // Fonts are registered before the engine exists, since it measures text with them.
    register_fonts();
    engine_ = std::make_unique<Engine>(services());
    engine_->set_window_focused((SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0);
    // A copy of the dark theme carrying the configured text size and font; a program's theme
    // callback can replace it at each rebuild.
    auto base = std::make_shared<Theme>(*theme_for(dark_palette()));
    base->text_size = settings_.default_text_size;
    base->font = settings_.default_font;
    theme_ = base;
    engine_->set_theme(theme_);
    // The boot's tasks run against the first view, so a start-up focus finds its input.
    Task first = program_.boot();
    rebuild();
    run_task(first);
    event_loop();
    // Runs while the window and executor are still up.
    if (program_.ended) program_.ended();
    inbox_->close();  // late results from workers are dropped, not pushed at a closed window
    engine_.reset();
    close_window();
    stop_executor();
    return {};
  }

 private:
  // ----- executor -----

  std::expected<void, RunError> start_executor() {
    try {
      io_ = std::make_unique<asio::io_context>();
      guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
      // At least one io thread; the work guard keeps io_->run() from returning while the context
      // has no work.
      for (int i = 0; i < std::max(1, settings_.io_threads); ++i) threads_.emplace_back([this] { io_->run(); });
      pool_ = std::make_unique<asio::thread_pool>(std::size_t(std::max(1, settings_.blocking_threads)));
    } catch (const std::exception& e) {
      // Joins any threads already started, since destroying a joinable std::thread would terminate
      // the process.
      shutdown();
      return std::unexpected(RunError{"creating the asynchronous executor", e.what()});
    }
    inbox_ = std::make_shared<Inbox>();
    // Registered again in open_window once SDL is initialised.
    inbox_->wake_event = SDL_RegisterEvents(1);
    return {};
  }

  // Safe after a partial start, since every step checks for null. Stream and task emitters are
  // stopped, the guard released and io stopped so each run() returns, the io threads joined, then
  // the pool stopped and joined.
  void shutdown() {
    if (inbox_) inbox_->close();
    for (auto& [id, st] : streams_) st->stop();
    streams_.clear();
    for (auto& st : tasks_) st->stop();
    tasks_.clear();
    guard_.reset();
    if (io_) io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (pool_) {
      pool_->stop();
      pool_->join();
    }
  }

  // ----- window -----

  std::expected<void, RunError> open_window() {
    const auto& w = settings_.window;
    // Overwrite is off: a class already set in the environment wins.
    setenv("SDL_VIDEO_X11_WMCLASS", w.app_id.c_str(), 0);
    setenv("SDL_VIDEO_WAYLAND_WMCLASS", w.app_id.c_str(), 0);
    SDL_SetHint(SDL_HINT_APP_NAME, w.app_id.c_str());
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Closing the last window produces no quit; it arrives as CloseRequested and the program
    // decides.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");  // the window's own shared-memory buffer
    // Only a real desktop session: without one SDL would fall back to the
    // console or an invisible off-screen window that nobody can close.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
      return std::unexpected(RunError{"creating the window", SDL_GetError()});
    // Registering the wake event again now that SDL is up; the Inbox made by start_executor is the
    // one updated.
    survive_x_errors();  // after SDL's own, which ends the process like Xlib's
    if (inbox_) inbox_->wake_event = SDL_RegisterEvents(1);
    if (program_.before_window) program_.before_window();
    Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI | (w.resizable ? SDL_WINDOW_RESIZABLE : 0);
    window_ = SDL_CreateWindow(w.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w.width, w.height, flags);
    if (!window_) {
      RunError e{"creating the window", SDL_GetError()};
      SDL_Quit();
      return std::unexpected(e);
    }
    set_class_hint();
    // The built-in icon is 64 pixels; a supplied one uses icon_size. The size check makes sure
    // side * side * 4 bytes exist before SDL reads them; a 32-pixel icon needs 4096.
    std::vector<std::uint8_t> pixels = w.icon_rgba.empty() ? window_icon_rgba() : w.icon_rgba;
    int side = w.icon_rgba.empty() ? 64 : w.icon_size;
    if (pixels.size() >= std::size_t(side * side * 4)) {
      SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), side, side, 32, side * 4,
                                                             SDL_PIXELFORMAT_RGBA32);
      if (icon) {
        SDL_SetWindowIcon(window_, icon);
        SDL_FreeSurface(icon);
      }
    }
    // Frames are drawn in software straight into the window's own surface, and
    // only the parts that changed are shown; no GPU driver is loaded.
    if (!SDL_GetWindowSurface(window_)) {
      RunError e{"creating the graphics back-end", SDL_GetError()};
      SDL_DestroyWindow(window_);
      window_ = nullptr;
      SDL_Quit();
      return std::unexpected(e);
    }
    // Text input stays off until the engine asks for it through Services::text_input.
    SDL_StopTextInput();
    title_ = w.title;
    return {};
  }

  // SDL names the X11 class after the executable; the class is ours to choose.
  void set_class_hint() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11) return;
    XClassHint hint;
    std::string id = settings_.window.app_id;
    hint.res_name = id.data();
    hint.res_class = id.data();
    XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
    XFlush(info.info.x11.display);
  }

  void close_window() {
    // Cursors are freed before SDL_Quit, which ends the video subsystem they belong to.
    for (auto& [k, c] : cursors_) SDL_FreeCursor(c);
    cursors_.clear();
    if (frame_) cairo_surface_destroy(frame_);
    frame_ = nullptr;
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
    SDL_Quit();
  }

  Services services() {
    Services s;
    s.read_clipboard = [] { return clipboard_text(); };
    s.write_clipboard = [](const std::string& t) { set_clipboard_text(t); };
    s.text_input = [this](bool active, Rect caret) {
      if (active && !SDL_IsTextInputActive()) SDL_StartTextInput();
      if (!active && SDL_IsTextInputActive()) SDL_StopTextInput();
      // The caret rectangle tells the input method where to put its candidate window; a
      // zero-height caret leaves the last one in place, and the width is at least 1.
      if (active && caret.h > 0) {
        SDL_Rect r{int(caret.x), int(caret.y), std::max(1, int(caret.w)), int(caret.h)};
        SDL_SetTextInputRect(&r);
      }
      (void)this;
    };
    return s;
  }

  // ----- tasks and subscriptions -----

  std::shared_ptr<Emitter::State> new_emitter() {
    auto st = std::make_shared<Emitter::State>();
    std::weak_ptr<Inbox> inbox = inbox_;
    // The sink holds only a weak_ptr, so an emitter that outlives the loop pushes nowhere once the
    // inbox is gone.
    st->sink = [inbox](Msg m) {
      if (auto in = inbox.lock()) in->push(std::move(m));
    };
    st->io_context = io_.get();
    return st;
  }

  // Carries out one Task's actions in order. Done messages wait in pending_ for the next round of
  // apply; Perform work runs on the blocking pool and a thrown exception only logs, with no
  // message; Run work runs on io_ with an Emitter tracked in tasks_ so shutdown can stop it; the
  // clipboard is read on this thread at once.
  void run_task(Task task) {
    for (auto& a : task.actions()) {
      switch (a.type) {
        case Task::Type::Done: pending_.push_back(std::move(a.msg)); break;
        case Task::Type::Perform: {
          std::weak_ptr<Inbox> inbox = inbox_;
          asio::post(*pool_, [work = std::move(a.work), inbox] {
            Msg m;
            try {
              m = work();
            } catch (const std::exception& e) {
              log::error(TARGET, "background task failed: {}", e.what());
              return;
            }
            if (auto in = inbox.lock()) in->push(std::move(m));
          });
          break;
        }
        case Task::Type::Run: {
          auto st = new_emitter();
          tasks_.push_back(st);
          asio::post(*io_, [work = std::move(a.run), st] {
            try {
              work(Emitter(st));
            } catch (const std::exception& e) {
              log::error(TARGET, "background task failed: {}", e.what());
            }
          });
          break;
        }
        case Task::Type::ReadClipboard: pending_.push_back(a.clipboard(clipboard_text())); break;
        case Task::Type::After: delayed_.push_back({Clock::now() + a.delay, std::move(*a.then)}); break;
        case Task::Type::Focus: case Task::Type::FocusNext: case Task::Type::FocusPrevious:
        case Task::Type::SelectAll: case Task::Type::ScrollTo: case Task::Type::ScrollToEnd:
          view_actions_.push_back(a);  // for the view this update leads to
          break;
        case Task::Type::WriteClipboard: set_clipboard_text(a.text); break;
        case Task::Type::Attention: SDL_FlashWindow(window_, SDL_FLASH_UNTIL_FOCUSED); break;
        case Task::Type::Exit: quit_ = true; break;
      }
    }
    // forget finished emitters that nobody holds any more
    std::erase_if(tasks_, [](const auto& st) { return st.use_count() == 1; });
  }

  // Rebuilds the subscription set from program state after each update, matching recipes by
  // identity so running ones carry over. A repeated identity gets a counter suffix: two "tick"
  // recipes become "tick" and "tick#1". A new timer first fires one period from now; new streams
  // start on io_.
  void resubscribe() {
    if (!program_.subscription) return;
    Subscription subs = program_.subscription();
    std::map<std::string, int> seen;
    std::map<std::string, Timer> timers;
    std::vector<std::function<std::optional<Msg>(const Event&)>> listeners;
    std::map<std::string, std::shared_ptr<Emitter::State>> streams;
    auto now = Clock::now();
    for (const auto& r : subs.recipes()) {
      std::string id = r.identity;
      if (int n = seen[r.identity]++; n > 0) id += "#" + std::to_string(n);
      switch (r.type) {
        case Subscription::Type::Timer: {
          auto it = timers_.find(id);
          Timer t{r.period, now + r.period, r.tick};
          // An existing timer keeps its due time, so a rebuild never restarts its period; its
          // period and tick come from the new recipe.
          if (it != timers_.end()) t.next = it->second.next;
          timers[id] = std::move(t);
          break;
        }
        case Subscription::Type::Events: listeners.push_back(r.filter); break;
        case Subscription::Type::Stream: {
          auto it = streams_.find(id);
          if (it != streams_.end()) {
            streams[id] = it->second;
            // Removed from the old map so that whatever is left there at the end is what the new
            // set dropped.
            streams_.erase(it);
          } else {
            auto st = new_emitter();
            streams[id] = st;
            asio::post(*io_, [start = r.start, st] {
              try {
                start(Emitter(st));
              } catch (const std::exception& e) {
                log::error(TARGET, "subscription failed: {}", e.what());
              }
            });
          }
          break;
        }
      }
    }
    // Only streams absent from the new set are still here, and they are stopped.
    for (auto& [id, st] : streams_) st->stop();
    streams_ = std::move(streams);
    timers_ = std::move(timers);
    listeners_ = std::move(listeners);
  }

  // Subscriptions, title, theme and view are refreshed in that order; view actions are applied
  // last, to the view just set.
  void rebuild() {
    resubscribe();
    if (program_.title) {
      std::string t = program_.title();
      if (t != title_) {
        title_ = t;
        SDL_SetWindowTitle(window_, t.c_str());
      }
    }
    if (program_.theme) {
      auto th = program_.theme();
      // Compared by pointer: only a different Theme object reaches the engine.
      if (th && th != theme_) {
        theme_ = th;
        engine_->set_theme(th);
      }
    }
    engine_->set_view(program_.view());
    apply_view_actions();
  }

  void apply_view_actions() {
    for (auto& a : std::exchange(view_actions_, {})) engine_->apply(a);
  }

  // Runs update on each message; the Done messages the resulting tasks queue form the next round.
  // After 64 rounds the rest waits in pending_, and wait_ms then returns 0, so a program that
  // keeps answering itself cannot starve the event loop. The view is rebuilt once per batch.
  void apply(std::vector<Msg> batch) {
    for (int round = 0; !batch.empty() && round < 64; ++round) {
      for (auto& m : batch) run_task(program_.update(std::move(m)));
      batch = std::exchange(pending_, {});
    }
    if (!batch.empty()) pending_ = std::move(batch);  // the rest waits for the next turn
    rebuild();
  }

  // ----- events -----

  void broadcast(const Event& e, std::vector<Msg>& out) {
    // Every listener sees the event; those that return a message add it to out.
    for (auto& f : listeners_)
      if (auto m = f(e)) out.push_back(std::move(*m));
  }

  void window_size(float& w, float& h) {
    int iw = 0, ih = 0;
    SDL_GetWindowSize(window_, &iw, &ih);
    w = float(iw);
    h = float(ih);
  }

  // Window events become Events for the subscribed listeners. Input goes to the engine first;
  // pointer moves and keys are then broadcast, with captured telling listeners whether the engine
  // used the key. Messages the widgets produced are collected after every event.
  void process(const SDL_Event& ev, std::vector<Msg>& out) {
    Event e;
    switch (ev.type) {
      case SDL_WINDOWEVENT:
        switch (ev.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            e.type = Event::Type::CloseRequested;
            broadcast(e, out);
            break;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
            engine_->set_window_focused(true);
            e.type = Event::Type::WindowFocused;
            broadcast(e, out);
            break;
          case SDL_WINDOWEVENT_FOCUS_LOST:
            engine_->set_window_focused(false);
            e.type = Event::Type::WindowUnfocused;
            broadcast(e, out);
            break;
          case SDL_WINDOWEVENT_SHOWN:
            if (!opened_) {
              opened_ = true;
              e.type = Event::Type::WindowOpened;
              window_size(e.width, e.height);
              broadcast(e, out);
            }
            show_all_ = true;
            break;
          case SDL_WINDOWEVENT_SIZE_CHANGED:
            e.type = Event::Type::WindowResized;
            window_size(e.width, e.height);
            broadcast(e, out);
            engine_->repaint_all();  // the surface is made anew
            break;
          // The surface still holds the last frame: shown again, not drawn again.
          case SDL_WINDOWEVENT_EXPOSED: show_all_ = true; break;
          case SDL_WINDOWEVENT_LEAVE: {
            InputEvent ie;
            ie.type = InputEvent::Type::PointerLeft;
            engine_->handle(ie);
            break;
          }
          default: break;
        }
        break;
      case SDL_DROPFILE:
        if (ev.drop.file) {
          e.type = Event::Type::FileDropped;
          e.path = ev.drop.file;
          // SDL allocates the dropped path; it is freed once copied into the event.
          SDL_free(ev.drop.file);
          broadcast(e, out);
        }
        break;
      default: {
        std::optional<InputEvent> ie = translate(ev);
        if (!ie) break;
        bool captured = engine_->handle(*ie);
        if (ie->type == InputEvent::Type::PointerMoved) {
          e.type = Event::Type::PointerMoved;
          e.x = ie->x;
          e.y = ie->y;
          broadcast(e, out);
        } else if (ie->type == InputEvent::Type::KeyPressed || ie->type == InputEvent::Type::KeyReleased) {
          e.type = ie->type == InputEvent::Type::KeyPressed ? Event::Type::KeyPressed : Event::Type::KeyReleased;
          e.key = ie->key;
          e.captured = captured;
          broadcast(e, out);
        }
        break;
      }
    }
    for (auto& m : engine_->take_messages()) out.push_back(std::move(m));
  }

  // One SDL cursor per shape, created on first use and freed in close_window; shapes without a
  // mapping here get the arrow.
  SDL_Cursor* system_cursor(Cursor c) {
    auto it = cursors_.find(c);
    if (it != cursors_.end()) return it->second;
    SDL_SystemCursor id = c == Cursor::Pointer ? SDL_SYSTEM_CURSOR_HAND
                          : c == Cursor::Text  ? SDL_SYSTEM_CURSOR_IBEAM
                          : c == Cursor::Grab  ? SDL_SYSTEM_CURSOR_SIZEALL
                                               : SDL_SYSTEM_CURSOR_ARROW;
    SDL_Cursor* cur = SDL_CreateSystemCursor(id);
    cursors_[c] = cur;
    return cur;
  }

  // Draws what changed into the window's surface and shows those parts. A
  // surface of another pixel layout than cairo's gets them through a frame of
  // our own, converted by SDL.
  void render() {
    float ww, wh;
    window_size(ww, wh);
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface || surface->w <= 0 || surface->h <= 0 || ww <= 0 || wh <= 0) {
      if (!surface) log::error(TARGET, "cannot get the window's surface: {}", SDL_GetError());
      return;
    }
    // A new surface, or one of another size, holds none of the old frame, so everything is
    // repainted and shown.
    if (surface != surface_ || surface->w != surface_w_ || surface->h != surface_h_) {
      surface_ = surface;
      surface_w_ = surface->w;
      surface_h_ = surface->h;
      engine_->repaint_all();
      show_all_ = true;
    }
    const Uint32 format = surface->format->format;
    // These two formats share cairo's packed 32-bit layout, so cairo draws straight into the
    // window's pixels; any other goes through frame_.
    const bool direct = format == SDL_PIXELFORMAT_RGB888 || format == SDL_PIXELFORMAT_ARGB8888;
    cairo_surface_t* target = nullptr;
    if (direct) {
      // A surface that cannot be locked skips this frame.
      if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
      target = cairo_image_surface_create_for_data(static_cast<unsigned char*>(surface->pixels),
                                                   format == SDL_PIXELFORMAT_RGB888 ? CAIRO_FORMAT_RGB24
                                                                                    : CAIRO_FORMAT_ARGB32,
                                                   surface->w, surface->h, surface->pitch);
    } else {
      if (!frame_ || cairo_image_surface_get_width(frame_) != surface->w ||
          cairo_image_surface_get_height(frame_) != surface->h) {
        if (frame_) cairo_surface_destroy(frame_);
        frame_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, surface->w, surface->h);
        // A newly created frame is blank, so everything must be drawn into it.
        engine_->repaint_all();
      }
      // An extra reference, so the destroy below releases only this frame's use and frame_ stays
      // alive.
      target = cairo_surface_reference(frame_);
    }
    cairo_t* cr = cairo_create(target);
    // The engine draws in window units; the scale maps them to surface pixels. A 1280-unit window
    // on a 2560-pixel surface scales by 2.
    cairo_scale(cr, double(surface->w) / ww, double(surface->h) / wh);
    engine_->resize(ww, wh);
    std::vector<PixelRect> painted = engine_->draw(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    std::vector<SDL_Rect> rects;
    for (const PixelRect& r : painted) rects.push_back({r.x, r.y, r.w, r.h});
    if (direct) {
      if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    } else {
      SDL_Surface* from = SDL_CreateRGBSurfaceWithFormatFrom(
          cairo_image_surface_get_data(frame_), surface->w, surface->h, 32, cairo_image_surface_get_stride(frame_),
          SDL_PIXELFORMAT_ARGB8888);
      if (from) {
        for (SDL_Rect r : rects) SDL_BlitSurface(from, &r, surface, &r);
        SDL_FreeSurface(from);
      }
    }
    // show_all_ is cleared here, whichever branch runs.
    if (std::exchange(show_all_, false))
      SDL_UpdateWindowSurface(window_);
    else if (!rects.empty())
      SDL_UpdateWindowSurfaceRects(window_, rects.data(), int(rects.size()));
    // Each setting is a request to the X server, and most frames keep the shape.
    if (Cursor c = engine_->cursor(); c != cursor_shown_) {
      SDL_SetCursor(system_cursor(c));
      cursor_shown_ = c;
    }
  }

  // Milliseconds to wait: 0 when messages are pending, -1 (wait without limit) when nothing is
  // scheduled, else the time to the earliest timer, delayed task or engine wake-up. Rounding up
  // avoids waking just before a deadline: 2.3 ms becomes 3. The clamp to one day keeps the value
  // inside an int.
  int wait_ms() {
    if (!pending_.empty()) return 0;
    std::optional<Clock::time_point> next;
    for (auto& [id, t] : timers_) next = next ? std::min(*next, t.next) : t.next;
    for (auto& d : delayed_) next = next ? std::min(*next, d.at) : d.at;
    if (auto blink = engine_->next_wake()) next = next ? std::min(*next, *blink) : *blink;
    if (!next) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return int(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
  }

  // Each due timer ticks once per call, however many periods have passed. If the next due time is
  // still in the past, it moves to now plus one period, so missed ticks are not replayed: with a
  // 100 ms period, due at 1000 and now at 1350, one tick fires and the next is due at 1450.
  void fire_timers(std::vector<Msg>& out) {
    auto now = Clock::now();
    for (auto& [id, t] : timers_) {
      if (t.next > now) continue;
      out.push_back(t.tick(now));
      t.next += t.period;
      if (t.next <= now) t.next = now + t.period;
    }
    // Due tasks are gathered first because run_task may add to delayed_ while they run.
    std::vector<Task> due;
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->at <= now) {
        due.push_back(std::move(it->task));
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : due) run_task(std::move(t));
  }

  void event_loop() {
    while (!quit_) {
      // Drawn before waiting, so the frame shows the last applied update.
      if (engine_->dirty() || show_all_) render();
      SDL_Event ev;
      int timeout = wait_ms();
      // A timeout of -1 waits for the next event without limit.
      bool got = timeout < 0 ? SDL_WaitEvent(&ev) == 1 : SDL_WaitEventTimeout(&ev, timeout) == 1;
      while (got && !quit_) {
        std::vector<Msg> out;
        // The wake event carries no data; the inbox is drained below, after the queued SDL events.
        if (ev.type != inbox_->wake_event) process(ev, out);
        // Each event's messages are applied before the next event is read, so later input meets
        // the updated view.
        if (!out.empty()) apply(std::move(out));
        got = SDL_PollEvent(&ev) == 1;
      }
      std::vector<Msg> out = std::exchange(pending_, {});
      for (auto& m : inbox_->take()) out.push_back(std::move(m));
      fire_timers(out);
      // Picks up Done messages from the delayed tasks that fire_timers just ran.
      for (auto& m : std::exchange(pending_, {})) out.push_back(std::move(m));
      if (!out.empty() && !quit_) apply(std::move(out));
      apply_view_actions();  // from delayed tasks that brought no message
    }
  }

  Settings settings_;
  ProgramCore program_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::shared_ptr<Inbox> inbox_;
  std::vector<std::shared_ptr<Emitter::State>> tasks_;

  SDL_Window* window_ = nullptr;
  SDL_Surface* surface_ = nullptr;  // the window's, as last drawn on
  int surface_w_ = 0, surface_h_ = 0;
  cairo_surface_t* frame_ = nullptr;  // our own frame, when the window's pixels are laid out otherwise
  std::map<Cursor, SDL_Cursor*> cursors_;
  // Empty at first, so the first frame always sets a cursor.
  std::optional<Cursor> cursor_shown_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<const Theme> theme_;
  std::string title_;

  std::vector<Msg> pending_;
  std::vector<Task::Action> view_actions_;  // focus and scrolling, after the next rebuild
  std::map<std::string, Timer> timers_;
  std::vector<Delayed> delayed_;
  std::vector<std::function<std::optional<Msg>(const Event&)>> listeners_;
  std::map<std::string, std::shared_ptr<Emitter::State>> streams_;
  bool quit_ = false;
  bool opened_ = false;
  bool show_all_ = true;  // the whole surface goes to the screen at the next frame
};

}  // namespace

std::expected<void, RunError> run_core(const Settings& settings, ProgramCore program) {
  Loop loop(settings, std::move(program));
  return loop.run();
}

// Draws the default icon with cairo and converts it from cairo's premultiplied native-endian
// ARGB32 to the straight RGBA bytes open_window expects.
std::vector<std::uint8_t> window_icon_rgba() {
  constexpr int N = 64;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, N, N);
  cairo_t* cr = cairo_create(s);
  const Palette& p = dark_palette();
  // rounded dark tile with the three rising bars of the product mark
  double r = 14;
  // Four quarter arcs of radius 14 joined by the path's straight edges make the rounded square.
  cairo_new_sub_path(cr);
  cairo_arc(cr, N - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, N - r, N - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, N - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, p.background.r, p.background.g, p.background.b);
  cairo_fill(cr);
  const double heights[3] = {0.45, 1.0, 0.7};
  // Three 8-wide bars with two 6-wide gaps span 36, so x starts at (64 - 36) / 2 = 14; base is (64
  // + 34) / 2 = 49, so the tallest bar (34) spans 15 to 49, centred vertically.
  double unit = 34, w = 8, gap = 6, x = (N - (3 * w + 2 * gap)) / 2, base = (N + unit) / 2;
  cairo_set_source_rgb(cr, p.accent.r, p.accent.g, p.accent.b);
  for (double h : heights) {
    double bh = unit * h;
    cairo_new_sub_path(cr);
    // Each bar is a top half-circle and a bottom half-circle joined by straight sides.
    cairo_arc(cr, x + w / 2, base - bh + w / 2, w / 2, M_PI, 2 * M_PI);
    cairo_arc(cr, x + w / 2, base - w / 2, w / 2, 0, M_PI);
    cairo_close_path(cr);
    cairo_fill(cr);
    x += w + gap;
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  std::vector<std::uint8_t> out(std::size_t(N * N * 4));
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < N; ++y)
    for (int xx = 0; xx < N; ++xx) {
      std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + xx * 4);
      std::uint32_t a = px >> 24;
      // Undoes the premultiplication, capped at 255: alpha 128 with a stored channel of 64 gives
      // 64 * 255 / 128 = 127. Fully transparent pixels become 0.
      auto un = [a](std::uint32_t c) { return std::uint8_t(a ? std::min<std::uint32_t>(255, c * 255 / a) : 0); };
      std::uint8_t* o = &out[std::size_t(y * N + xx) * 4];
      // In cairo's 32-bit word, bits 16 to 23 hold red, then green, then blue in the lowest byte.
      o[0] = un((px >> 16) & 0xFF);
      o[1] = un((px >> 8) & 0xFF);
      o[2] = un(px & 0xFF);
      o[3] = std::uint8_t(a);
    }
  cairo_surface_destroy(s);
  return out;
}

}  // namespace pilsar::ui
