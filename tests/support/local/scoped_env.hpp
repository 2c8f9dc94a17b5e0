/*
 * Saves the variable's current value, if any, then sets it, or unsets it for nullptr; the
 * destructor puts the saved value back, or unsets the variable when there was none. The optional
 * overload turns nullopt into nullptr. Copying is deleted, so the restore happens once.
 */
#pragma once
// Sets an environment variable, or unsets it with nullptr, for one scope.
#include <cstdlib>
#include <optional>
#include <string>

namespace pilsar::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ScopedEnv(const char* name, const std::optional<std::string>& value)
      : ScopedEnv(name, value ? value->c_str() : nullptr) {}
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace pilsar::test
