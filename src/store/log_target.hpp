#pragma once

#include <string_view>

namespace pilsar::store {

// Where the store's files report what they skip or fail to save.
inline constexpr std::string_view LOG_TARGET = "pilsar_client::store";

}  // namespace pilsar::store
