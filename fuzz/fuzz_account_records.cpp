// Account service replies from untrusted bytes: the strict JSON reader and
// every record read from it must never crash, and nesting past the depth
// bound must be refused, whatever else the text holds, as must a NUL byte.
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/records.hpp"
#include "json/strict.hpp"

using namespace pilsar::account;

namespace {

// How deep the text opens containers outside strings, ignoring whether it is well formed.
std::size_t open_depth(std::string_view text) {
  std::size_t depth = 0, most = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > most) most = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pilsar::json::StrictDocument doc;
  std::string error;
  const bool parsed = pilsar::json::parse_strict(text, doc, error);
  if (parsed && open_depth(text) > pilsar::json::kMaxDepth) std::abort();
  // JSON text never holds a NUL byte; a reader that stops at one lets anything after it through.
  if (parsed && text.find('\0') != std::string_view::npos) std::abort();
  if (!parsed && error.empty()) std::abort();

  (void)read_json<ErrBody>(text);
  (void)read_json<Friends>(text);
  (void)read_json<AuthKeySet>(text);
  (void)read_json<Asked>(text);
  (void)read_json<WebLoginResp>(text);
  (void)read_json<CertificateResp>(text);
  (void)read_user_json(text);
  if (auto session = read_session_json(text)) {
    // What was read is written back and read again the same.
    auto again = read_user_json(write_user_json(session->user));
    if (!again || again->id != session->user.id || again->username != session->user.username) std::abort();
  }
  return 0;
}
