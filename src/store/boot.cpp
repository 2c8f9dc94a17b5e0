#include "store/boot.hpp"

#include <cstdio>
#include <cstdlib>

namespace pilsar::store {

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
