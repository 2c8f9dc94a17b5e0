#pragma once
// User ids: the protocol's 16-byte UUIDs, written as lower-case hyphenated text.
#include <pilsar/protocol/encoding.hpp>

namespace pilsar::account {

using Uuid = protocol::Uuid;

}  // namespace pilsar::account
