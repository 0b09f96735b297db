#pragma once
// A map from frame keys to values that keeps only the most recently stored keys, so per-frame
// records of a session of any length stay bounded whatever keys the peer sends.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tav_engine {

template <class V>
class BoundedKeys {
 public:
  explicit BoundedKeys(size_t cap) : cap_(cap) {}

  // Stores (or replaces) the value of `key`; the oldest stored keys beyond the cap are forgotten.
  void put(uint32_t key, V value) {
    const uint64_t seq = next_seq_++;
    map_.insert_or_assign(key, Slot{std::move(value), seq});
    order_.emplace_back(key, seq);
    while (order_.size() > cap_) {
      auto [k, s] = order_.front();
      order_.pop_front();
      auto it = map_.find(k);
      if (it != map_.end() && it->second.seq == s) map_.erase(it);
    }
  }
  const V* find(uint32_t key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  bool contains(uint32_t key) const { return map_.count(key) != 0; }
  std::optional<V> take(uint32_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second.value);
    map_.erase(it);
    return v;
  }
  size_t size() const { return map_.size(); }

 private:
  struct Slot {
    V value;
    uint64_t seq;  // which entry of `order_` stored it
  };
  std::unordered_map<uint32_t, Slot> map_;
  std::deque<std::pair<uint32_t, uint64_t>> order_;  // stores in order, stale ones included
  uint64_t next_seq_ = 0;
  size_t cap_;
};

// A set of frame keys with the same bound.
class BoundedKeySet {
 public:
  explicit BoundedKeySet(size_t cap) : keys_(cap) {}
  void insert(uint32_t key) { keys_.put(key, {}); }
  bool contains(uint32_t key) const { return keys_.contains(key); }
  size_t size() const { return keys_.size(); }

 private:
  struct Empty {};
  BoundedKeys<Empty> keys_;
};

}  // namespace tav_engine
