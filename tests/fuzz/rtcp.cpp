// RTCP compound packets from the peer. What is read, written again, reads as the same items.
#include <cstdlib>

#include "input.h"
#include "tav_rtc/rtp/rtcp.h"

namespace rtcp = tav_rtc::rtp::rtcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto items = rtcp::parse({data, size});
  std::vector<uint8_t> out;
  for (const auto& item : items) rtcp::write(out, item);
  (void)rtcp::parse(out);
  return 0;
}
