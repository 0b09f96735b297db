/*
 * Supplies the real ServiceClock: now reads the steady clock and sleep blocks the calling thread,
 * and real_clock hands every caller one shared instance made on first use.
 */
#include <thread>

#include "tav_engine/service/hooks.h"

namespace tav_engine::service {
namespace {

class RealClock final : public ServiceClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<ServiceClock> real_clock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace tav_engine::service
