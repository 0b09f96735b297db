// An operator's pass text as the host (and the signalling server) checks it against the master key.
#include "tav_engine/identity/pass.h"
#include "input.h"
#include "tav_engine/identity/keys.h"

namespace identity = tav_engine::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto master = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    return identity::SigningKey::from_seed(seed).public_key();
  }();
  (void)identity::Certificate::verify(tav_fuzz::text({data, size}), master, 1'800'000'000);
  return 0;
}
