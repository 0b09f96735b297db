// The picture hash: SipHash-1-3 with both keys 0, so that equal pictures are recognised cheaply.
#include <bit>
#include <cstring>

#include "tav_engine/clipboard/picture.h"

namespace tav_engine::clipboard {
namespace {

struct Sip {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
};

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// SipHash over a stream of pieces, as if they were one byte string.
class Hasher {
 public:
  Hasher(int c, int d, uint64_t k0, uint64_t k1)
      : c_(c),
        d_(d),
        s_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
           k1 ^ 0x7465646279746573ULL} {}
  void add(std::span<const uint8_t> data) {
    total_ += data.size();
    size_t i = 0;
    if (tail_n_ > 0) {
      while (tail_n_ < 8 && i < data.size()) tail_[tail_n_++] = data[i++];
      if (tail_n_ < 8) return;
      block(le64(tail_));
      tail_n_ = 0;
    }
    for (; i + 8 <= data.size(); i += 8) block(le64(data.data() + i));
    while (i < data.size()) tail_[tail_n_++] = data[i++];
  }
  void add_u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    add(b);
  }
  uint64_t finish() {
    uint64_t last = (total_ & 0xff) << 56;
    for (size_t i = 0; i < tail_n_; ++i) last |= uint64_t{tail_[i]} << (8 * i);
    block(last);
    s_.v2 ^= 0xff;
    for (int i = 0; i < d_; ++i) s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  void block(uint64_t m) {
    s_.v3 ^= m;
    for (int i = 0; i < c_; ++i) s_.round();
    s_.v0 ^= m;
  }
  int c_, d_;
  Sip s_;
  uint8_t tail_[8] = {};
  size_t tail_n_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

uint64_t siphash(int c, int d, uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
  Hasher h(c, d, k0, k1);
  h.add(data);
  return h.finish();
}

uint64_t image_hash(const Picture& p) {
  Hasher h(1, 3, 0, 0);
  h.add_u64(p.width);
  h.add_u64(p.height);
  h.add_u64(p.rgba.size());
  h.add(p.rgba);
  return h.finish();
}

}  // namespace tav_engine::clipboard
