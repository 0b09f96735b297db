#pragma once
// The single-instance application on the session bus, keyed by the program's identifier. The
// first start builds the main window and runs `setup`; a later start hands over to the running
// one (which runs `handover`) and ends with 0 before it shows anything.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/context.h"
#include "shell/shell.h"

namespace tav::shell {

struct Handlers {
  // Once, when this process is the first start on its session bus, before any window: an error
  // (the program already runs for this user on another bus) is shown in a message box, and the
  // program ends with 1.
  std::function<tav_engine::Result<void>()> claim;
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
// cannot be built or set up). `predecessor`: the process that an update replaces with this one,
// when it had not ended yet; this start then waits for it instead of handing over to it.
int run(const Context& context, Handlers handlers, std::optional<int> predecessor = std::nullopt);

}  // namespace tav::shell
