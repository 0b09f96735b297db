#pragma once
// The server's memory in huge pages where the system allows them (transparent huge pages, "always"
// or "madvise"): the writer of the whole file is a fork of the server, and a fork copies the page
// tables of all its memory. With a million IDs that is 4 ms in huge pages against 26 ms in small
// ones, during which the server answers nobody (`bench/signal`, store_write_bench).
//
// The C library takes the wish only from its environment at start: the program starts itself
// again with it, once, before doing anything else.
namespace tav_signal {

// Returns only when the heap already is in huge pages, or starting again failed (then it works on
// as it is).
void heap_in_huge_pages(char** argv);

}  // namespace tav_signal
