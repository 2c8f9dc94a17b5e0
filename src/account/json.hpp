#pragma once
// JSON bodies of account requests. Includes nlohmann-json: use from .cpp files.
#include <nlohmann/json.hpp>

#include <string>

namespace pilsar::account {

// Compact JSON (no white space) with every object's keys in ascending byte order.
std::string write_json(const nlohmann::json& value);

}  // namespace pilsar::account
