// Remote input messages from the operator. What decodes encodes back to the same bytes, except that
// any non-zero "down" byte reads as pressed (and is written as 1).
#include <cstdlib>

#include "input.h"
#include "tav_engine/input/remote_input.h"

namespace input = tav_engine::input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = input::decode({data, size});
  if (!in) return 0;
  const auto out = input::encode(*in);
  if (out.size() != size || input::decode(out) != in) std::abort();
  return 0;
}
