#pragma once
// A hash map for a million entries that fills fast: the entries lie side by side in one vector (in
// the order they came, an erased one's place taken by the last), and a table of 8-byte slots with
// open addressing points into it. Filling it costs no allocation per entry and, for a key that is
// new, one look at a slot of its own; a node-based map costs an allocation and a miss in the cache
// for each; its large blocks take huge pages (`BigAllocator`). Pointers to entries hold until the
// next insert or erase.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "big_memory.h"

namespace tav_signal {

template <class K, class V, class Hash>
class DenseMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  iterator begin() { return entries_.data(); }
  iterator end() { return entries_.data() + entries_.size(); }
  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }
  size_t size() const { return entries_.size(); }

  void reserve(size_t n) {
    entries_.reserve(n);
    if (n > grow_at_) rehash(n);
  }

  template <class Q>
  iterator find(const Q& key) {
    return const_cast<iterator>(std::as_const(*this).find(key));
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    if (slots_.empty()) return end();
    const uint64_t m = mix(Hash{}(key));
    for (size_t s = home(m);; s = (s + 1) & mask_) {
      const uint64_t v = slots_[s];
      if (v == 0) return end();
      if (tag(v) == tag_of(m) && entries_[index(v)].first == key) return &entries_[index(v)];
    }
  }
  // Brings the slot `key` would look at first into the cache: a batch of keys prefetched before
  // they are added waits for memory once instead of once each.
  template <class Q>
  void prefetch(const Q& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(mix(Hash{}(key)))]);
  }
  template <class Q>
  bool contains(const Q& key) const {
    return find(key) != end();
  }
  template <class Q>
  V& at(const Q& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("DenseMap::at");
    return it->second;
  }

  // Adds `key` with a value made of `args` unless it is there already.
  template <class... A>
  std::pair<iterator, bool> try_emplace(K key, A&&... args) {
    if (entries_.size() + 1 > grow_at_) rehash(entries_.size() + 1);
    const uint64_t m = mix(Hash{}(key));
    size_t s = home(m);
    for (;; s = (s + 1) & mask_) {
      const uint64_t v = slots_[s];
      if (v == 0) break;
      if (tag(v) == tag_of(m) && entries_[index(v)].first == key) return {&entries_[index(v)], false};
    }
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                          std::forward_as_tuple(std::forward<A>(args)...));
    slots_[s] = pack(m, entries_.size() - 1);
    return {&entries_.back(), true};
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  // The last entry takes the erased one's place.
  void erase(iterator it) {
    const size_t i = size_t(it - begin()), last = entries_.size() - 1;
    remove_slot(slot_of(i));
    if (i != last) {
      slots_[slot_of(last)] = pack(mix(Hash{}(entries_[last].first)), i);
      entries_[i] = std::move(entries_[last]);
    }
    entries_.pop_back();
  }

 private:
  static uint64_t mix(size_t h) { return uint64_t(h) * 0x9E3779B97F4A7C15ull; }
  static uint32_t tag_of(uint64_t m) { return uint32_t(m); }
  static uint32_t tag(uint64_t slot) { return uint32_t(slot >> 32); }
  static size_t index(uint64_t slot) { return size_t(uint32_t(slot)) - 1; }
  static uint64_t pack(uint64_t m, size_t i) { return (uint64_t(tag_of(m)) << 32) | uint64_t(i + 1); }
  size_t home(uint64_t m) const { return size_t(m >> shift_); }

  size_t slot_of(size_t i) const {
    const uint64_t m = mix(Hash{}(entries_[i].first));
    size_t s = home(m);
    while (index(slots_[s]) != i) s = (s + 1) & mask_;
    return s;
  }

  // Empties slot `s`, moving up the slots after it that may stand closer to their home.
  void remove_slot(size_t hole) {
    for (size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
      const uint64_t v = slots_[j];
      if (v == 0) break;
      const size_t h = home(mix(Hash{}(entries_[index(v)].first)));
      if (((j - h) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = v;
        hole = j;
      }
    }
    slots_[hole] = 0;
  }

  // Slots for `n` entries at most three quarters full.
  void rehash(size_t n) {
    int bits = 4;
    while ((size_t(1) << bits) / 4 * 3 < n) ++bits;
    slots_.assign(size_t(1) << bits, 0);
    mask_ = slots_.size() - 1;
    shift_ = 64 - bits;
    grow_at_ = slots_.size() / 4 * 3;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint64_t m = mix(Hash{}(entries_[i].first));
      size_t s = home(m);
      while (slots_[s] != 0) s = (s + 1) & mask_;
      slots_[s] = pack(m, i);
    }
  }

  std::vector<value_type, BigAllocator<value_type>> entries_;
  std::vector<uint64_t, BigAllocator<uint64_t>> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t grow_at_ = 0;
};

}  // namespace tav_signal
