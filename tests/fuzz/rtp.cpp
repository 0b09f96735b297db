// RTP packets and the H.264 depacketizer: the input is a run of packets; their payloads, in order,
// make one access unit. A packet that parses, written again, parses to the same header and payload.
#include <cstdlib>

#include "input.h"
#include "tav_rtc/rtp/h264.h"
#include "tav_rtc/rtp/packet.h"

namespace rtp = tav_rtc::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tav_fuzz::Input in(data, size);
  std::vector<std::span<const uint8_t>> payloads;
  while (!in.empty()) {
    auto bytes = in.chunk();
    auto p = rtp::parse(bytes);
    if (!p) {
      payloads.push_back(bytes);  // as a bare payload
      continue;
    }
    (void)rtp::h264::starts_picture(p->payload);
    payloads.push_back(p->payload);
    const auto written = rtp::write(p->header, p->payload, 0);
    auto again = rtp::parse(written);
    if (!again || again->header.sequence != p->header.sequence || again->header.ssrc != p->header.ssrc ||
        again->header.timestamp != p->header.timestamp ||
        !std::equal(again->payload.begin(), again->payload.end(), p->payload.begin(), p->payload.end()))
      std::abort();
  }
  (void)rtp::h264::depacketize(payloads);
  return 0;
}
