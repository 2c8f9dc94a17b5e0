#pragma once
// A channel's members by user id, with the one order of people by name kept
// beside them: every change of a member keeps it, so the views read it
// instead of lower-casing and sorting names on every frame.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <pilsar/protocol/records.hpp>

#include "account/uuid.hpp"

namespace pilsar::app {

class MemberTable {
 public:
  using Map = std::map<account::Uuid, protocol::Member>;

  MemberTable() = default;
  MemberTable(const MemberTable& other);
  MemberTable& operator=(const MemberTable& other);
  MemberTable(MemberTable&&) noexcept = default;
  MemberTable& operator=(MemberTable&&) noexcept = default;

  // Reading, as the map it holds.
  Map::const_iterator begin() const { return members_.begin(); }
  Map::const_iterator end() const { return members_.end(); }
  Map::const_iterator find(const account::Uuid& id) const { return members_.find(id); }
  bool contains(const account::Uuid& id) const { return members_.contains(id); }
  const protocol::Member& at(const account::Uuid& id) const { return members_.at(id); }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  // Replaces the whole table (a later entry for a user id wins), sorting once.
  void assign(std::vector<protocol::Member> members);
  // Adds the member, or replaces the one with its user id.
  void upsert(protocol::Member member);
  void erase(const account::Uuid& id);
  void clear() { assign({}); }
  void mark_all_offline();

  // The display name lowered with the full Unicode lower-case mapping, what
  // the name order compares byte by byte; "?" for an id without a member.
  const std::string& order_key(const account::Uuid& id) const;
  // The members online or offline, by order key and then user id: the table's
  // user-id order stably sorted by name.
  const std::vector<const protocol::Member*>& by_name(bool online) const { return online ? online_ : offline_; }

 private:
  bool before(const protocol::Member* a, const protocol::Member* b) const;
  void place(const protocol::Member& m);
  void unplace(const protocol::Member& m);
  void rebuild_order();

  Map members_;
  std::map<account::Uuid, std::string> keys_;
  std::vector<const protocol::Member*> online_, offline_;
};

// The name order's key of any display name.
std::string name_order_key(const std::string& name);

}  // namespace pilsar::app
