// The server's hello: the version peek and the full decode.
#include <cstdlib>

#include "pilsar/protocol/hello.hpp"

using namespace pilsar::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto version = peek_protocol_version(in);
  auto hello = decode_server_hello(in);
  if (hello) {
    // A decoded hello starts with a readable version.
    if (!version || *version != hello->protocol) std::abort();
    if (encode_record(*hello).size() > size) std::abort();
  }
  return 0;
}
