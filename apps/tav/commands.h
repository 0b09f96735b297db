#pragma once
// The page commands: the pages drive the program only through these 33 named commands, each with a
// JSON object of named arguments and a JSON result or a Russian error text.
#include <functional>
#include <string_view>

#include "app_state.h"
#include "tav_engine/result.h"

namespace tav {

using Reply = std::function<void(tav_engine::Result<Json>)>;

// Runs the command `name` and answers through `reply`, exactly once. Every command answers before
// this returns except `apply_update`, which installs on a thread of its own and answers from
// there. An unknown name, or a missing or mistyped argument, is answered with an error text and
// runs nothing. Called on the event-loop thread.
void run_command(App& app, std::string_view name, const Json& args, Reply reply);

// The same, waiting for the answer (for `apply_update`, until the installation has ended).
tav_engine::Result<Json> run_command(App& app, std::string_view name, const Json& args);

// The main page's state record, the answer to the command `state`: ID, code, status, operator
// identity, recent list, last session and the request waiting for an answer. Reads the pass files
// and the recent file every time.
Json state_record(App& app);

// The program's command line again, for a restart: the arguments of this process as the system
// holds them (all but the program name).
std::vector<std::string> own_arguments();

}  // namespace tav
