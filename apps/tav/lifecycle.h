#pragma once
// The program's outer frame: the setup once the event loop runs, bringing the main window
// forward, and quitting.
#include <filesystem>
#include <vector>

#include "app_state.h"
#include "tav_engine/result.h"

namespace tav {

// Shows the main window, restores it from the minimised state and gives it the focus.
void show_main(App& app);
// Files dropped on a window go to the operator session's peer while one exists, else to the host
// side.
void files_dropped(App& app, std::vector<std::filesystem::path> paths);
// Tells a running host session to end and exits the process with 0 about 300 ms later.
void quit(App& app);

// On the event loop, once the main window exists: the tray, the host service, the start-up line
// on standard error, the application state (registered before any engine event is handled) and
// the update check. The state lives to the end of the process.
tav_engine::Result<App*> setup(Shell& shell);

}  // namespace tav
