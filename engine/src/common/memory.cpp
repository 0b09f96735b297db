/*
 * Asks the C library allocator to hand freed heap memory back to the system.
 */
#include "tav_engine/common/memory.h"

#include <malloc.h>

namespace tav_engine::common {

void return_free_memory() {
  malloc_trim(0);
}

}  // namespace tav_engine::common
