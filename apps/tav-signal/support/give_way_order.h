#pragma once
// The order in which records give way: a binary heap of places in the caller's array of records,
// the one with the least `rank` on top. Each record keeps its own place in the heap (member
// `uint32_t at`), so that a record that changes or goes moves in O(log n) and no call ever walks
// the whole table. The records are given to each call as `recs`: a vector of `R`, or any array
// whose `recs[at]` is an `R`.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tav_signal {

template <class R, class Rank>
class GiveWayOrder {
 public:
  explicit GiveWayOrder(Rank rank) : rank_(std::move(rank)) {}

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  uint32_t top() const { return heap_.front(); }

  template <class Recs>
  void push(uint32_t at, Recs& recs) {
    recs[at].at = uint32_t(heap_.size());
    heap_.push_back(at);
    up(heap_.size() - 1, recs);
  }

  // After the rank of `recs[at]` changed.
  template <class Recs>
  void moved(uint32_t at, Recs& recs) {
    const size_t i = recs[at].at;
    if (!up(i, recs)) down(i, recs);
  }

  template <class Recs>
  void erase(uint32_t at, Recs& recs) {
    const size_t i = recs[at].at;
    const uint32_t last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;
    heap_[i] = last;
    recs[last].at = uint32_t(i);
    moved(last, recs);
  }

  size_t bytes() const { return heap_.capacity() * sizeof(uint32_t); }

 private:
  template <class Recs>
  bool less(size_t a, size_t b, const Recs& recs) const {
    return rank_(recs[heap_[a]]) < rank_(recs[heap_[b]]);
  }
  template <class Recs>
  void swap(size_t a, size_t b, Recs& recs) {
    std::swap(heap_[a], heap_[b]);
    recs[heap_[a]].at = uint32_t(a);
    recs[heap_[b]].at = uint32_t(b);
  }
  template <class Recs>
  bool up(size_t i, Recs& recs) {
    const size_t from = i;
    while (i > 0 && less(i, (i - 1) / 2, recs)) {
      swap(i, (i - 1) / 2, recs);
      i = (i - 1) / 2;
    }
    return i != from;
  }
  template <class Recs>
  void down(size_t i, Recs& recs) {
    for (;;) {
      size_t least = i;
      for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap_.size(); ++c)
        if (less(c, least, recs)) least = c;
      if (least == i) return;
      swap(i, least, recs);
      i = least;
    }
  }

  Rank rank_;
  std::vector<uint32_t> heap_;
};

}  // namespace tav_signal
