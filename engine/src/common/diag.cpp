#include "tav_engine/common/diag.h"

#include <cstdio>
#include <mutex>

namespace tav_engine::common {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void diag(std::string_view line) {
  std::lock_guard lock(mu());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (sink()) sink()(line);
}

void set_diag_sink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

}  // namespace tav_engine::common
