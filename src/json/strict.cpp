#include "json/strict.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>
#include <vector>

namespace pilsar::json {

struct StrictDocument::Impl {
  nlohmann::json root;
  std::set<std::pair<std::string, std::string>> repeats;  // (object pointer, key)
};

StrictDocument::StrictDocument() : impl_(std::make_unique<Impl>()) {}
StrictDocument::StrictDocument(StrictDocument&&) noexcept = default;
StrictDocument& StrictDocument::operator=(StrictDocument&&) noexcept = default;
StrictDocument::~StrictDocument() = default;

const nlohmann::json& StrictDocument::root() const { return impl_->root; }

bool StrictDocument::repeated(std::string_view pointer, std::string_view key) const {
  return impl_->repeats.contains({std::string(pointer), std::string(key)});
}

std::string pointer_token(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Builds the document like nlohmann's own DOM parser while tracking the keys
// seen in every open object. A frame keeps only its own step from its parent,
// so the work stays linear in the input; a pointer is spelled out only for a
// repeated key.
struct StrictSax : nlohmann::json_sax<nlohmann::json> {
  using json = nlohmann::json;
  struct Frame {
    json* value;
    std::string step;  // pointer token of this container in its parent ("" for the root)
    std::set<std::string> keys;
    std::string pending_key;
  };

  StrictDocument::Impl& doc;
  std::vector<Frame> stack;
  std::string error;

  explicit StrictSax(StrictDocument::Impl& d) : doc(d) {}

  std::string pointer() const {
    std::string out;
    for (std::size_t i = 1; i < stack.size(); ++i) out += "/" + stack[i].step;
    return out;
  }

  json* place(json&& v, std::string* step) {
    if (stack.empty()) {
      doc.root = std::move(v);
      return &doc.root;
    }
    Frame& top = stack.back();
    if (top.value->is_array()) {
      if (step != nullptr) *step = std::to_string(top.value->size());
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    if (step != nullptr) *step = pointer_token(top.pending_key);
    json& slot = (*top.value)[top.pending_key];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(json&& v) {
    place(std::move(v), nullptr);
    return true;
  }
  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t& v) override { return scalar(json::binary(std::move(v))); }

  bool open(json&& container) {
    if (stack.size() >= kMaxDepth) {
      error = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    std::string step;
    json* v = place(std::move(container), &step);
    stack.push_back(Frame{v, std::move(step), {}, {}});
    return true;
  }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool key(string_t& k) override {
    Frame& top = stack.back();
    if (!top.keys.insert(k).second) doc.repeats.insert({pointer(), k});
    top.pending_key = k;
    return true;
  }
  bool end_object() override {
    stack.pop_back();
    return true;
  }
  bool end_array() override {
    stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }
};

bool parse_strict(std::string_view text, StrictDocument& out, std::string& error) {
  out = StrictDocument();
  StrictSax sax(*out.impl_);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) {
    error = sax.error.empty() ? "invalid JSON" : sax.error;
    return false;
  }
  return true;
}

}  // namespace pilsar::json
