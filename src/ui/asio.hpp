#pragma once
// For modules that already use asio: the runtime's io_context behind an Emitter.
#include <asio/io_context.hpp>

#include "ui/task.hpp"

namespace pilsar::ui {

// Valid inside Task::run and Subscription::stream work started by the window runner.
inline asio::io_context& io_context(const Emitter& e) { return *static_cast<asio::io_context*>(e.io_context()); }

}  // namespace pilsar::ui
