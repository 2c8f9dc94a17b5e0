// The member table keeps the name order through every change: checked against
// sorting the table from scratch the way the views did before, over a long
// run of random joins, renames, presence changes, leaves and copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/members.hpp"

namespace pilsar::test {
namespace {

using app::MemberTable;

// Filter by presence, then a stable sort of the user-id order by lowered name.
std::vector<protocol::Uuid> sorted_from_scratch(const MemberTable& t, bool online) {
  std::vector<const protocol::Member*> out;
  for (const auto& [id, m] : t)
    if (m.online == online) out.push_back(&m);
  std::ranges::stable_sort(out, [](const protocol::Member* a, const protocol::Member* b) {
    return app::name_order_key(a->display_name) < app::name_order_key(b->display_name);
  });
  std::vector<protocol::Uuid> ids;
  for (const auto* m : out) ids.push_back(m->user_id);
  return ids;
}

std::vector<protocol::Uuid> kept(const MemberTable& t, bool online) {
  std::vector<protocol::Uuid> ids;
  for (const auto* m : t.by_name(online)) ids.push_back(m->user_id);
  return ids;
}

void expect_consistent(const MemberTable& t, const std::string& after) {
  for (bool online : {true, false}) ASSERT_EQ(kept(t, online), sorted_from_scratch(t, online)) << after;
  for (const auto& [id, m] : t) ASSERT_EQ(t.order_key(id), app::name_order_key(m.display_name)) << after;
  ASSERT_EQ(t.by_name(true).size() + t.by_name(false).size(), t.size()) << after;
}

TEST(MemberTable, KeepsTheNameOrderThroughEveryKindOfChange) {
  // Few names, so ties (kept in user-id order) and case-only differences are common.
  const char* names[] = {"ana", "Ana", "bob", "Bob2", "Émile", "émile", "zoë", "ÅSA", "", "?", "a b", "\xff\xfe"};
  std::mt19937 rng(5);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto id = [&](std::size_t n) {
    protocol::Uuid u;
    u.bytes[0] = static_cast<std::uint8_t>(n * 37);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
  };
  auto random_member = [&] {
    protocol::Member m;
    m.user_id = id(pick(40));
    m.display_name = names[pick(std::size(names))];
    m.online = pick(2) == 0;
    return m;
  };
  MemberTable t;
  std::vector<protocol::Member> batch;
  for (int i = 0; i < 30; ++i) batch.push_back(random_member());
  t.assign(batch);
  expect_consistent(t, "assign");
  for (int step = 0; step < 3000; ++step) {
    const std::size_t op = pick(100);
    std::string what;
    if (op < 60) {
      t.upsert(random_member());
      what = "upsert";
    } else if (op < 80) {
      // The same member with only the presence flipped or only the name changed.
      if (t.empty()) continue;
      auto it = t.begin();
      std::advance(it, static_cast<long>(pick(t.size())));
      protocol::Member m = it->second;
      if (pick(2) == 0) m.online = !m.online;
      else m.display_name = names[pick(std::size(names))];
      t.upsert(m);
      what = "change";
    } else if (op < 95) {
      t.erase(id(pick(40)));
      what = "erase";
    } else if (op < 97) {
      t.mark_all_offline();
      ASSERT_TRUE(t.by_name(true).empty());
      what = "all offline";
    } else {
      // A copy has an order of its own, into its own members.
      MemberTable copy(t);
      t.upsert(random_member());
      t.erase(id(pick(40)));
      expect_consistent(copy, "copy");
      for (const auto* m : copy.by_name(false)) ASSERT_EQ(&copy.at(m->user_id), m);
      t = copy;
      what = "assign a copy";
    }
    expect_consistent(t, what + " at step " + std::to_string(step));
  }
}

}  // namespace
}  // namespace pilsar::test
