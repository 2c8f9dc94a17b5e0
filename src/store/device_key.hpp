#pragma once
// The installation's Ed25519 signing key, kept as the secret "device-key".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/secrets.hpp"
#include "store/wipe.hpp"

namespace pilsar::store {

// The secret's bytes are wiped when a key is destroyed and when one is moved from.
struct DeviceKey {
  std::array<std::uint8_t, 32> seed{};        // the secret
  std::array<std::uint8_t, 32> public_key{};  // derived from the seed

  DeviceKey() = default;
  DeviceKey(const DeviceKey&) = default;
  DeviceKey& operator=(const DeviceKey&) = default;
  DeviceKey(DeviceKey&& other) noexcept;
  DeviceKey& operator=(DeviceKey&& other) noexcept;
  ~DeviceKey();

  static DeviceKey from_seed(const std::array<std::uint8_t, 32>& seed);
  // 32 fresh bytes from the system's random source.
  static DeviceKey generate();

  // Standard padded base64 of the seed (44 characters), as stored.
  std::string seed_text() const;
  // Standard padded base64 of the public key.
  std::string public_key_text() const;
  // A 64-byte Ed25519 signature of the bytes.
  std::array<std::uint8_t, 64> sign(std::string_view bytes) const;
};

// The seed of a stored text: canonical padded base64 of exactly 32 bytes, else none.
std::optional<std::array<std::uint8_t, 32>> parse_device_key_text(std::string_view text);

struct LoadedDeviceKey {
  DeviceKey key;
  // The key lives only in this run: the secret store failed without giving a usable
  // key (so nothing was written, and a key it holds stays for the next start), or a new
  // key could not be stored where the next start will find it. The application should
  // tell the user.
  bool temporary = false;
  std::string failure;  // why, when temporary; holds no secret
};

// Loads "device-key". A usable key from the store or the file is used as it is. When
// none is found and the store answered (or this machine has none), a new key is made
// and stored, replacing an unusable one. When the store failed, a key it may hold is
// never replaced: a temporary key is used instead.
LoadedDeviceKey load_device_key(const SecretPlace& place);

// load_device_key's key alone.
DeviceKey load_or_create_device_key(const SecretPlace& place);

}  // namespace pilsar::store
