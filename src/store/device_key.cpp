/*
 * Implements the Ed25519 device key with libsodium: it derives keys from a 32-byte seed, encodes
 * and parses the seed as padded base64, and signs. Secret bytes, such as the seed, the expanded
 * secret key and the base64 text, are zeroed once no longer needed, including in moved-from keys.
 * load_device_key decides from where lookup_secret found the text and whether the store failed. It
 * then either uses the stored key, keeps a temporary one, or stores a new one through
 * store_secret.
 */
#include "store/device_key.hpp"

#include "store/log_target.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"

namespace pilsar::store {
namespace {

// sodium_init returns a negative value only on failure, and repeated calls are allowed, so every
// entry point calls this first.
void ensure_sodium() {
  if (sodium_init() < 0) {
    std::fputs("Error: the crypto library cannot start\n", stderr);
    std::abort();
  }
}

// The encoded length counts a terminating NUL, so 32 bytes give 45 and the text is cut to 44.
std::string base64(const std::uint8_t* data, std::size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

void wipe_bytes(void* data, std::size_t size) { sodium_memzero(data, size); }

// Growing to capacity brings the whole buffer into range, so the zeroing also covers bytes past
// the old size. clear keeps the capacity.
void wipe(std::string& secret) {
  secret.resize(secret.capacity());  // the bytes past the end may hold an older secret
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

// The arrays are copied and the source seed is then zeroed, so only the destination holds the
// secret.
DeviceKey::DeviceKey(DeviceKey&& other) noexcept : seed(other.seed), public_key(other.public_key) {
  wipe(other.seed);
  other.public_key = {};
}

DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept {
  if (this != &other) {
    seed = other.seed;
    public_key = other.public_key;
    wipe(other.seed);
    other.public_key = {};
  }
  return *this;
}

DeviceKey::~DeviceKey() { wipe(seed); }

DeviceKey DeviceKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  DeviceKey k;
  k.seed = seed;
  // The 64-byte expanded secret key is needed only to derive the public key, so it is zeroed at
  // once.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_key.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return k;
}

DeviceKey DeviceKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  DeviceKey key = from_seed(seed);
  wipe(seed);
  return key;
}

std::string DeviceKey::seed_text() const { return base64(seed.data(), seed.size()); }
std::string DeviceKey::public_key_text() const { return base64(public_key.data(), public_key.size()); }

// The secret key is rebuilt from the seed on each call, so the key object holds only the seed.
std::array<std::uint8_t, 64> DeviceKey::sign(std::string_view bytes) const {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

std::optional<std::array<std::uint8_t, 32>> parse_device_key_text(std::string_view text) {
  ensure_sodium();
  // Thirty-two bytes always encode to 44 padded characters, so any other length is refused before
  // decoding.
  if (text.size() != 44) return std::nullopt;
  std::array<std::uint8_t, 32> seed{};
  std::size_t len = 0;
  const char* end = nullptr;
  // Decoding stops at the first character that is not base64. Requiring end to reach the text's
  // end refuses trailing characters.
  if (sodium_base642bin(seed.data(), seed.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 32 || end != text.data() + text.size()) {
    wipe(seed);  // a text of the wrong length may have decoded in part
    return std::nullopt;
  }
  std::optional<std::array<std::uint8_t, 32>> out{seed};
  wipe(seed);
  return out;
}

// A key from an unusable keyring text that ends up written only to the file is kept as temporary.
// At the next start the keyring's text would still be read first.
LoadedDeviceKey load_device_key(const SecretPlace& place) {
  constexpr std::string_view name = "device-key";
  auto found = lookup_secret(place, name);
  // found.value holds the seed's text and is zeroed on every return path.
  WipeOnExit forget_text{found.value};
  if (found.source != SecretSource::none) {
    if (auto seed = parse_device_key_text(found.value)) {
      LoadedDeviceKey out{DeviceKey::from_seed(*seed), false, {}};
      wipe(*seed);
      return out;
    }
  }
  if (found.store == StoreState::failed) {
    // The store may hold this installation's key: writing a new one anywhere would give
    // the installation a new identity.
    log::warn(LOG_TARGET, "credential store failed ({}); using a temporary device key for this run", found.store_error);
    return {DeviceKey::generate(), true, found.store_error};
  }
  LoadedDeviceKey out{DeviceKey::generate(), false, {}};
  std::string text = out.key.seed_text();
  auto stored = store_secret(place, name, text);
  wipe(text);
  if (!stored) {
    out.temporary = true;
    out.failure = stored.error();
  } else if (*stored == SecretSource::file && found.source == SecretSource::keyring) {
    // The unusable text in the store would still be read first at the next start.
    out.temporary = true;
    out.failure = "the unusable device key in the credential store could not be replaced";
  }
  return out;
}

DeviceKey load_or_create_device_key(const SecretPlace& place) { return load_device_key(place).key; }

}  // namespace pilsar::store
