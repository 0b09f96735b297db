#pragma once

namespace tav_engine::common {

// Hands the memory that malloc holds free back to the system. A session's threads (capture,
// encoder, decoder, injector, viewer) each allocate picture-sized buffers in malloc's arena for
// their thread; once such a buffer has been freed, malloc keeps later ones of that size in the
// arenas too, where the freed space stays after the threads end. Called when a session is over, so
// that a program serving session after session returns to its size instead of keeping tens of
// megabytes it no longer uses.
void return_free_memory();

}  // namespace tav_engine::common
