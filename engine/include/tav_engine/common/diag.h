#pragma once
// Diagnostics: single lines on standard error. The application may add a sink (its diag.log).
#include <fmt/format.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tav_engine::common {

void diag(std::string_view line);

template <class... A>
void diagf(fmt::format_string<A...> fmt, A&&... args) {
  diag(fmt::format(fmt, std::forward<A>(args)...));
}

// An extra receiver of every diagnostic line (called under the printer's lock); empty removes it.
void set_diag_sink(std::function<void(std::string_view)> sink);

// Errors that can repeat for every frame: only the first `limit` of each kind are printed.
class DiagLimit {
 public:
  explicit constexpr DiagLimit(uint64_t limit = 3) : limit_(limit) {}
  // True while fewer than `limit` lines were let through before this call.
  bool take() { return count_.fetch_add(1, std::memory_order_relaxed) < limit_; }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  uint64_t limit_;
  std::atomic<uint64_t> count_{0};
};

}  // namespace tav_engine::common
