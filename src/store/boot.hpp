#pragma once
// What the program entry hands to the application's boot, consumed once.
#include <filesystem>
#include <optional>
#include <string>

#include "store/device_key.hpp"
#include "store/read_marks.hpp"
#include "store/settings.hpp"

namespace pilsar::store {

// The two secrets the boot reads: the device key (made and stored when none is usable)
// and the stored session's text, if any. The text is wiped when this goes.
struct BootSecrets {
  LoadedDeviceKey device_key;
  std::optional<std::string> session;

  BootSecrets() = default;
  BootSecrets(const BootSecrets&) = default;
  BootSecrets& operator=(const BootSecrets&) = default;
  BootSecrets(BootSecrets&&) noexcept = default;
  BootSecrets& operator=(BootSecrets&&) noexcept = default;
  ~BootSecrets();
};

// Reads "device-key" (making one when needed), then "session".
BootSecrets load_boot_secrets(const SecretPlace& place);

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
  // A settings file was there but could not be opened or understood: the defaults are in use.
  UnreadableSettings unreadable_settings = UnreadableSettings::None;
  // Read before the window opens, where the runner does so: a call that waits on a
  // keyring's prompt then holds no window. Empty: the boot reads them itself.
  std::optional<BootSecrets> secrets;
};

// Takes the record out of its slot for the one boot run; a second run is a
// programming error and stops the program with "application boots once".
BootRecord take_boot_record(std::optional<BootRecord>& slot);

}  // namespace pilsar::store
