#pragma once
// A hash map for a million entries that fills fast and never stops for long: the entries lie side
// by side (in the order they came, an erased one's place taken by the last) in a `StableArray`,
// and a table of 8-byte slots with open addressing points into it. Filling it costs no allocation
// per entry and, for a key that is new, one look at a slot of its own; a node-based map costs an
// allocation and a miss in the cache for each.
//
// Nothing it does takes time in proportion to its size: the entries never move when it grows, and
// when the slots are outgrown a table twice as large takes their place step by step, a few slots
// moved on with each insert or erase (while both tables are in use a lookup tries both). A slot
// holds the upper half of its key's hash, which places it in a table of any size without the key
// being read or hashed again. Pointers to entries hold until the next erase.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "big_memory.h"
#include "stable_array.h"

namespace tav_signal {

template <class K, class V, class Hash>
class DenseMap {
  template <bool Const>
  class Iter;

 public:
  using value_type = std::pair<K, V>;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  DenseMap() = default;
  DenseMap(DenseMap&& o) noexcept { swap(o); }
  DenseMap& operator=(DenseMap&& o) noexcept {
    swap(o);
    return *this;
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  size_t size() const { return entries_.size(); }

  // Room for `n` entries without growing; takes time in proportion to the entries it holds (made
  // for a start, before it fills).
  void reserve(size_t n) {
    entries_.reserve(n);
    finish_moving();
    if (n > grow_at_) {
      grow(n, true);
      finish_moving();
    }
  }

  template <class Q>
  iterator find(const Q& key) {
    return {this, locate(key, tag_of(key))};
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    return {this, locate(key, tag_of(key))};
  }
  // Brings the slot `key` would look at first into the cache: a batch of keys prefetched before
  // they are added waits for memory once instead of once each.
  template <class Q>
  void prefetch(const Q& key) const {
    // Without a condition: the compiler drops a prefetch that stands alone in a branch. An empty
    // table's home is 0 from nowhere, which the processor ignores.
    __builtin_prefetch(now_.at + now_.home(tag_of(key)));
  }
  template <class Q>
  bool contains(const Q& key) const {
    return locate(key, tag_of(key)) != size();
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
    const uint32_t t = tag_of(key);
    if (const size_t i = locate(key, t); i != size()) return {{this, i}, false};
    move_on();
    if (size() + 1 > grow_at_) grow(size() + 1);
    const size_t s = free_slot(now_, t);
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                          std::forward_as_tuple(std::forward<A>(args)...));
    now_.at[s] = pack(t, size() - 1);
    return {{this, size() - 1}, true};
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  // The last entry takes the erased one's place.
  void erase(iterator it) {
    const size_t i = it.i_, last = size() - 1;
    auto [table, s] = slot_of(i);
    remove_slot(*table, s);
    if (i != last) {
      auto [lt, ls] = slot_of(last);
      lt->at[ls] = pack(tag(lt->at[ls]), i);
      entries_[i] = std::move(entries_[last]);
    }
    entries_.pop_back();
    move_on();
  }

 private:
  template <bool Const>
  class Iter {
    using Map = std::conditional_t<Const, const DenseMap, DenseMap>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DenseMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    Iter(Map* map, size_t i) : map_(map), i_(i) {}
    template <bool C>
    requires(Const && !C) Iter(const Iter<C>& o) : map_(o.map_), i_(o.i_) {}
    reference operator*() const { return map_->entries_[i_]; }
    pointer operator->() const { return &map_->entries_[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator+(size_t n) const { return {map_, i_ + n}; }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    friend class DenseMap;
    friend class Iter<true>;
    Map* map_ = nullptr;
    size_t i_ = 0;
  };

  void swap(DenseMap& o) noexcept {
    entries_.swap(o.entries_);
    std::swap(now_, o.now_);
    std::swap(old_, o.old_);
    std::swap(moved_, o.moved_);
    std::swap(grow_at_, o.grow_at_);
  }

  // Slots: the upper half of the key's hash (`tag`) and the entry's index + 1; 0 is free. A table
  // of 2^bits slots places a tag by its upper `bits` bits.
  struct Slots {
    uint64_t* at = nullptr;
    int bits = 0;
    bool huge = false;

    Slots() = default;
    Slots(int b, bool in_huge_pages) : bits(b), huge(in_huge_pages) {
      const size_t bytes = size() * sizeof(uint64_t);
      // Large blocks are mapped fresh, zero already, and take their pages as they are written.
      at = static_cast<uint64_t*>(big_memory::take(bytes, huge));
      if (!big_memory::mapped(bytes, huge)) std::memset(at, 0, bytes);
    }
    Slots(Slots&& o) noexcept
        : at(std::exchange(o.at, nullptr)), bits(std::exchange(o.bits, 0)), huge(o.huge) {}
    Slots& operator=(Slots&& o) noexcept {
      std::swap(at, o.at);
      std::swap(bits, o.bits);
      std::swap(huge, o.huge);
      return *this;
    }
    ~Slots() {
      if (at) big_memory::give(at, size() * sizeof(uint64_t), huge);
    }
    size_t size() const { return bits ? size_t(1) << bits : 0; }
    size_t mask() const { return size() - 1; }
    size_t home(uint32_t t) const { return size_t(uint64_t(t) >> (32 - bits)); }
  };

  static constexpr size_t kNone = ~size_t(0);
  // Slots of the old table looked at (or moved on) per insert or erase: the old table is empty
  // long before the new one is three quarters full (see `grow`).
  static constexpr size_t kMoveSteps = 4;

  template <class Q>
  static uint32_t tag_of(const Q& key) {
    return uint32_t((uint64_t(Hash{}(key)) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  static uint32_t tag(uint64_t slot) { return uint32_t(slot >> 32); }
  static size_t index(uint64_t slot) { return size_t(uint32_t(slot)) - 1; }
  static uint64_t pack(uint32_t t, size_t i) { return (uint64_t(t) << 32) | uint64_t(i + 1); }

  // The index of `key`'s entry, or size().
  template <class Q>
  size_t locate(const Q& key, uint32_t t) const {
    for (const Slots* table : {&now_, &old_}) {
      if (!table->bits) continue;
      for (size_t s = table->home(t);; s = (s + 1) & table->mask()) {
        const uint64_t v = table->at[s];
        if (v == 0) break;
        if (tag(v) == t && entries_[index(v)].first == key) return index(v);
      }
    }
    return size();
  }

  static size_t free_slot(const Slots& table, uint32_t t) {
    size_t s = table.home(t);
    while (table.at[s] != 0) s = (s + 1) & table.mask();
    return s;
  }

  // The table and slot that point to entry `i`.
  std::pair<Slots*, size_t> slot_of(size_t i) {
    const uint32_t t = tag_of(entries_[i].first);
    for (Slots* table : {&now_, &old_}) {
      if (!table->bits) continue;
      for (size_t s = table->home(t); table->at[s] != 0; s = (s + 1) & table->mask())
        if (index(table->at[s]) == i) return {table, s};
    }
    throw std::logic_error("DenseMap: an entry without its slot");
  }

  // Empties slot `hole`, moving up the slots after it that may stand closer to their home.
  static void remove_slot(Slots& table, size_t hole) {
    const size_t mask = table.mask();
    for (size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
      const uint64_t v = table.at[j];
      if (v == 0) break;
      const size_t h = table.home(tag(v));
      if (((j - h) & mask) >= ((j - hole) & mask)) {
        table.at[hole] = v;
        hole = j;
      }
    }
    table.at[hole] = 0;
  }

  // A table for `n` entries at most three quarters full takes the place of the current one, whose
  // slots `move_on` brings over. Begun when the current one is three quarters full, the move has
  // as many inserts to end in as there are entries (0.75 per old slot); it takes one step per old
  // slot and one per entry moved, 1.75 per old slot at most, and makes 4 per insert, 3 per old slot.
  // `huge`: the table is filled at once (a start), and looked up faster in huge pages. A table
  // that grows takes small ones: written at random, its first inserts would each clear pages of
  // 2 MiB, milliseconds each on a busy machine; in small ones the cost is spread over many.
  void grow(size_t n, bool huge = false) {
    finish_moving();
    int bits = std::max(4, now_.bits);
    while ((size_t(1) << bits) / 4 * 3 < n) ++bits;
    if (bits > 32) throw std::length_error("DenseMap: too many entries");
    old_ = std::exchange(now_, Slots(bits, huge));
    moved_ = 0;
    grow_at_ = now_.size() / 4 * 3;
  }

  // A few steps of the move to the new table: each looks at the old table's next slot, and moves
  // its entry over. Moving empties the slot the way an erase does, so that the old table stays
  // whole for lookups, and may bring a later entry into it, which is moved in the next step. The
  // slots passed stay empty: an entry is only ever moved up to a slot after them.
  void move_on(size_t steps = kMoveSteps) {
    if (!old_.bits) return;
    for (; steps > 0 && moved_ < old_.size(); --steps) {
      const uint64_t v = old_.at[moved_];
      if (v == 0) {
        ++moved_;
        continue;
      }
      now_.at[free_slot(now_, tag(v))] = v;
      remove_slot(old_, moved_);
    }
    if (moved_ == old_.size()) old_ = Slots();
  }
  void finish_moving() { move_on(kNone); }

  StableArray<value_type> entries_;
  Slots now_;
  Slots old_;         // while its slots move to `now_`
  size_t moved_ = 0;  // the old table's slots before this one are empty
  size_t grow_at_ = 0;
};

}  // namespace tav_signal
