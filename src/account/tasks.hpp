#pragma once
// The account requests the application runs as tasks. Each one builds its
// request, sends it once on the calling thread (a worker or blocking pool) and
// returns what the application wraps in its message.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "account/client.hpp"
#include "store/device_key.hpp"

namespace pilsar::account {

// One change to the friends lists.
struct FriendAction {
  struct RequestById { Uuid id; };
  struct RequestByName { std::string username; };
  struct Accept { Uuid id; };
  struct Remove { Uuid id; };
  struct Block { Uuid id; };
  struct Unblock { Uuid id; };
  std::variant<RequestById, RequestByName, Accept, Remove, Block, Unblock> value;
};

// COMPUTERNAME, else HOSTNAME (each only when set and valid UTF-8):
// "{name} (linux)", or "linux" when the name is empty or neither is usable.
std::string device_name();

// POST "/v1/login" without a token. `login` is trimmed by the caller; the
// password is sent exactly as typed.
AccountResult<Session> login_task(const AccountClient& client, std::string_view login, std::string_view password,
                                  std::span<const std::uint8_t, 32> device_public_key);
inline AccountResult<Session> login_task(const AccountClient& client, std::string_view login,
                                         std::string_view password, const store::DeviceKey& device_key) {
  return login_task(client, login, password, std::span<const std::uint8_t, 32>(device_key.public_key));
}
// POST "/v1/web-login" with {}; the one-time address of the account web site.
AccountResult<std::string> web_login_task(const AccountClient& client, std::string_view token);
AccountResult<User> load_profile_task(const AccountClient& client, std::string_view token);
AccountResult<Friends> load_friends_task(const AccountClient& client, std::string_view token);
AccountResult<void> friend_action_task(const AccountClient& client, const FriendAction& action,
                                       std::string_view token);
// GET "/.well-known/pilsar-keys", never with a token.
AccountResult<AuthKeySet> load_auth_keys_task(const AccountClient& client);
// POST "/v1/logout"; whatever comes back is dropped.
void logout_task(const AccountClient& client, std::string_view token);

}  // namespace pilsar::account
