#include "huge_heap.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tav_signal {

void heap_in_huge_pages(char** argv) {
  constexpr const char* kName = "GLIBC_TUNABLES";
  constexpr std::string_view kWish = "glibc.malloc.hugetlb=1";
  const char* now = std::getenv(kName);
  std::string tunables = now ? now : "";
  // Whatever the administrator set for it stands.
  if (tunables.find("glibc.malloc.hugetlb") != std::string::npos) return;
  tunables = tunables.empty() ? std::string(kWish) : tunables + ":" + std::string(kWish);
  if (::setenv(kName, tunables.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
}

}  // namespace tav_signal
