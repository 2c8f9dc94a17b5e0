#pragma once
// The desktop secret store (Secret Service over D-Bus). One connection per process,
// made on first use; when it cannot be made every call fails.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pilsar::store::keyring {

struct Failure {
  enum class Kind {
    // No session bus, or nothing on it provides the secret service: this machine has
    // no keyring at all.
    no_service,
    // The service exists but the call failed: a locked collection, a dismissed
    // prompt, a D-Bus error.
    call_failed,
  };
  Kind kind = Kind::call_failed;
  std::string text;
};

// Found: the value; no such entry: none. An entry that exists but stays locked is a
// failure, never "no such entry".
std::expected<std::optional<std::string>, Failure> get(std::string_view service, std::string_view user);
std::expected<void, Failure> set(std::string_view service, std::string_view user, std::string_view value);
// No such entry counts as success; an entry that stays locked is a failure.
std::expected<void, Failure> remove(std::string_view service, std::string_view user);

// Whether a session bus is there to use without starting one: its address in the
// environment, or the per-user socket in the runtime directory.
bool session_bus_present();

// For the program's end: from now on every call fails at once. A call already waiting
// (on an unlock prompt) keeps waiting.
void give_up_waiting();

}  // namespace pilsar::store::keyring
