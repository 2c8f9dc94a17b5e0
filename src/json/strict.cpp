#include "json/strict.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pilsar::json {

using nlohmann::json;

struct StrictDocument::Impl {
  json root;
  // Object members whose key came more than once in their object, each once.
  // Members live in map nodes, so their addresses hold while the document does.
  std::unordered_set<const json*> repeats;
};

StrictDocument::StrictDocument() : impl_(std::make_unique<Impl>()) {}
StrictDocument::StrictDocument(StrictDocument&&) noexcept = default;
StrictDocument& StrictDocument::operator=(StrictDocument&&) noexcept = default;
StrictDocument::~StrictDocument() = default;

const json& StrictDocument::root() const { return impl_->root; }

bool StrictDocument::repeated_in(const json& object, std::string_view key) const {
  if (impl_->repeats.empty() || !object.is_object()) return false;
  const auto& members = object.get_ref<const json::object_t&>();
  const auto it = members.find(key);
  return it != members.end() && impl_->repeats.contains(&it->second);
}

namespace {

// The value `pointer` names inside `root`, or null when it names none.
const json* resolve(const json& root, std::string_view pointer) {
  const json* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::string token;
  std::size_t pos = 1;
  while (true) {
    const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
    token.clear();
    for (std::size_t i = pos; i < end; ++i) {
      if (pointer[i] != '~') {
        token += pointer[i];
      } else if (i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[++i] == '0' ? '~' : '/';
      } else {
        return nullptr;
      }
    }
    if (at->is_object()) {
      const auto& members = at->get_ref<const json::object_t&>();
      const auto it = members.find(token);
      if (it == members.end()) return nullptr;
      at = &it->second;
    } else if (at->is_array()) {
      std::size_t index = 0;
      const char* first = token.data();
      const char* last = first + token.size();
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      const auto [ptr, ec] = std::from_chars(first, last, index);
      if (ec != std::errc() || ptr != last || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return at;
    pos = end + 1;
  }
}

}  // namespace

bool StrictDocument::repeated(std::string_view pointer, std::string_view key) const {
  const json* object = resolve(impl_->root, pointer);
  return object != nullptr && repeated_in(*object, key);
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

// Builds the document like nlohmann's own DOM parser. The document's own
// objects tell a repeated key at once, and a repeat is kept as the address of
// its member, so no path is ever spelled out and the work stays linear.
struct StrictSax : nlohmann::json_sax<json> {
  struct Frame {
    json* value;
    json* member = nullptr;  // in an object, the slot of the last key read
  };

  StrictDocument::Impl& doc;
  std::vector<Frame> stack;
  std::vector<const json*> walk;
  std::string error;

  explicit StrictSax(StrictDocument::Impl& d) : doc(d) {}

  // A value about to be replaced by a later one under the same key: its own
  // members' repeats go with it, or a new member at a reused address would
  // inherit them. Each value is dropped at most once, so this stays linear.
  void forget(const json& old) {
    walk.assign(1, &old);
    while (!walk.empty()) {
      const json* v = walk.back();
      walk.pop_back();
      if (v->is_object()) {
        for (const auto& [k, member] : v->get_ref<const json::object_t&>()) {
          doc.repeats.erase(&member);
          if (member.is_structured()) walk.push_back(&member);
        }
      } else {
        for (const json& item : v->get_ref<const json::array_t&>()) {
          if (item.is_structured()) walk.push_back(&item);
        }
      }
    }
  }

  json* place(json&& v) {
    if (stack.empty()) {
      doc.root = std::move(v);
      return &doc.root;
    }
    Frame& top = stack.back();
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    json* slot = top.member;
    if (slot->is_structured() && !doc.repeats.empty()) forget(*slot);
    *slot = std::move(v);
    return slot;
  }

  bool scalar(json&& v) {
    place(std::move(v));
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
    stack.push_back(Frame{place(std::move(container))});
    return true;
  }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool key(string_t& k) override {
    Frame& top = stack.back();
    auto [it, fresh] = top.value->get_ref<json::object_t&>().try_emplace(std::move(k));
    if (!fresh) doc.repeats.insert(&it->second);
    top.member = &it->second;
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
  // The reader takes a NUL outside a string for the end of the text, which
  // would let anything after it through.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    error = "parse error at byte " + std::to_string(nul + 1) + ": NUL byte in the text";
    return false;
  }
  StrictSax sax(*out.impl_);
  const bool ok = json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) {
    error = sax.error.empty() ? "invalid JSON" : sax.error;
    return false;
  }
  return true;
}

}  // namespace pilsar::json
