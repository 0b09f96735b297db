#pragma once
// Byte buffers kept for reuse on the packet path: at full rate a packet passes every few
// microseconds, and a fresh buffer for each would cost an allocation and its release.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace tav_rtc {

class SpareBuffers {
 public:
  // Keeps at most `max_kept` buffers, none larger than `max_capacity` bytes. A buffer that has to
  // grow gets room for at least `min_capacity` bytes: small and large packets share one pool, and a
  // kept buffer of a small one must not cost a new allocation each time a large one comes.
  explicit SpareBuffers(size_t max_kept, size_t max_capacity = std::numeric_limits<size_t>::max(),
                        size_t min_capacity = 0)
      : max_kept_(max_kept),
        max_capacity_(max_capacity),
        min_capacity_(std::min(min_capacity, max_capacity)) {}

  // A buffer holding a copy of `bytes`, a kept one where there is one.
  std::vector<uint8_t> with(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> b;
    if (!kept_.empty()) {
      b = std::move(kept_.back());
      kept_.pop_back();
    }
    if (b.capacity() < bytes.size()) {
      b.clear();  // nothing of the old contents needs to move
      b.reserve(std::max(bytes.size(), min_capacity_));
    }
    b.assign(bytes.begin(), bytes.end());
    return b;
  }

  // Takes a spent buffer back (or lets it go); `spent` is left empty.
  void give(std::vector<uint8_t>&& spent) {
    if (kept_.size() < max_kept_ && spent.capacity() > 0 && spent.capacity() <= max_capacity_)
      kept_.push_back(std::move(spent));
    spent = {};
  }

 private:
  size_t max_kept_, max_capacity_, min_capacity_;
  std::vector<std::vector<uint8_t>> kept_;
};

}  // namespace tav_rtc
