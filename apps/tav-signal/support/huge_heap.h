#pragma once
// The server's memory in huge pages where the system allows them (transparent huge pages, "always"
// or "madvise"): the writer of the whole file is a fork of the server, and a fork copies the page
// tables of all its memory. With a million IDs that is 4 ms in huge pages against 26 ms in small
// ones, during which the server answers nobody (`bench/signal`, store_write_bench).
//
// The C library takes the wish only from its environment at start: the program starts itself
// again with it, before doing anything else, and marks that start in its arguments, so that it
// never starts itself a second time, whatever became of its environment. A program started with
// raised privileges (a file capability such as cap_net_bind_service, or setuid) is not started
// again: the C library would drop the wish from the environment.
#include <string>

namespace tav_signal {

// Returns when the heap is as it will stay: the program may have been started again, once. Takes
// the mark of that start out of `argc`/`argv`. The result is the log line for a heap left in small
// pages (why, and what it costs), empty when it is as wished or as the administrator set it.
std::string heap_in_huge_pages(int& argc, char** argv);

}  // namespace tav_signal
