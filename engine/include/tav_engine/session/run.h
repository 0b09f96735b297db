#pragma once
#include <string>

#include "tav_engine/result.h"
#include "tav_engine/session/args.h"
#include "tav_engine/session/ev.h"

namespace tav_engine {

// One session attempt, host or operator, on the calling thread: returns the Markdown report, or an
// error text when the attempt failed before or during its loop.
Result<std::string> run(Args args, EvSender tx, EvReceiver rx);

}  // namespace tav_engine
