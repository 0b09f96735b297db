/*
 * Every page command fails, naming the command; host events and update checks do nothing.
 */
#include "stand_ins.h"

#include <string>

namespace tav {

tav_engine::Result<Json> run_command(App&, std::string_view name, const Json&) {
  return tav_engine::fail("неизвестная команда: " + std::string(name));
}

void on_host_event(App&, tav_engine::UiEvent) {}

void start_update_check(App&) {}

}  // namespace tav
