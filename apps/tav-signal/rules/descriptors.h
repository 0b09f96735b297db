#pragma once
// How many connections the server can really hold: as many as `--max-connections` asks for, or
// fewer when the process may not open descriptors enough for them and for the server's own needs.
// Sized this way, a full server makes room by the fair shares (`Places`) long before a descriptor
// is missing, and everyone it refuses can still be told why.
#include <cstddef>
#include <cstdint>

namespace tav_signal {

// Descriptors the server keeps for itself beyond its connections: the standard streams, epoll,
// the stop signal, listeners, the state file with its journal, lock and writer's pipe, the
// reserve for refusing at the limit, and spare.
inline constexpr size_t kOwnDescriptors = 32;
// Connections without a place that are still being told why (in an "error" after the upgrade,
// or by a close that waits for the client's own end); beyond these a refusal is said at once.
inline constexpr size_t kPassing = 16;

struct Capacity {
  size_t connections = 0;    // places for connections
  uint64_t descriptors = 0;  // the process's descriptor limit; 0 when it has none
};

// The places for `wanted` connections under a limit of `descriptors` (0: none), at least one.
size_t places_within(size_t wanted, uint64_t descriptors);

// Raises the process's soft descriptor limit to its hard one, then sizes the server by it.
Capacity connection_capacity(size_t wanted);

}  // namespace tav_signal
