#include "log/log.hpp"
#include "main/entry.hpp"

namespace {

// Stands in for the GUI toolkit's runner until the window lands: the start-up ends
// once the boot record is built.
std::expected<void, pilsar::main::RunnerError> no_window(pilsar::main::GuiSettings, pilsar::store::BootRecord boot) {
  pilsar::log::debug("pilsar_client::app", "no window runner in this build; {} ends after start-up", boot.app_id);
  return {};
}

}  // namespace

int main() { return pilsar::main::run(no_window); }
