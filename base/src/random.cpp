#include "tav_base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tav_base {

void random_fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing safe can go on
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t random_range(uint64_t lo, uint64_t hi) {
  uint64_t span = hi - lo;
  // Reject the top part of the 64-bit range that would bias the modulo.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % span + 1) % span;
  for (;;) {
    uint64_t v;
    random_fill({reinterpret_cast<uint8_t*>(&v), sizeof v});
    if (v <= limit) return lo + v % span;
  }
}

}  // namespace tav_base
