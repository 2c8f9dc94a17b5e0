#pragma once
// The installation's Ed25519 signing key, kept as the secret "device-key".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/secrets.hpp"

namespace pilsar::store {

struct DeviceKey {
  std::array<std::uint8_t, 32> seed{};        // the secret
  std::array<std::uint8_t, 32> public_key{};  // derived from the seed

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

// Loads "device-key"; when absent or unusable, makes a new key and stores it.
DeviceKey load_or_create_device_key(const SecretPlace& place);

}  // namespace pilsar::store
