/*
 * Ends the program: disconnects the host, then exits after 300 ms unless the task is stopped.
 */
#include "lifecycle_link.h"

#include <chrono>

namespace tav {

void quit_program(App& app) {
  app.host.disconnect();
  app.tasks.start([&app](std::stop_token stop) {
    if (sleep_for(stop, std::chrono::milliseconds(300))) app.shell.exit(0);
  });
}

}  // namespace tav
