/*
 * Checks classify against a table of datagrams: each case fixes the first byte or two and the
 * length, and expects the kind classify reports, or none. Per the table, first byte 0 or 1 with at
 * least 20 bytes is STUN, 20 to 63 is DTLS, and 128 to 191 is RTP or RTCP depending on the second
 * byte; everything else, including too-short datagrams, is left unclassified.
 */
#include <gtest/gtest.h>

#include "tav_rtc/rtc.h"

using namespace tav_rtc;

TEST(Classify, FirstByteRanges) {
  // Builds a zero-filled datagram of exactly `size` bytes whose first bytes are `head`; `head`
  // must not be longer than `size`.
  auto bytes = [](std::initializer_list<uint8_t> head, size_t size) {
    std::vector<uint8_t> b(size, 0);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
  };
  struct Case {
    std::vector<uint8_t> data;
    std::optional<DatagramKind> kind;
  } cases[] = {
      {{}, std::nullopt},
      {bytes({0x00, 0x01}, 20), DatagramKind::Stun},
      {bytes({0x01, 0x01}, 20), DatagramKind::Stun},
      {bytes({0x00, 0x01}, 19), std::nullopt},  // shorter than a STUN header
      {bytes({0x04}, 40), std::nullopt},
      {bytes({19}, 40), std::nullopt},
      {bytes({20}, 40), DatagramKind::Dtls},
      {bytes({22, 0xfe, 0xfd}, 40), DatagramKind::Dtls},
      {bytes({63}, 40), DatagramKind::Dtls},
      {bytes({64}, 40), std::nullopt},  // ZRTP / TURN channel range: not ours
      {bytes({127}, 40), std::nullopt},
      {bytes({0x80, 96}, 12), DatagramKind::Rtp},
      {bytes({0x80, 96}, 11), std::nullopt},
      {bytes({0x80, 200}, 8), DatagramKind::Rtcp},
      {bytes({0x81, 206}, 12), DatagramKind::Rtcp},
      {bytes({0x80, 224}, 12), DatagramKind::Rtp},
      {bytes({0x80}, 1), std::nullopt},
      {bytes({191, 0}, 12), DatagramKind::Rtp},
      {bytes({192}, 40), std::nullopt},
      {bytes({255}, 40), std::nullopt},
  };
  for (auto& c : cases) {
    // An empty datagram is printed as first byte -1 so the failure message never reads data[0] of
    // an empty vector.
    EXPECT_EQ(classify(c.data), c.kind)
        << "first byte " << (c.data.empty() ? -1 : int(c.data[0])) << " size " << c.data.size();
  }
}
