#pragma once
// What the program entry hands to the application's boot, consumed once.
#include <filesystem>
#include <optional>
#include <string>

#include "store/read_marks.hpp"
#include "store/settings.hpp"

namespace pilsar::store {

struct BootRecord {
  std::string auth_url;    // account API base
  std::string web_url;     // account web site base
  std::string avatar_url;  // avatar pictures base
  Settings settings;
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::string app_id;
  ReadMarks read_marks;
};

// Takes the record out of its slot for the one boot run; a second run is a
// programming error and stops the program with "application boots once".
BootRecord take_boot_record(std::optional<BootRecord>& slot);

}  // namespace pilsar::store
