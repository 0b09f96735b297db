/*
 * Computes a streaming keyed SipHash with one compression round per 8-byte block and three
 * finalization rounds. write collects bytes into a little-endian tail word until eight arrive, so
 * splitting the input across several calls gives the same hash as a single call. finish works on a
 * copy of the state, so it can be called more than once and writing can continue afterwards.
 */
#include "tav_engine/common/siphash.h"

#include <bit>

namespace tav_engine::common {

namespace {

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHash13::SipHash13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::block(uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHash13::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  size_t i = 0;
  while (ntail_ != 0 && i < bytes.size()) {
    // Completes a pending tail first, so the whole blocks that follow stay aligned.
    tail_ |= uint64_t(bytes[i++]) << (8 * ntail_);
    if (++ntail_ == 8) {
      block(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m = 0;
    // Assembles the block little-endian: bytes 01 02 … 08 give m = 0x0807060504030201.
    for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + k];
    block(m);
  }
  for (; i < bytes.size(); ++i) tail_ |= uint64_t(bytes[i]) << (8 * ntail_++);
}

void SipHash13::write_u64_le(uint64_t v) {
  uint8_t b[8];
  for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(v >> (8 * k));
  write(b);
}

uint64_t SipHash13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // Only the low byte of the total length survives the shift; for 9 bytes, the top byte is 0x09
  // above the one leftover byte.
  const uint64_t b = (length_ << 56) | tail_;
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tav_engine::common
