#pragma once
// Reading the environment the way start-up needs it.
#include <optional>
#include <string>
#include <string_view>

namespace pilsar::store {

bool valid_utf8(std::string_view s);

// The variable's value; none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace pilsar::store
