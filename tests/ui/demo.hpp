#pragma once
// A view that uses every widget of the toolkit, for the tests and the screenshots.
#include <string>

#include "ui/element.hpp"
#include "ui/theme.hpp"

namespace pilsar::ui::demo {

struct Msg {
  std::string what;
  std::string text;
  double value = 0;
};

struct State {
  bool light = false;
  std::string name = "Ada 👋 مرحبا 你好";
  std::string password = "hunter2";
  std::string notes = "First line\nSecond line that is long enough to wrap inside the editor box";
  std::size_t choice = 1;
  double volume = 0.8;
  bool sounds = true;
  int messages = 200;
};

Element view(const State& s);
void apply(State& s, const Msg& m);

}  // namespace pilsar::ui::demo
