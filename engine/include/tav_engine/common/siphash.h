#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) over a stream of bytes, for the
// checksums and picture hashes that both sides print and compare.
#include <cstdint>
#include <span>

namespace tav_engine::common {

class SipHash13 {
 public:
  explicit SipHash13(uint64_t k0 = 0, uint64_t k1 = 0);
  void write(std::span<const uint8_t> bytes);
  // Appends the value as 8 little-endian bytes.
  void write_u64_le(uint64_t v);
  uint64_t finish() const;

 private:
  void block(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  unsigned ntail_ = 0;
  uint64_t length_ = 0;
};

}  // namespace tav_engine::common
