/*
 * Loads the boot's two secrets, wipes the session text when they are destroyed, and hands the boot
 * record out of its slot once.
 */
#include "store/boot.hpp"

#include <cstdio>
#include <cstdlib>

namespace pilsar::store {

BootSecrets::~BootSecrets() {
  if (session) wipe(*session);
}

BootSecrets load_boot_secrets(const SecretPlace& place) {
  BootSecrets out;
  out.device_key = load_device_key(place);
  out.session = load_secret(place, "session");
  return out;
}

// The slot is emptied after the move, so a second call finds it empty and aborts.
BootRecord take_boot_record(std::optional<BootRecord>& slot) {
  if (!slot) {
    std::fputs("application boots once\n", stderr);
    std::abort();
  }
  BootRecord out = std::move(*slot);
  slot.reset();
  return out;
}

}  // namespace pilsar::store
