#pragma once
// Shared state behind an Emitter; internal to the toolkit.
#include <functional>
#include <mutex>
#include <vector>

#include "ui/task.hpp"

namespace pilsar::ui {

struct Emitter::State {
  std::mutex mutex;
  bool stopped = false;
  std::function<void(Msg)> sink;
  std::vector<std::function<void()>> on_stop;
  void* io_context = nullptr;
  void stop();
};

}  // namespace pilsar::ui
