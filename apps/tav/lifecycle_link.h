#pragma once
#include "app_state.h"

namespace tav {

// Ends the program as the tray's "Выйти" does: the host session is told to end and the process
// exits with code 0 some 300 ms later, from a short-lived thread.
void quit_program(App& app);

}  // namespace tav
