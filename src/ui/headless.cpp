/*
 * Drives an Engine without a display so tests can run views. Impl owns the engine, an ARGB32 image
 * surface, the view and update callbacks, the theme, a fake clock and the rectangles the last
 * frame painted. Each input method builds an InputEvent and hands it to the engine, then
 * after_input() feeds the emitted messages to update, records them, rebuilds the view once and
 * only then applies the tasks' widget actions. The query methods lay the tree out first and then
 * walk it in preorder, so the bounds they report match the current size.
 */
#include "ui/headless.hpp"

#include <algorithm>

#include <cairo.h>

#include "ui/engine.hpp"

namespace pilsar::ui {

struct Harness::Impl {
  Engine engine;
  cairo_surface_t* surface = nullptr;
  int width, height;
  std::function<Element()> view;
  std::function<Task(const Msg&)> update;
  std::shared_ptr<const Theme> theme = theme_for(dark_palette());
  // The clock starts one hour past the steady clock's epoch and moves only through advance();
  // next_wake() is measured against it.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::vector<PixelRect> painted;

  Impl(Services s, int w, int h) : engine(std::move(s)), width(w), height(h) {
    engine.resize(float(w), float(h));
  }
  ~Impl() {
    if (surface) cairo_surface_destroy(surface);
  }
};

Harness::Harness(int width, int height) {
  Services s;
  // These lambdas capture this and read clipboard and impl_->clock at call time. impl_ is assigned
  // only after Impl is built. text_input is left empty.
  s.read_clipboard = [this] { return clipboard; };
  s.write_clipboard = [this](const std::string& t) { clipboard = t; };
  s.now = [this] { return impl_->clock; };
  impl_ = std::make_unique<Impl>(std::move(s), width, height);
}

Harness::~Harness() = default;

void Harness::view(std::function<Element()> f) {
  impl_->view = std::move(f);
  // The view is built at once, so queries and frames work before any input arrives.
  impl_->engine.set_view(impl_->view());
}

void Harness::update(std::function<Task(const Msg&)> f) { impl_->update = std::move(f); }

void Harness::theme(const Palette& p) {
  impl_->theme = theme_for(p);
  impl_->engine.set_theme(impl_->theme);
}

void Harness::resize(int width, int height) {
  impl_->width = width;
  impl_->height = height;
  impl_->engine.resize(float(width), float(height));
}

// A size change makes the surface mismatch width and height. It is then replaced, and the new one
// has no pixels from earlier frames, so repaint_all() forces a full paint. For example,
// resize(800, 600) after 1280x720 leads the next frame to create an 800x600 image and paint all of
// it.
void Harness::frame() {
  if (impl_->surface && (cairo_image_surface_get_width(impl_->surface) != impl_->width ||
                         cairo_image_surface_get_height(impl_->surface) != impl_->height)) {
    cairo_surface_destroy(impl_->surface);
    impl_->surface = nullptr;
  }
  if (!impl_->surface) {
    impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, impl_->width, impl_->height);
    impl_->engine.repaint_all();
  }
  cairo_t* cr = cairo_create(impl_->surface);
  impl_->painted = impl_->engine.draw(cr);
  cairo_destroy(cr);
  // Flushing makes the drawing visible to the direct data reads in pixels() and pixel().
  cairo_surface_flush(impl_->surface);
}

void Harness::full_frame() {
  impl_->engine.repaint_all();
  frame();
}

const std::vector<PixelRect>& Harness::painted() const { return impl_->painted; }

std::vector<std::uint32_t> Harness::pixels() {
  if (!impl_->surface) frame();
  const unsigned char* data = cairo_image_surface_get_data(impl_->surface);
  int stride = cairo_image_surface_get_stride(impl_->surface);
  std::vector<std::uint32_t> out;
  out.reserve(std::size_t(impl_->width) * std::size_t(impl_->height));
  for (int y = 0; y < impl_->height; ++y) {
    // The stride can exceed width*4, so each row starts at y*stride and only width pixels are
    // copied from it.
    auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
    out.insert(out.end(), row, row + impl_->width);
  }
  return out;
}

bool Harness::save_png(const std::string& path) {
  if (!impl_->surface) frame();
  return cairo_surface_write_to_png(impl_->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

Color Harness::pixel(int x, int y) {
  if (!impl_->surface) frame();
  const unsigned char* data = cairo_image_surface_get_data(impl_->surface);
  int stride = cairo_image_surface_get_stride(impl_->surface);
  // x must lie in [0, width) and y in [0, height). ARGB32 keeps red in bits 16-23, green in bits
  // 8-15 and blue in bits 0-7, so 0xFF336699 becomes rgb8(0x33, 0x66, 0x99). Alpha is dropped, and
  // since the format is premultiplied, a translucent pixel's channels come back scaled by its
  // alpha.
  std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
  return Color::rgb8(std::uint8_t(px >> 16), std::uint8_t(px >> 8), std::uint8_t(px));
}

// As the runner does: the widget actions of the updates' tasks (focus, scrolling)
// apply to the view rebuilt after them.
void Harness::after_input() {
  auto msgs = impl_->engine.take_messages();
  // With no messages the view is not rebuilt, so state changed outside update stays unseen until
  // the next message.
  if (msgs.empty()) return;
  std::vector<Task> tasks;
  for (auto& m : msgs) {
    if (impl_->update) {
      tasks.push_back(impl_->update(m));
      // Done messages and clipboard writes take effect at once. Widget actions wait until the
      // rebuilt view is set.
      run_except_view(tasks.back());
    }
    // The original message is recorded after its task ran, so Done messages from that task come
    // before it in messages_.
    messages_.push_back(std::move(m));
  }
  // The view is rebuilt once for all messages before any action is applied, so focusing a field
  // that an update just opened finds it.
  if (impl_->view) impl_->engine.set_view(impl_->view());
  for (const auto& t : tasks)
    for (const auto& a : t.actions()) impl_->engine.apply(a);
}

void Harness::run(const Task& task) {
  run_except_view(task);
  // Unlike after_input(), run() applies the actions to the view as it stands, with no rebuild.
  for (const auto& a : task.actions()) impl_->engine.apply(a);
}

void Harness::run_except_view(const Task& task) {
  for (const auto& a : task.actions()) {
    switch (a.type) {
      case Task::Type::Done: messages_.push_back(a.msg); break;
      case Task::Type::WriteClipboard: clipboard = a.text; break;
      // Other action types are skipped here; engine.apply() acts on the widget ones and returns
      // false for the rest.
      default: break;
    }
  }
}

namespace {
InputEvent pointer(InputEvent::Type t, float x, float y, int button = 1, int clicks = 1) {
  InputEvent e;
  e.type = t;
  e.x = x;
  e.y = y;
  e.button = button;
  e.clicks = clicks;
  return e;
}
}  // namespace

void Harness::move(float x, float y) {
  impl_->engine.handle(pointer(InputEvent::Type::PointerMoved, x, y));
  after_input();
}

void Harness::press(float x, float y, int button, int clicks) {
  // The pointer moves first so hover state is at the press point, as it would be with a real
  // pointer.
  impl_->engine.handle(pointer(InputEvent::Type::PointerMoved, x, y));
  impl_->engine.handle(pointer(InputEvent::Type::PointerPressed, x, y, button, clicks));
  after_input();
}

void Harness::release(float x, float y, int button) {
  impl_->engine.handle(pointer(InputEvent::Type::PointerReleased, x, y, button));
  after_input();
}

void Harness::click(float x, float y, int button, int clicks) {
  press(x, y, button, clicks);
  release(x, y, button);
}

void Harness::wheel(float x, float y, float lines, Modifiers m) {
  // The wheel is preceded by a move so it reaches the element under the pointer. Only dy is set,
  // so horizontal scrolling cannot be tested this way.
  impl_->engine.handle(pointer(InputEvent::Type::PointerMoved, x, y));
  InputEvent e = pointer(InputEvent::Type::Wheel, x, y);
  e.dy = lines;
  e.key.modifiers = m;
  impl_->engine.handle(e);
  after_input();
}

void Harness::key(Key k, Modifiers m, std::string character) {
  InputEvent e;
  e.type = InputEvent::Type::KeyPressed;
  e.key.key = k;
  e.key.modifiers = m;
  e.key.character = character;
  // The physical key is reported as the same character that was typed.
  e.key.physical = character;
  impl_->engine.handle(e);
  after_input();
}

void Harness::ctrl(char letter) {
  Modifiers m;
  m.ctrl = true;
  // ctrl('c'), for example, sends Key::Character with ctrl held and the text "c".
  key(Key::Character, m, std::string(1, letter));
}

void Harness::type(const std::string& text) {
  InputEvent e;
  e.type = InputEvent::Type::TextInput;
  e.text = text;
  impl_->engine.handle(e);
  after_input();
}

void Harness::preedit(const std::string& text, int cursor) {
  InputEvent e;
  e.type = InputEvent::Type::TextEditing;
  e.text = text;
  e.preedit_cursor = cursor;
  impl_->engine.handle(e);
  after_input();
}

namespace {
void walk(Node& n, const std::function<bool(Node&)>& f) {
  // Once f returns true, this node's children are skipped. The find queries return true on every
  // call after a match, so the rest of the walk stops descending.
  if (f(n)) return;
  // For a Tooltip node only the first child is visited; any later children and their texts are
  // never reached.
  std::size_t count = n.kind == Kind::Tooltip ? std::min<std::size_t>(1, n.children.size()) : n.children.size();
  for (std::size_t i = 0; i < count; ++i) walk(n.children[i].node(), f);
}
}  // namespace

namespace {
std::optional<std::string> shown_text(const Node& n) {
  if (n.kind == Kind::Text) return n.text;
  // An empty input reports its placeholder, so find_text() matches placeholders only while no
  // value is typed.
  if (n.kind == Kind::TextInput || n.kind == Kind::TextEditor) return n.text.empty() ? n.placeholder : n.text;
  if (n.kind == Kind::RichText) {
    std::string all;
    for (auto& s : n.spans) all += s.text;
    return all;
  }
  return std::nullopt;
}
}  // namespace

std::optional<Rect> Harness::find_text(std::string_view text) {
  // Laying out first makes the returned bounds reflect the current size and view.
  impl_->engine.layout();
  std::optional<Rect> found;
  walk(impl_->engine.view().node(), [&](Node& n) {
    // The first match in preorder wins.
    if (!found && shown_text(n) == text) found = n.bounds;
    return found.has_value();
  });
  return found;
}

std::vector<std::string> Harness::texts() {
  impl_->engine.layout();
  std::vector<std::string> out;
  walk(impl_->engine.view().node(), [&](Node& n) {
    if (auto t = shown_text(n)) out.push_back(*t);
    return false;
  });
  return out;
}

std::vector<std::pair<std::string, bool>> Harness::texts_exactness() {
  impl_->engine.layout();
  std::vector<std::pair<std::string, bool>> out;
  walk(impl_->engine.view().node(), [&](Node& n) {
    if (auto t = shown_text(n)) {
      bool exact = n.exact || (n.font && n.font->exact);
      // A typed value counts as exact. A placeholder counts only if the node or its font is marked
      // exact.
      if (n.kind == Kind::TextInput || n.kind == Kind::TextEditor) exact = exact || !n.text.empty();
      if (n.kind == Kind::RichText && !exact)
        exact = std::ranges::all_of(n.spans, [](const Span& s) { return s.exact || (s.font && s.font->exact); });
      out.emplace_back(std::move(*t), exact);
    }
    return false;
  });
  return out;
}

std::optional<Rect> Harness::find_id(std::string_view id) {
  impl_->engine.layout();
  std::optional<Rect> found;
  walk(impl_->engine.view().node(), [&](Node& n) {
    if (!found && n.id == id) found = n.bounds;
    return found.has_value();
  });
  return found;
}

std::vector<Rect> Harness::find_kind(Kind kind) {
  impl_->engine.layout();
  std::vector<Rect> out;
  walk(impl_->engine.view().node(), [&](Node& n) {
    if (n.kind == kind) out.push_back(n.bounds);
    return false;
  });
  return out;
}

std::optional<std::string> Harness::focused_id() const { return impl_->engine.focused_id(); }
Cursor Harness::cursor() const { return impl_->engine.cursor(); }

}  // namespace pilsar::ui

namespace pilsar::ui {

void Harness::advance(std::chrono::milliseconds d) { impl_->clock += d; }
void Harness::window_focus(bool focused) { impl_->engine.set_window_focused(focused); }

std::optional<std::chrono::milliseconds> Harness::next_wake() const {
  auto at = impl_->engine.next_wake();
  if (!at) return std::nullopt;
  // The result is negative when the wake time already lies behind the harness clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*at - impl_->clock);
}

bool Harness::needs_redraw() const { return impl_->engine.dirty(); }

}  // namespace pilsar::ui
