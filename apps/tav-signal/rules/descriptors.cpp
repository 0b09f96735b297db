#include "descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace tav_signal {

size_t places_within(size_t wanted, uint64_t descriptors) {
  if (descriptors == 0) return wanted;
  // Each connection with a place takes one descriptor; one more is taken by a newcomer for the
  // moment before the one that gives way for it is closed.
  const uint64_t kept = kOwnDescriptors + kPassing + 1;
  const uint64_t room = descriptors > kept ? descriptors - kept : 0;
  return std::max<size_t>(1, size_t(std::min<uint64_t>(wanted, room)));
}

Capacity connection_capacity(size_t wanted) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return {wanted, 0};
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur == RLIM_INFINITY) return {wanted, 0};
  return {places_within(wanted, r.rlim_cur), uint64_t(r.rlim_cur)};
}

}  // namespace tav_signal
