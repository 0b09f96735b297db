// Session descriptions and candidate lines from the peer. What parses, written and parsed again,
// writes the same text: the writer keeps everything the parser read.
#include <cstdlib>

#include "input.h"
#include "tav_rtc/sdp/sdp.h"

namespace sdp = tav_rtc::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tav_fuzz::text({data, size});
  (void)sdp::parse_candidate(text);
  auto d = sdp::parse(text);
  if (!d) return 0;
  const std::string once = sdp::write(*d);
  auto again = sdp::parse(once);
  if (!again || sdp::write(*again) != once) std::abort();
  return 0;
}
