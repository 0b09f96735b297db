#pragma once
// An array that grows without ever moving what it holds: its entries lie in blocks, each new one
// as large as all before it together, so that the array takes a few dozen blocks however long it
// grows and growing costs one allocation, never a copy. A vector that outgrows a million entries
// copies them all in the one call that crosses the line; this array's every call costs the same.
// Their memory is only touched as it fills.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "big_memory.h"

namespace tav_signal {

template <class T>
class StableArray {
 public:
  StableArray() = default;
  StableArray(StableArray&& o) noexcept { swap(o); }
  StableArray& operator=(StableArray&& o) noexcept {
    swap(o);
    return *this;
  }
  void swap(StableArray& o) noexcept {
    std::swap(blocks_, o.blocks_);
    std::swap(huge_, o.huge_);
    std::swap(size_, o.size_);
  }
  ~StableArray() {
    while (size_ > 0) pop_back();
    for (size_t b = 0; b < kBlocks; ++b)
      if (blocks_[b]) big_memory::give(blocks_[b], block_size(b) * sizeof(T), huge_ >> b & 1);
  }

  size_t size() const { return size_; }
  T& operator[](size_t i) { return blocks_[block_of(i)][i - block_start(block_of(i))]; }
  const T& operator[](size_t i) const { return blocks_[block_of(i)][i - block_start(block_of(i))]; }
  T& back() { return (*this)[size_ - 1]; }

  // Takes the blocks for `n` entries now, in huge pages: they are about to be filled (a start).
  void reserve(size_t n) {
    for (size_t b = 0; n > 0 && block_start(b) < n; ++b) have(b, true);
  }

  template <class... A>
  T& emplace_back(A&&... args) {
    const size_t b = block_of(size_);
    // Filled while the server runs: in small pages (`big_memory::take`).
    have(b, false);
    T* at = ::new (blocks_[b] + (size_ - block_start(b))) T(std::forward<A>(args)...);
    ++size_;
    return *at;
  }
  // Its block stays for the entries that come next.
  void pop_back() {
    back().~T();
    --size_;
  }

 private:
  // Block 0 and block 1 hold kFirst entries each, every later one twice as many as the one before.
  static constexpr int kFirstBits = 6;
  static constexpr size_t kFirst = size_t(1) << kFirstBits;
  static constexpr size_t kBlocks = 64 - kFirstBits;

  static size_t block_of(size_t i) { return size_t(std::bit_width(i >> kFirstBits)); }
  static size_t block_start(size_t b) { return b == 0 ? 0 : kFirst << (b - 1); }
  static size_t block_size(size_t b) { return b == 0 ? kFirst : kFirst << (b - 1); }

  void have(size_t b, bool huge) {
    if (blocks_[b]) return;
    blocks_[b] = static_cast<T*>(big_memory::take(block_size(b) * sizeof(T), huge));
    if (huge) huge_ |= uint64_t(1) << b;
  }

  std::array<T*, kBlocks> blocks_{};
  uint64_t huge_ = 0;  // blocks taken in huge pages, one bit each
  size_t size_ = 0;
};

}  // namespace tav_signal
