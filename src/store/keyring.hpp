#pragma once
// The desktop secret store (Secret Service over D-Bus). One connection per process,
// made on first use; when it cannot be made every call fails.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pilsar::store::keyring {

// Found: the value; no such entry: none; failure: its description.
std::expected<std::optional<std::string>, std::string> get(std::string_view service, std::string_view user);
std::expected<void, std::string> set(std::string_view service, std::string_view user, std::string_view value);
// No such entry counts as success.
std::expected<void, std::string> remove(std::string_view service, std::string_view user);

}  // namespace pilsar::store::keyring
