#pragma once
// The single-instance application on the session bus, keyed by the program's identifier. The
// first start builds the main window and runs `setup`; a later start hands over to the running
// one (which runs `handover`) and ends with 0 before it shows anything.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "shell/context.h"
#include "shell/shell.h"

namespace tav::shell {

struct Handlers {
  // Once, on the event loop, after the main window exists; an error stops the program.
  std::function<tav_engine::Result<void>(Shell&)> setup;
  // A second start handed over to this one.
  std::function<void()> handover;
  // A page command, started on the event loop; it answers through the reply, possibly later.
  std::function<void(std::string_view name, const Json& args,
                     std::function<void(tav_engine::Result<Json>)> reply)>
      command;
  // Files dropped on a window, in their order, on the event loop.
  std::function<void(std::vector<std::filesystem::path>)> dropped;
};

// Runs the application to its end; returns the process's exit code (101 when the application
// cannot be built or set up).
int run(const Context& context, Handlers handlers);

}  // namespace tav::shell
