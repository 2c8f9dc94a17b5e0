#pragma once
// An audio failure: a short text and the chain of causes under it.
#include <string>
#include <utility>
#include <vector>

namespace pilsar::audio {

struct AudioError {
  std::string text;
  std::vector<std::string> causes;  // outermost first

  AudioError() = default;
  explicit AudioError(std::string t) : text(std::move(t)) {}
  AudioError(std::string t, std::vector<std::string> c) : text(std::move(t)), causes(std::move(c)) {}

  // Wraps this error under a new context text.
  [[nodiscard]] AudioError context(std::string outer) const {
    AudioError e(std::move(outer));
    e.causes.push_back(text);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }

  // "text: cause: cause ..."
  [[nodiscard]] std::string chain() const {
    std::string s = text;
    for (const auto& c : causes) {
      s += ": ";
      s += c;
    }
    return s;
  }
};

}  // namespace pilsar::audio
