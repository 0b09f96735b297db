#pragma once
// Records in one array of the caller's, found by a pair of 64-bit digests. The index holds only
// the records' places in that array (4 bytes each, at most half full, linear probing, deletion by
// moving the records behind back) and is sized once for the most records it will hold, so that no
// call ever rebuilds it. A record's place mixes its digests with the index's seed: nobody who does
// not know the seed can crowd one place. The records are given to each call as `recs`: anything
// whose `recs[at]` has members `uint64_t host` and `uint64_t key` (a vector of `R`, or a view over
// records of several kinds).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tav_signal {

template <class R>
class DigestIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  DigestIndex(size_t most, uint64_t seed)
      : slots_(std::bit_ceil(std::max<size_t>(8, most * 2)), kNone), seed_(seed) {}

  // The place in `recs` of the record of (`host`, `key`), kNone when there is none.
  template <class Recs = std::vector<R>>
  uint32_t find(uint64_t host, uint64_t key, const Recs& recs) const {
    for (size_t i = place(host, key);; i = next(i)) {
      const uint32_t at = slots_[i];
      if (at == kNone) return kNone;
      if (recs[at].host == host && recs[at].key == key) return at;
    }
  }

  // `recs[at]`, whose digests no other record in the index has.
  template <class Recs = std::vector<R>>
  void insert(uint32_t at, const Recs& recs) {
    size_t i = place(recs[at].host, recs[at].key);
    while (slots_[i] != kNone) i = next(i);
    slots_[i] = at;
  }

  // Forgets `recs[at]` (still holding its digests).
  template <class Recs = std::vector<R>>
  void erase(uint32_t at, const Recs& recs) {
    size_t hole = place(recs[at].host, recs[at].key);
    while (slots_[hole] != at) hole = next(hole);
    // Records behind the hole that would no longer be found move up into it.
    for (size_t i = next(hole); slots_[i] != kNone; i = next(i)) {
      const auto behind = recs[slots_[i]];
      const size_t home = place(behind.host, behind.key);
      if (((i - home) & mask()) >= ((i - hole) & mask())) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = kNone;
  }

  size_t bytes() const { return slots_.capacity() * sizeof(uint32_t); }

 private:
  size_t mask() const { return slots_.size() - 1; }
  size_t next(size_t i) const { return (i + 1) & mask(); }
  size_t place(uint64_t host, uint64_t key) const {
    uint64_t x = host ^ (key * 0x9e3779b97f4a7c15ULL) ^ seed_;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return size_t(x ^ (x >> 31)) & mask();
  }

  std::vector<uint32_t> slots_;  // a power of two of them
  uint64_t seed_;
};

}  // namespace tav_signal
