// The picture cache's bound: bytes, least recently used first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/byte_lru.hpp"

using pilsar::ui::ByteLru;

TEST(ByteLru, DropsLeastRecentlyUsedUntilTheBytesFit) {
  std::vector<int> dropped;
  {
    ByteLru<int, int> cache(100, [&](int& v) { dropped.push_back(v); });
    cache.put(1, 10, 40);
    cache.put(2, 20, 40);
    ASSERT_NE(cache.get(1), nullptr);  // 1 is now more recent than 2
    cache.put(3, 30, 40);              // 120 > 100: the least recent (2) goes
    EXPECT_EQ(dropped, std::vector<int>{20});
    EXPECT_TRUE(cache.contains(1));
    EXPECT_TRUE(cache.contains(3));
    EXPECT_EQ(cache.bytes(), 80u);

    // One large picture pushes out as many small ones as it takes, and stays
    // even when it alone is over the bound.
    cache.put(4, 40, 150);
    EXPECT_EQ(dropped, (std::vector<int>{20, 10, 30}));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 150u);
    EXPECT_EQ(*cache.get(4), 40);

    // Replacing a key releases the old value and its bytes.
    cache.put(4, 41, 10);
    EXPECT_EQ(dropped.back(), 40);
    EXPECT_EQ(cache.bytes(), 10u);
    EXPECT_EQ(cache.get(9), nullptr);
  }
  EXPECT_EQ(dropped.back(), 41);  // the rest leaves with the cache
}

TEST(ByteLru, ManySmallEntriesAreNotCountBounded) {
  ByteLru<int, std::string> cache(1000);
  for (int i = 0; i < 500; ++i) cache.put(i, "x", 2);
  EXPECT_EQ(cache.size(), 500u);
  cache.put(500, "y", 2);
  EXPECT_EQ(cache.size(), 500u);
  EXPECT_FALSE(cache.contains(0));
}
