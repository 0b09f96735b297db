// The signalling server's messages as the client reads them.
#include "input.h"
#include "tav_engine/signal/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tav_engine::signal::read_sig(tav_fuzz::text({data, size}));
  return 0;
}
