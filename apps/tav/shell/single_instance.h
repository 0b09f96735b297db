#pragma once
// The program's single instance on the session bus, and the hand-over after an update: the new
// version takes the name once the version it replaces has ended, rather than handing over to it.
#include <gio/gio.h>

#include <functional>
#include <optional>

#include "tav_engine/result.h"

namespace tav::shell {

// Registers the application that `make` returns (a new, unregistered one on every call) on the
// session bus and returns it, registered; the caller owns it. It is remote when another process
// holds the name. When `predecessor` (the process an update replaces with this one) still runs, it
// holds the name: this first waits for it to end, and ends it when it still runs a minute after this
// start (tav_engine::update::end_predecessor). After that, a name still held is taken for the bus
// releasing it late for up to 5 s, then for another instance's.
// Errors: the bus's text.
tav_engine::Result<GApplication*> register_instance(const std::function<GApplication*()>& make,
                                                    std::optional<int> predecessor);

}  // namespace tav::shell
