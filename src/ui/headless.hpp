#pragma once
// Runs views without a display: draws into an image in memory, takes synthetic
// pointer and key input, collects the messages widgets emit and answers queries
// about the element tree. For tests and benchmarks.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/element.hpp"
#include "ui/task.hpp"
#include "ui/theme.hpp"

namespace pilsar::ui {

class Harness {
 public:
  explicit Harness(int width = 1280, int height = 720);
  ~Harness();

  // The view, rebuilt after every input that emitted messages (as the runner does).
  void view(std::function<Element()> f);
  // Receives each emitted message before it is recorded; may change what view() shows.
  void update(std::function<Task(const Msg&)> f);
  void theme(const Palette& p);
  void resize(int width, int height);

  // Lays out and paints, as the runner does: only what changed since the last
  // frame; the image keeps the rest.
  void frame();
  void full_frame();  // paints everything
  // The parts of the image the last frame painted.
  const std::vector<PixelRect>& painted() const;
  bool save_png(const std::string& path);
  Color pixel(int x, int y);  // of the last frame, opaque
  std::vector<std::uint32_t> pixels();  // the whole image, row by row

  void move(float x, float y);
  void click(float x, float y, int button = 1, int clicks = 1);
  void press(float x, float y, int button = 1, int clicks = 1);
  void release(float x, float y, int button = 1);
  void wheel(float x, float y, float lines, Modifiers m = {});
  void key(Key k, Modifiers m = {}, std::string character = {});
  void ctrl(char letter);
  void type(const std::string& text);
  void preedit(const std::string& text, int cursor);
  void run(const Task& task);  // focus, select-all, scroll and Done messages

  // The harness has its own clock: time passes only when a test says so.
  void advance(std::chrono::milliseconds d);
  void window_focus(bool focused);
  // How long until the widgets want another frame with nothing else happening
  // (the blinking caret); none when they never do.
  std::optional<std::chrono::milliseconds> next_wake() const;
  bool needs_redraw() const;

  std::vector<Msg>& messages() { return messages_; }
  template <class M>
  std::vector<M> messages_of() const {
    std::vector<M> out;
    for (auto& m : messages_)
      if (auto* p = std::any_cast<M>(&m)) out.push_back(*p);
    return out;
  }

  std::optional<Rect> find_text(std::string_view text);  // text, rich text, input value or placeholder
  std::optional<Rect> find_id(std::string_view id);
  std::vector<Rect> find_kind(Kind kind);
  // Every text shown, in tree order (rich text joined; inputs by value or placeholder).
  std::vector<std::string> texts();
  // The same, each with whether it is drawn character for character: marked
  // exact or in an exact font, a typed value, or rich text whose runs all are.
  std::vector<std::pair<std::string, bool>> texts_exactness();
  std::optional<std::string> focused_id() const;
  Cursor cursor() const;

  std::optional<std::string> clipboard;  // what the widgets copy and paste

 private:
  void after_input();
  void run_except_view(const Task& task);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Msg> messages_;
};

}  // namespace pilsar::ui
