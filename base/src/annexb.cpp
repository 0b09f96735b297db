/*
 * Cuts an Annex-B stream at each 00 00 01 into spans borrowed from the input; any bytes before the
 * first start code are dropped.
 */
#include "tav_base/annexb.h"

namespace tav_base {

std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = b.size();
  if (n < 3) return units;
  bool open = false;
  size_t a = 0;
  size_t j = 0;
  for (;;) {
    if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1) {
      if (open) {
        size_t end = j;
        while (end > a && b[end - 1] == 0) --end;
        units.push_back(b.subspan(a, end - a));
      }
      a = j + 3;
      open = true;
      if (j + 6 <= n) {
        j += 3;
      } else {
        break;
      }
    } else if (j + 4 <= n) {
      j += 1;
    } else {
      break;
    }
  }
  if (open && a < n) units.push_back(b.subspan(a));
  return units;
}

}  // namespace tav_base
