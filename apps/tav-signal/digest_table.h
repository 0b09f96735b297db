#pragma once
// A compact table of records keyed by a 64-bit digest: one flat array, at most three quarters
// full, linear probing, deletion by shifting the records behind back. A record's place mixes its
// digest with the table's seed, so that nobody who does not know the seed can crowd one place.
// `E` has a member `uint64_t key`; the key 0 marks a free place and is never stored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tav_signal {

template <class E>
class DigestTable {
 public:
  explicit DigestTable(uint64_t seed = 0) : seed_(seed) {}

  E* find(uint64_t key) {
    if (slots_.empty()) return nullptr;
    for (size_t i = place(key);; i = next(i)) {
      if (slots_[i].key == key) return &slots_[i];
      if (slots_[i].key == 0) return nullptr;
    }
  }
  const E* find(uint64_t key) const { return const_cast<DigestTable*>(this)->find(key); }

  // The record of `key`, a new one (only its key set) when there was none.
  E& insert(uint64_t key, bool& added) {
    if (E* e = find(key)) {
      added = false;
      return *e;
    }
    if ((size_ + 1) * 4 > slots_.size() * 3) rebuild(std::max<size_t>(4, slots_.size() * 2));
    added = true;
    ++size_;
    size_t i = place(key);
    while (slots_[i].key != 0) i = next(i);
    slots_[i] = E{};
    slots_[i].key = key;
    return slots_[i];
  }

  bool erase(uint64_t key) {
    E* e = find(key);
    if (!e) return false;
    size_t hole = size_t(e - slots_.data());
    // Records behind the hole that would no longer be found move up into it.
    for (size_t i = next(hole); slots_[i].key != 0; i = next(i)) {
      const size_t home = place(slots_[i].key);
      if (((i - home) & mask()) >= ((i - hole) & mask())) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = E{};
    --size_;
    return true;
  }

  // Removes the records `drop` picks; the table shrinks when it runs mostly empty.
  template <class Pred>
  size_t erase_if(Pred drop) {
    std::vector<E> kept;
    kept.reserve(size_);
    for (const E& e : slots_)
      if (e.key != 0 && !drop(e)) kept.push_back(e);
    const size_t gone = size_ - kept.size();
    if (gone == 0) return 0;
    size_t cap = 4;
    while (kept.size() * 4 > cap * 3 || cap < kept.size() * 2) cap *= 2;
    slots_.assign(kept.empty() ? 0 : cap, E{});
    size_ = 0;
    for (const E& e : kept) {
      bool added = false;
      insert(e.key, added) = e;
    }
    return gone;
  }

  template <class F>
  void each(F&& f) const {
    for (const E& e : slots_)
      if (e.key != 0) f(e);
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t bytes() const { return slots_.capacity() * sizeof(E); }

 private:
  size_t mask() const { return slots_.size() - 1; }
  size_t next(size_t i) const { return (i + 1) & mask(); }
  size_t place(uint64_t key) const {
    uint64_t x = key ^ seed_;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return size_t(x ^ (x >> 31)) & mask();
  }
  void rebuild(size_t cap) {
    std::vector<E> old = std::exchange(slots_, std::vector<E>(cap));
    size_ = 0;
    for (const E& e : old)
      if (e.key != 0) {
        bool added = false;
        insert(e.key, added) = e;
      }
  }

  std::vector<E> slots_;  // a power of two of them, or none
  size_t size_ = 0;
  uint64_t seed_;
};

}  // namespace tav_signal
