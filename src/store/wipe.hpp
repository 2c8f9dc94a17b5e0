#pragma once
// Overwriting secrets (keys, tokens, their text forms) before their memory goes back to
// the allocator.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pilsar::store {

void wipe_bytes(void* data, std::size_t size);

// Overwrites every byte the string holds, spare capacity included, and empties it.
void wipe(std::string& secret);

template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& secret) {
  wipe_bytes(secret.data(), N);
}

// Wipes the string when the scope ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

// A secret text, wiped when it goes.
class WipedText {
 public:
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  ~WipedText() { wipe(text_); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace pilsar::store
