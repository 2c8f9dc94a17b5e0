#pragma once
// A cache bounded by the bytes its values take, dropping the least recently
// used first. Decoded pictures vary from a few kilobytes to many megabytes,
// so a count of entries says nothing about the memory held.
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace pilsar::ui {

template <class K, class V>
class ByteLru {
 public:
  // `drop` runs for every value that leaves the cache.
  explicit ByteLru(std::size_t limit, std::function<void(V&)> drop = {}) : limit_(limit), drop_(std::move(drop)) {}
  ~ByteLru() { clear(); }
  ByteLru(const ByteLru&) = delete;
  ByteLru& operator=(const ByteLru&) = delete;

  // The value, now the most recently used; null when absent.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }

  // Stores the value as the most recently used, then drops the least recently
  // used others until the total fits; the new one stays even when it alone is
  // over the limit.
  V& put(const K& key, V value, std::size_t bytes) {
    erase(key);
    order_.push_front(Item{key, std::move(value), bytes});
    index_.emplace(key, order_.begin());
    bytes_ += bytes;
    while (bytes_ > limit_ && order_.size() > 1) erase(order_.back().key);
    return order_.front().value;
  }

  void erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    auto item = it->second;
    index_.erase(it);
    bytes_ -= item->bytes;
    if (drop_) drop_(item->value);
    order_.erase(item);
  }

  void clear() {
    while (!order_.empty()) erase(order_.back().key);
  }

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return order_.size(); }
  bool contains(const K& key) const { return index_.contains(key); }

 private:
  struct Item {
    K key;
    V value;
    std::size_t bytes;
  };
  std::size_t limit_;
  std::function<void(V&)> drop_;
  std::size_t bytes_ = 0;
  std::list<Item> order_;
  std::unordered_map<K, typename std::list<Item>::iterator> index_;
};

}  // namespace pilsar::ui
