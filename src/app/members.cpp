// The member table and its name order.
#include "app/members.hpp"

#include <glib.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

namespace pilsar::app {

// Invalid UTF-8 is returned as it is, since g_utf8_strdown needs valid input; a valid name is
// lowered by GLib, so "Anna" and "anna" get one key and tie only on user id.
std::string name_order_key(const std::string& name) {
  if (!g_utf8_validate(name.data(), gssize(name.size()), nullptr)) return name;
  gchar* down = g_utf8_strdown(name.data(), gssize(name.size()));
  std::string out = down ? down : name;
  g_free(down);
  return out;
}

// online_ and offline_ point into other's map, so they are rebuilt against this copy's own nodes
// rather than copied.
MemberTable::MemberTable(const MemberTable& other) : members_(other.members_), keys_(other.keys_) { rebuild_order(); }

MemberTable& MemberTable::operator=(const MemberTable& other) {
  if (this != &other) {
    members_ = other.members_;
    keys_ = other.keys_;
    rebuild_order();
  }
  return *this;
}

// The static fallback lets a reference be returned for an absent id; a found key's reference stays
// valid until that id's key is changed or erased.
const std::string& MemberTable::order_key(const account::Uuid& id) const {
  static const std::string unknown = "?";
  auto it = keys_.find(id);
  return it == keys_.end() ? unknown : it->second;
}

// std::string compares bytes as unsigned, the shorter of equal prefixes first.
bool MemberTable::before(const protocol::Member* a, const protocol::Member* b) const {
  // Ties on the key fall to user_id, a map key and so unique, so no two members compare equal and
  // lower_bound in unplace lands on the member itself.
  return std::tie(order_key(a->user_id), a->user_id) < std::tie(order_key(b->user_id), b->user_id);
}

void MemberTable::place(const protocol::Member& m) {
  auto& list = m.online ? online_ : offline_;
  list.insert(std::ranges::lower_bound(list, &m, [this](auto* a, auto* b) { return before(a, b); }), &m);
}

// Must run before m.online or its key changes, as upsert and erase do: the search uses the values
// m was placed with, and a miss leaves the list unchanged.
void MemberTable::unplace(const protocol::Member& m) {
  auto& list = m.online ? online_ : offline_;
  auto it = std::ranges::lower_bound(list, &m, [this](auto* a, auto* b) { return before(a, b); });
  if (it != list.end() && *it == &m) list.erase(it);
}

void MemberTable::rebuild_order() {
  online_.clear();
  offline_.clear();
  std::vector<std::pair<const std::string*, const protocol::Member*>> ranked;
  ranked.reserve(members_.size());
  // keys_.at throws for a member without a key; assign, upsert and the copy operations all set a
  // member's key alongside it.
  for (const auto& [id, m] : members_) ranked.emplace_back(&keys_.at(id), &m);
  // The table walks user ids in order, so a stable sort by key keeps them as the tie-break.
  std::ranges::stable_sort(ranked, [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (const auto& [key, m] : ranked) (m->online ? online_ : offline_).push_back(m);
}

void MemberTable::assign(std::vector<protocol::Member> members) {
  members_.clear();
  keys_.clear();
  for (auto& m : members) {
    keys_[m.user_id] = name_order_key(m.display_name);
    // The id is copied first so the map key does not read m after its move.
    const account::Uuid id = m.user_id;
    members_.insert_or_assign(id, std::move(m));
  }
  rebuild_order();
}

void MemberTable::upsert(protocol::Member member) {
  auto it = members_.find(member.user_id);
  if (it == members_.end()) {
    const account::Uuid id = member.user_id;
    keys_[id] = name_order_key(member.display_name);
    place(members_.emplace(id, std::move(member)).first->second);
    return;
  }
  unplace(it->second);
  // The key is recomputed only when the name changed, skipping the GLib lowering on updates that
  // keep the name.
  if (it->second.display_name != member.display_name) keys_[member.user_id] = name_order_key(member.display_name);
  it->second = std::move(member);
  place(it->second);
}

void MemberTable::erase(const account::Uuid& id) {
  auto it = members_.find(id);
  if (it == members_.end()) return;
  unplace(it->second);
  keys_.erase(id);
  members_.erase(it);
}

void MemberTable::mark_all_offline() {
  // Flipping online first does not disturb the merge, since before reads only keys and ids; both
  // lists are already sorted by it, so the merge yields one sorted list in linear time.
  for (auto& [id, m] : members_) m.online = false;
  std::vector<const protocol::Member*> all;
  all.reserve(members_.size());
  std::ranges::merge(offline_, online_, std::back_inserter(all), [this](auto* a, auto* b) { return before(a, b); });
  offline_ = std::move(all);
  online_.clear();
}

}  // namespace pilsar::app
