/*
 * Builds each account request, sends it once through AccountClient, and returns the reply record
 * or the error unchanged. JSON bodies go through write_json and tokens through bearer. device_name
 * reads the environment and accepts a variable only when its bytes are valid UTF-8.
 * friend_action_task maps each FriendAction alternative to its own method and path.
 */
#include "account/tasks.hpp"

#include <pilsar/protocol/helpers.hpp>

#include <cstdlib>

#include "account/json.hpp"

namespace pilsar::account {

namespace {

// Accepts shortest-form UTF-8 only. Lead bytes C0, C1 and above F4 are refused, three- and
// four-byte forms must reach 0x800 and 0x10000, results above 0x10FFFF are refused, and so are
// surrogates D800..DFFF. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must lie inside the string; a
    // sequence cut off at the end fails.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string device_name() {
  // An empty but valid COMPUTERNAME is still a value, so HOSTNAME is then not read and the result
  // is "linux". Example: with only HOSTNAME=desk set, the result is "desk (linux)".
  auto name = env_text("COMPUTERNAME");
  if (!name) name = env_text("HOSTNAME");
  if (!name || name->empty()) return "linux";
  return *name + " (linux)";
}

AccountResult<Session> login_task(const AccountClient& client, std::string_view login, std::string_view password,
                                  std::span<const std::uint8_t, 32> device_public_key) {
  // write_json sorts these keys, and the 32-byte device key is sent as base64. No bearer is
  // attached, and the reply carries a session token in the Session.
  nlohmann::json body = {
      {"login", login},
      {"password", password},
      {"device", {{"public_key", protocol::base64_encode(device_public_key)}, {"name", device_name()}}},
  };
  auto req = client.request(http::Method::Post, "/v1/login");
  req.json(write_json(body));
  return client.send<Session>(req);
}

AccountResult<std::string> web_login_task(const AccountClient& client, std::string_view token) {
  auto req = client.request(http::Method::Post, "/v1/web-login");
  req.bearer(token).json("{}");
  auto resp = client.send<WebLoginResp>(req);
  if (!resp) return std::unexpected(std::move(resp.error()));
  return std::move(resp->url);
}

AccountResult<User> load_profile_task(const AccountClient& client, std::string_view token) {
  auto req = client.request(http::Method::Get, "/v1/me");
  req.bearer(token);
  return client.send<User>(req);
}

AccountResult<Friends> load_friends_task(const AccountClient& client, std::string_view token) {
  auto req = client.request(http::Method::Get, "/v1/friends");
  req.bearer(token);
  return client.send<Friends>(req);
}

AccountResult<void> friend_action_task(const AccountClient& client, const FriendAction& action,
                                       std::string_view token) {
  using F = FriendAction;
  // Both request alternatives post to the same path and differ only in the body's key. The Asked
  // status text that comes back is dropped.
  auto ask = [&](nlohmann::json body) -> AccountResult<void> {
    auto asked = client.post_for_status("/v1/friends/requests", write_json(body), token);
    if (!asked) return std::unexpected(std::move(asked.error()));
    return {};
  };
  auto plain = [&](http::Method method, const std::string& path) {
    auto req = client.request(method, path);
    req.bearer(token);
    return client.send_for_status(req);
  };
  return std::visit(
      [&](const auto& a) -> AccountResult<void> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, F::RequestById>) {
          return ask({{"user_id", a.id.to_string()}});
        } else if constexpr (std::is_same_v<A, F::RequestByName>) {
          return ask({{"username", a.username}});
        } else if constexpr (std::is_same_v<A, F::Accept>) {
          return plain(http::Method::Post, "/v1/friends/" + a.id.to_string() + "/accept");
        } else if constexpr (std::is_same_v<A, F::Remove>) {
          return plain(http::Method::Delete, "/v1/friends/" + a.id.to_string());
        } else if constexpr (std::is_same_v<A, F::Block>) {
          return plain(http::Method::Put, "/v1/blocks/" + a.id.to_string());
        } else {
          return plain(http::Method::Delete, "/v1/blocks/" + a.id.to_string());
        }
      },
      action.value);
}

AccountResult<AuthKeySet> load_auth_keys_task(const AccountClient& client) {
  return client.send<AuthKeySet>(client.request(http::Method::Get, "/.well-known/pilsar-keys"));
}

void logout_task(const AccountClient& client, std::string_view token) {
  // The result is discarded, so the caller cannot tell whether the request succeeded.
  auto req = client.request(http::Method::Post, "/v1/logout");
  req.bearer(token);
  (void)client.send_for_status(req);
}

}  // namespace pilsar::account
