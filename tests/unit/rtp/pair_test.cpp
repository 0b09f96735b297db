// Media between two connections over the in-memory network: the operator's receive-only offer is
// answered with send-only media, real H.264 units arrive whole and in order although datagrams are
// lost, a keyframe request reaches the host, and the statistics show the loss and the round trip.
#include <gtest/gtest.h>

#include "h264_units.h"
#include "support/rtc_net.h"

using namespace tav_rtc;
using namespace std::chrono_literals;
using tav_test::NetFaults;
using tav_test::RtcNet;

namespace {

// Returns the first MediaAdded of that kind the node has raised, or nullopt if there is none.
std::optional<MediaAdded> media(const RtcNet::Node& n, MediaKind kind) {
  for (auto& m : n.events_of<MediaAdded>())
    if (m.kind == kind) return m;
  return std::nullopt;
}

TEST(RtcMedia, HostSendsToOperatorOverLossyNetwork) {
  // Sixty busy 480x320 units at 1.5 Mbit/s, with intra forced at frames 0 and 30.
  const auto units = tav_test::encode_units(480, 320, 60, 30, 1'500'000, true);
  RtcNet net({.delay = 15ms}, 5);
  auto& host = net.add("10.0.0.1:1000");
  auto& op = net.add("10.0.0.2:2000");
  auto offer = op.rtc.create_offer(default_offer_spec());
  ASSERT_TRUE(offer) << offer.error();
  auto answer = host.rtc.accept_offer(offer->sdp);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(op.rtc.accept_answer(std::move(offer->pending), answer->sdp));
  // What browsers need to map our packets: the MID extension and our SSRC with cname and msid.
  EXPECT_NE(answer->sdp.find("a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid"), std::string::npos);
  EXPECT_NE(answer->sdp.find(" msid:"), std::string::npos);
  EXPECT_NE(answer->sdp.find(" cname:"), std::string::npos);
  EXPECT_NE(answer->sdp.find("a=sendonly"), std::string::npos);

  // Waits up to 30 s for both sides to report Connected before looking at the media events.
  ASSERT_TRUE(net.run_until(
      [&] { return !host.events_of<Connected>().empty() && !op.events_of<Connected>().empty(); }, 30s));
  auto hv = media(host, MediaKind::Video), ha = media(host, MediaKind::Audio),
       ov = media(op, MediaKind::Video);
  ASSERT_TRUE(hv && ha && ov);
  EXPECT_EQ(hv->direction, Direction::SendOnly);
  EXPECT_EQ(ov->direction, Direction::RecvOnly);
  EXPECT_EQ(hv->mid, ov->mid);
  auto pt = host.rtc.payload_type(hv->mid, "H264");
  auto opus = host.rtc.payload_type(ha->mid, "opus");
  ASSERT_TRUE(pt && opus);
  EXPECT_FALSE(host.rtc.payload_type(hv->mid, "VP8"));
  EXPECT_FALSE(op.rtc.write_media(ov->mid, *pt, net.now(), 0, units[0].data));  // receive-only

  net.set_faults({.loss = 0.04, .delay = 15ms});
  // Video RTP time starts at 90000 and grows by 3000 per unit, one 33 ms frame at 90 kHz. Audio
  // gets the same instant at 48 kHz: for example 93000 / 90 * 48 = 1033 * 48 = 49584 after integer
  // division.
  uint32_t t = 90000;
  for (auto& u : units) {
    ASSERT_TRUE(host.rtc.write_media(hv->mid, *pt, net.now(), t, u.data));
    ASSERT_TRUE(host.rtc.write_media(ha->mid, *opus, net.now(), t / 90 * 48, std::vector<uint8_t>(60, 1)));
    t += 3000;
    // A predicate that never holds just lets the network run for 33 ms, pacing the units.
    net.run_until([] { return false; }, 33ms);
  }
  // Three more seconds give NACK repairs and the last reports time to land.
  net.run_until([] { return false; }, 3s);
  ASSERT_FALSE(host.error || op.error);

  std::vector<MediaData> video, audio;
  for (auto& d : op.events_of<MediaData>()) (d.mid == ov->mid ? video : audio).push_back(d);
  ASSERT_EQ(video.size(), units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(video[i].data, units[i].data) << i;
    EXPECT_EQ(video[i].keyframe, units[i].keyframe) << i;
    // Compared as 32 bits, the width of the RTP timestamp.
    EXPECT_EQ(uint32_t(video[i].rtp_time), 90000u + 3000u * i) << i;
    EXPECT_TRUE(video[i].contiguous) << i;
  }
  // Audio only has to beat 80 percent, more than 48 of the 60 packets, while every video unit must
  // arrive.
  EXPECT_GT(audio.size(), units.size() * 8 / 10);

  auto stats = op.events_of<MediaIngressStats>();
  ASSERT_FALSE(stats.empty());
  // Searching from the back gives the latest report for the video mid.
  auto last = *std::find_if(stats.rbegin(), stats.rend(), [&](auto& s) { return s.mid == ov->mid; });
  ASSERT_TRUE(last.rtt_ms);
  // About 30 ms is expected: 15 ms each way.
  EXPECT_NEAR(*last.rtt_ms, 30, 8);
  EXPECT_GT(last.nacks, 0u);
  float loss = 0;
  int n = 0;
  for (auto& s : stats)
    if (s.mid == ov->mid && s.loss) loss += *s.loss, ++n;
  ASSERT_GT(n, 0);
  // The mean loss over the reports that carry one must be within 0.03 of the 4 percent set above.
  EXPECT_NEAR(loss / n, 0.04, 0.03);

  // Loss is switched off so the PLI is not dropped on the way.
  net.set_faults({.delay = 15ms});
  ASSERT_TRUE(op.rtc.request_keyframe(ov->mid, KeyframeKind::Pli));
  ASSERT_TRUE(net.run_until([&] { return !host.events_of<KeyframeRequest>().empty(); }, 1s));
  EXPECT_EQ(host.events_of<KeyframeRequest>().front().mid, hv->mid);
  EXPECT_EQ(host.events_of<KeyframeRequest>().front().kind, KeyframeKind::Pli);
}

}  // namespace
