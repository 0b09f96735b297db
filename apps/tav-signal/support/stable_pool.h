#pragma once
// Entries that keep their places (a StableArray) for as long as they live: a new one takes the
// place of one given back earlier, else a new place at the end, so that places can name entries
// elsewhere (in indexes and lists) while others come and go.
#include <cstdint>
#include <vector>

#include "stable_array.h"

namespace tav_signal {

template <class T>
class StablePool {
 public:
  // The place of a new entry, as T{} made it.
  uint32_t take() {
    if (free_.empty()) {
      items_.emplace_back();
      return uint32_t(items_.size() - 1);
    }
    const uint32_t p = free_.back();
    free_.pop_back();
    items_[p] = T{};
    return p;
  }
  // The entry at `p` is gone; its place is taken next.
  void give(uint32_t p) {
    items_[p] = T{};
    free_.push_back(p);
  }

  size_t live() const { return items_.size() - free_.size(); }
  size_t size() const { return items_.size(); }  // every place, free ones too
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }

 private:
  StableArray<T> items_;
  std::vector<uint32_t> free_;
};

}  // namespace tav_signal
