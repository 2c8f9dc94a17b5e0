/*
 * Turns account API JSON into records and records into JSON. read_json parses the text with the
 * strict parser, which also notes repeated keys, and then walks it with Reader. Reader's read
 * overloads each check one record's shape, chaining field lookups and typed reads with && so the
 * first failure stops the chain and its reason is kept. The writers build nlohmann values: sorted
 * objects for the API, and an insertion-ordered one for the stored session.
 */
#include "account/records.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include <pilsar/protocol/helpers.hpp>

#include "account/json.hpp"
#include "json/strict.hpp"

namespace pilsar::account {

using nlohmann::json;

namespace {

// Keeps only the first error. fail records its reason unless one is already set, and always
// returns false so it can end a && chain.
struct Reader {
  const pilsar::json::StrictDocument& doc;
  std::string error;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // Finds a field of an object, checking that it was given once.
  const json* field(const json& obj, const char* name, bool optional = false) {
    // Repetition comes from the strict document, because a parsed nlohmann object keeps one value
    // per key.
    if (doc.repeated_in(obj, name)) {
      fail(std::string("duplicate field `") + name + "`");
      return nullptr;
    }
    auto it = obj.find(name);
    // An optional field given as null counts as absent: it yields nullptr with no error, so the
    // typed read leaves its output unchanged.
    if (it == obj.end() || (optional && it->is_null())) {
      if (!optional) fail(std::string("missing field `") + name + "`");
      return nullptr;
    }
    return &*it;
  }

  bool text(const json* v, std::string& out) {
    // A null pointer means field either already failed, with an error set so the result is false,
    // or found an optional field absent, with no error so the result is true and out is untouched.
    // uuid, i64 and list follow the same rule.
    if (v == nullptr) return error.empty();
    if (!v->is_string()) return fail("invalid type: expected a string");
    out = v->get<std::string>();
    return true;
  }

  bool opt_text(const json* v, std::optional<std::string>& out) {
    if (v == nullptr || v->is_null()) return error.empty();
    std::string s;
    if (!text(v, s)) return false;
    out = std::move(s);
    return true;
  }

  bool uuid(const json* v, Uuid& out) {
    std::string s;
    if (v == nullptr) return error.empty();
    if (!text(v, s)) return false;
    auto u = Uuid::parse(s);
    if (!u) return fail("invalid UUID");
    out = *u;
    return true;
  }

  bool i64(const json* v, std::int64_t& out) {
    if (v == nullptr) return error.empty();
    // Non-negative integers parse as unsigned, and those above the int64 maximum are rejected
    // instead of wrapping. Floating-point numbers fail the integer check below.
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail("integer out of range");
      out = static_cast<std::int64_t>(u);
      return true;
    }
    if (!v->is_number_integer()) return fail("invalid type: expected an integer");
    out = v->get<std::int64_t>();
    return true;
  }

  bool object(const json& v) { return v.is_object() || fail("invalid type: expected an object"); }

  bool read(const json& v, ErrBody& out) {
    return object(v) && text(field(v, "error"), out.error) && text(field(v, "message"), out.message);
  }

  // A User or a Person: an object, or an array of the fields in order whose
  // last (optional) one may be left out.
  template <class T>
  bool read_person(const json& v, T& out) {
    // Example: a User array of 4 items is id, email, username and display_name, with no avatar. A
    // 5th item adds avatar_url, which may be null. A Person has no email, so its array has 3 or 4
    // items.
    constexpr bool is_user = std::is_same_v<T, User>;
    constexpr std::size_t n = is_user ? 5 : 4;
    if (v.is_array()) {
      if (v.size() < n - 1 || v.size() > n) return fail("invalid length of the array");
      std::size_t i = 0;
      bool ok = uuid(&v[i++], out.id);
      if constexpr (is_user) ok = ok && text(&v[i++], out.email);
      ok = ok && text(&v[i++], out.username) && text(&v[i++], out.display_name);
      return ok && (v.size() == n - 1 || opt_text(&v[i], out.avatar_url));
    }
    if (!object(v) || !uuid(field(v, "id"), out.id)) return false;
    if constexpr (is_user) {
      if (!text(field(v, "email"), out.email)) return false;
    }
    return text(field(v, "username"), out.username) && text(field(v, "display_name"), out.display_name) &&
           opt_text(field(v, "avatar_url", true), out.avatar_url);
  }

  bool read(const json& v, User& out) { return read_person(v, out); }
  bool read(const json& v, Person& out) { return read_person(v, out); }

  template <class T>
  bool list(const json* v, std::vector<T>& out) {
    if (v == nullptr) return error.empty();
    if (!v->is_array()) return fail("invalid type: expected a sequence");
    for (std::size_t i = 0; i < v->size(); ++i) {
      // Each element starts as a default record, and the first bad element fails the whole read.
      T t{};
      if (!read((*v)[i], t)) return false;
      out.push_back(std::move(t));
    }
    return true;
  }

  bool read(const json& v, Friends& out) {
    return object(v) && list(field(v, "friends"), out.friends) && list(field(v, "incoming"), out.incoming) &&
           list(field(v, "outgoing"), out.outgoing) && list(field(v, "blocked"), out.blocked);
  }

  bool read(const json& v, AuthPublicKey& out) {
    return object(v) && text(field(v, "kid"), out.kid) && text(field(v, "public_key"), out.public_key);
  }

  bool read(const json& v, AuthKeySet& out) {
    return object(v) && list(field(v, "keys"), out.keys);
  }

  bool read(const json& v, Asked& out) {
    return object(v) && text(field(v, "status"), out.status);
  }

  // An object, or an array of exactly the token and the user.
  bool read(const json& v, Session& out) {
    if (v.is_array()) {
      if (v.size() != 2) return fail("invalid length of the array");
      // Example: ["tok", {...}] gives the token, and the second item is read by the User rules, as
      // an object or an array.
      return text(&v[0], out.session_token) && read(v[1], out.user);
    }
    if (!object(v) || !text(field(v, "session_token"), out.session_token)) return false;
    const json* user = field(v, "user");
    return user != nullptr && read(*user, out.user);
  }

  bool read(const json& v, WebLoginResp& out) {
    return object(v) && text(field(v, "url"), out.url);
  }

  bool read(const json& v, CertificateResp& out) {
    return object(v) && text(field(v, "certificate"), out.certificate) &&
           i64(field(v, "expires_at"), out.expires_at);
  }
};

// A plain json object is a std::map, so these keys are written in sorted order, not in this order.
// An absent avatar_url becomes null.
json user_value(const User& u) {
  json j = json::object();
  j["id"] = u.id.to_string();
  j["email"] = u.email;
  j["username"] = u.username;
  j["display_name"] = u.display_name;
  j["avatar_url"] = u.avatar_url ? json(*u.avatar_url) : json(nullptr);
  return j;
}

}  // namespace

// An indent of -1 gives compact output, ensure_ascii false keeps non-ASCII text as raw UTF-8, and
// replace substitutes U+FFFD for invalid UTF-8 instead of throwing.
std::string write_json(const nlohmann::json& value) {
  // nlohmann's objects are ordered maps of std::string: ascending byte order.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
  pilsar::json::StrictDocument doc;
  std::string syntax;
  if (!pilsar::json::parse_strict(text, doc, syntax)) return std::unexpected(syntax);
  Reader r{doc, {}};
  T out{};
  // A failed read normally leaves a reason; the generic text covers a failure that set none.
  if (!r.read(doc.root(), out)) return std::unexpected(r.error.empty() ? std::string("invalid record") : r.error);
  return out;
}

// read_json is defined only in this file, so these are the only record types that other files can
// read.
template std::expected<ErrBody, std::string> read_json<ErrBody>(std::string_view);
template std::expected<User, std::string> read_json<User>(std::string_view);
template std::expected<Person, std::string> read_json<Person>(std::string_view);
template std::expected<Friends, std::string> read_json<Friends>(std::string_view);
template std::expected<AuthPublicKey, std::string> read_json<AuthPublicKey>(std::string_view);
template std::expected<AuthKeySet, std::string> read_json<AuthKeySet>(std::string_view);
template std::expected<Asked, std::string> read_json<Asked>(std::string_view);
template std::expected<Session, std::string> read_json<Session>(std::string_view);
template std::expected<WebLoginResp, std::string> read_json<WebLoginResp>(std::string_view);
template std::expected<CertificateResp, std::string> read_json<CertificateResp>(std::string_view);

std::expected<User, std::string> read_user_json(std::string_view text) { return read_json<User>(text); }
std::expected<Session, std::string> read_session_json(std::string_view text) { return read_json<Session>(text); }

std::string write_user_json(const User& user) { return write_json(user_value(user)); }

std::string write_session_json(const Session& session) {
  // The stored session keeps its members in this fixed order.
  const User& u = session.user;
  // ordered_json keeps insertion order, unlike the sorted object that user_value builds.
  nlohmann::ordered_json user = nlohmann::ordered_json::object();
  user["id"] = u.id.to_string();
  user["email"] = u.email;
  user["username"] = u.username;
  user["display_name"] = u.display_name;
  user["avatar_url"] = u.avatar_url ? nlohmann::ordered_json(*u.avatar_url) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["session_token"] = session.session_token;
  doc["user"] = std::move(user);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string_view> avatar_key(const std::optional<std::string>& avatar_url) {
  if (!avatar_url) return std::nullopt;
  std::string_view name = *avatar_url;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (!protocol::is_media_name(name)) return std::nullopt;
  return name;
}

}  // namespace pilsar::account
