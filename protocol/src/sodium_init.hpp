#pragma once
// libsodium must be initialised once before its first use.
namespace pilsar::protocol::detail {
void ensure_sodium();
}
