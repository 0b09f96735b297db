// Two media sessions over a lossy, delaying pipe on a fake clock: real H.264 units and audio packets
// cross, losses are repaired by NACK, keyframe requests reach the sender, statistics tell the truth,
// and malformed packets that pass SRTP change nothing.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "h264_units.h"
#include "tav_rtc/rtp/h264.h"
#include "tav_rtc/rtp/packet.h"
#include "tav_rtc/rtp/rtcp.h"
#include "tav_rtc/rtp/session.h"

namespace {

using namespace tav_rtc::rtp;
using namespace std::chrono_literals;
using tav_rtc::Instant;
using Bytes = std::vector<uint8_t>;

// Encoded once per process and shared by every test: 90 busy 640x480 units at 2 Mbit/s, with intra
// forced at frames 0, 30 and 60.
const std::vector<tav_test::H264Unit>& units() {
  static auto u = tav_test::encode_units(640, 480, 90, 30, 2'000'000, true);
  return u;
}

SrtpKeys keys(bool first, SrtpProfile profile = SrtpProfile::Aes128CmSha1_80) {
  // The GCM profile takes a 12-byte salt and the other profile takes 14.
  const size_t salt = profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
  Bytes k1(16, 1), s1(salt, 2), k2(16, 3), s2(salt, 4);
  // first true and first false swap the two key and salt pairs, so each side's local pair is the
  // other's remote one.
  return first ? SrtpKeys{profile, k1, s1, k2, s2} : SrtpKeys{profile, k2, s2, k1, s1};
}

bool is_rtcp(const Bytes& d) {
  // RTCP is told from RTP by the second byte, 192 to 223. The payload types here, 102 and 111,
  // stay out of that range even with the marker bit set: 102 + 128 = 230.
  return d.size() > 1 && d[1] >= 192 && d[1] <= 223;
}

// Two sessions are joined by a queue of datagrams in flight. pump moves what each session sends
// into the queue and collects events, tick advances the fake clock and delivers what is due, and
// stream drives both through a whole run.
struct Pair {
  struct Flight {
    Instant at;
    bool to_b;
    Bytes bytes;
  };
  Instant now{std::chrono::seconds(50)};
  std::optional<Session> a, b;  // a sends, b receives
  std::deque<Flight> flight;
  std::mt19937_64 rng{3};
  double loss = 0;  // on a -> b RTP
  std::chrono::milliseconds delay{20};
  std::vector<SessionEvent> a_events, b_events;

  explicit Pair(std::optional<uint64_t> egress_start = std::nullopt,
                SrtpProfile profile = SrtpProfile::Aes128CmSha1_80) {
    SessionConfig sa, sb;
    // Both sides carry mid "0" for video with payload type 102 and mid "1" for audio with 111; a's
    // tracks send and b's receive.
    sa.tracks = {{"0", tav_rtc::MediaKind::Video, true, false, 0, {102}, {}, true},
                 {"1", tav_rtc::MediaKind::Audio, true, false, 0, {111}, {}, false}};
    sb.tracks = {{"0", tav_rtc::MediaKind::Video, false, true, 0, {102}, {}, true},
                 {"1", tav_rtc::MediaKind::Audio, false, true, 0, {111}, {}, false}};
    sa.mid_extension = sb.mid_extension = 4;
    sa.cname = "a";
    sb.cname = "b";
    sb.video_reorder_depth = 12;
    sa.egress_start_bps = egress_start;
    a.emplace(*Session::create(sa, keys(true, profile), now));
    b.emplace(*Session::create(sb, keys(false, profile), now));
  }

  void pump() {
    std::uniform_real_distribution<double> u(0, 1);
    // Only a's RTP can be lost; its RTCP and all of b's traffic always arrive.
    while (auto d = a->poll_transmit())
      if (is_rtcp(*d) || u(rng) >= loss) flight.push_back({now + delay, true, std::move(*d)});
    while (auto d = b->poll_transmit()) flight.push_back({now + delay, false, std::move(*d)});
    while (auto e = a->poll_event()) a_events.push_back(std::move(*e));
    while (auto e = b->poll_event()) b_events.push_back(std::move(*e));
  }

  // Advances the clock by one millisecond, delivering and waking what is due.
  void tick() {
    now += 1ms;
    while (!flight.empty() && flight.front().at <= now) {
      auto f = std::move(flight.front());
      flight.pop_front();
      // Each due datagram goes to the other session, to the RTCP or RTP handler as is_rtcp
      // decides.
      Session& to = f.to_b ? *b : *a;
      if (is_rtcp(f.bytes))
        to.handle_rtcp(now, f.bytes);
      else
        to.handle_rtp(now, f.bytes);
    }
    // A session is woken only once its timeout has passed; pump then collects what the deliveries
    // and timers produced.
    for (Session* s : {&*a, &*b})
      if (auto t = s->poll_timeout(); t && *t <= now) s->handle_timeout(now);
    pump();
  }

  // Sends every unit at 30 per second (with an audio packet every 20 ms), then lets 2 s pass.
  void stream() {
    // Video goes out every 33 ms with RTP time +3000 (90 kHz) and audio every 20 ms with +960 (48
    // kHz); 90 units take about 3 s.
    Instant next_video = now, next_audio = now;
    uint32_t vt = 1000, at = 5000;
    size_t i = 0;
    while (i < units().size()) {
      if (now >= next_video) {
        auto r = a->write(now, "0", 102, vt, units()[i++].data);
        ASSERT_TRUE(r) << r.error();
        vt += 3000;
        next_video += 33ms;
      }
      if (now >= next_audio) {
        // Each audio payload is filled with the low byte of its RTP time, so the packets differ.
        Bytes opus(80, uint8_t(at));
        ASSERT_TRUE(a->write(now, "1", 111, at, opus));
        at += 960;
        next_audio += 20ms;
      }
      pump();
      tick();
    }
    for (int t = 0; t < 2000; ++t) tick();
  }

  template <typename T>
  std::vector<T> of(const std::vector<SessionEvent>& events) {
    std::vector<T> v;
    for (auto& e : events)
      if (auto* x = std::get_if<T>(&e)) v.push_back(*x);
    return v;
  }
};

TEST(MediaSession, UnitsArriveWholeInOrderWithLossRepaired) {
  struct Case {
    double loss;
    SrtpProfile profile;
  } cases[] = {{0.0, SrtpProfile::AeadAes128Gcm}, {0.05, SrtpProfile::Aes128CmSha1_80}};
  for (auto [loss, profile] : cases) {
    SCOPED_TRACE(loss);
    Pair p(std::nullopt, profile);
    p.loss = loss;
    p.stream();
    std::vector<Received> video, audio;
    for (auto& r : p.of<Received>(p.b_events)) (r.mid == "0" ? video : audio).push_back(r);
    ASSERT_EQ(video.size(), units().size());
    for (size_t i = 0; i < video.size(); ++i) {
      EXPECT_EQ(video[i].data, units()[i].data) << i;
      EXPECT_EQ(video[i].keyframe, units()[i].keyframe) << i;
      EXPECT_EQ(uint32_t(video[i].rtp_time), 1000u + 3000u * i);
      EXPECT_TRUE(video[i].contiguous) << i;
      EXPECT_EQ(video[i].payload_type, 102);
    }
    ASSERT_GT(audio.size(), 100u);
    for (size_t i = 1; i < audio.size(); ++i) {  // audio is not repaired: gaps are marked
      EXPECT_GT(audio[i].rtp_time, audio[i - 1].rtp_time);
      // An audio packet is contiguous exactly when it follows the previous one by 960, one
      // packet's worth; a loss shows as a gap.
      EXPECT_EQ(audio[i].contiguous, audio[i].rtp_time == audio[i - 1].rtp_time + 960);
    }

    auto stats = p.of<ReceiveStats>(p.b_events);
    ASSERT_GE(stats.size(), 3u);
    auto& last_video = *std::find_if(stats.rbegin(), stats.rend(), [](auto& s) { return s.mid == "0"; });
    ASSERT_TRUE(last_video.rtt_ms);
    EXPECT_NEAR(*last_video.rtt_ms, 40, 5);  // 20 ms each way
    double lost = 0, intervals = 0;
    for (auto& s : stats)
      if (s.mid == "0" && s.loss && s.rtt_ms) lost += *s.loss, ++intervals;
    ASSERT_GT(intervals, 0);
    // Within 0.025 of the set rate; NACKs are expected only when there was loss.
    EXPECT_NEAR(lost / intervals, loss, 0.025);
    if (loss > 0)
      EXPECT_GT(last_video.nacks, 0u);
    else
      EXPECT_EQ(last_video.nacks, 0u);
  }
}

TEST(MediaSession, GivenUpLossMarksTheNextUnitAndKeyframeRequestsReachTheSender) {
  Pair p;
  p.loss = 0.05;
  p.delay = 20ms;
  // Nothing b sends reaches a, so no loss is repaired: the units behind a given-up gap are marked.
  std::mt19937_64 rng(9);
  Instant next = p.now;
  uint32_t vt = 0;
  size_t gaps = 0, delivered = 0;
  for (size_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(p.a->write(p.now, "0", 102, vt += 3000, units()[i].data));
    while (auto d = p.a->poll_transmit())
      if (rng() % 10 != 0 || is_rtcp(*d)) {
        p.b->handle_rtp(p.now, *d);
        // Counts only delivered RTP, the figure b's packet counter must equal.
        delivered += !is_rtcp(*d);
      }
    while (p.b->poll_transmit()) {
    }
    next += 33ms;
    while (p.now < next) {
      p.now += 1ms;
      // Between units the clock moves 1 ms at a time and b's timers run, so holes can be given up.
      if (auto t = p.b->poll_timeout(); t && *t <= p.now) p.b->handle_timeout(p.now);
      while (p.b->poll_transmit()) {
      }
    }
    while (auto e = p.b->poll_event())
      if (auto* r = std::get_if<Received>(&*e)) gaps += !r->contiguous;
  }
  EXPECT_GT(gaps, 0u);
  // Every packet that arrived counts, also those of the units that were given up.
  EXPECT_EQ(p.b->received("0").packets, delivered);
  EXPECT_GT(p.b->received("0").bytes, delivered * 100);
  EXPECT_EQ(p.b->received("1").packets, 0u);

  ASSERT_TRUE(p.b->request_keyframe(p.now, "0", tav_rtc::KeyframeKind::Pli));
  EXPECT_FALSE(p.b->request_keyframe(p.now, "1", tav_rtc::KeyframeKind::Pli));  // nothing received there
  while (auto d = p.b->poll_transmit()) p.a->handle_rtcp(p.now, *d);
  bool asked = false;
  while (auto e = p.a->poll_event())
    if (auto* k = std::get_if<KeyframeWanted>(&*e))
      asked = k->mid == "0" && k->kind == tav_rtc::KeyframeKind::Pli;
  EXPECT_TRUE(asked);
  // A second later, b's timeout should report the one PLI it sent.
  p.now += 1s;
  p.b->handle_timeout(p.now);
  bool counted = false;
  while (auto e = p.b->poll_event())
    if (auto* s = std::get_if<ReceiveStats>(&*e); s && s->mid == "0") counted = s->plis == 1;
  EXPECT_TRUE(counted);
}

TEST(MediaSession, EgressEstimateFollowsLoss) {
  struct Case {
    double loss;
    bool rises;
  } cases[] = {{0.0, true}, {0.3, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.loss);
    // a's estimate starts at 1 Mbit/s. It should end above that without loss, and below 600 kbit/s
    // at 30 percent loss.
    Pair p(1'000'000);
    p.loss = c.loss;
    p.stream();
    auto est = p.of<EgressEstimate>(p.a_events);
    ASSERT_GE(est.size(), 3u);
    if (c.rises)
      EXPECT_GT(est.back().bps, 1'000'000u);
    else
      EXPECT_LT(est.back().bps, 600'000u);
  }
}

TEST(MediaSession, WritesThatCannotGoOutAreRefused) {
  Pair p;
  const Bytes au = units()[0].data;
  EXPECT_FALSE(p.a->write(p.now, "9", 102, 0, au));              // unknown mid
  EXPECT_FALSE(p.a->write(p.now, "0", 96, 0, au));               // payload type not negotiated
  EXPECT_FALSE(p.b->write(p.now, "0", 102, 0, au));              // receive-only
  EXPECT_FALSE(p.a->write(p.now, "0", 102, 0, Bytes{1, 2, 3}));  // no NAL unit
  EXPECT_FALSE(p.a->write(p.now, "1", 111, 0, Bytes(4000, 1)));  // not an audio packet
}

TEST(MediaSession, RepeatedNacksResendOnce) {
  Pair p;
  ASSERT_TRUE(p.a->write(p.now, "0", 102, 0, units()[0].data));
  // The first datagram a sends for the unit, kept to compare retransmissions against.
  auto first = p.a->poll_transmit();
  ASSERT_TRUE(first);
  while (p.a->poll_transmit()) {
  }
  auto header = parse(*first);  // the RTP header travels in the clear
  ASSERT_TRUE(header);
  // An Srtp with b's keys, so the forged RTCP authenticates at a as coming from b.
  auto receiver = *Srtp::create(keys(false));
  auto nack = [&] {
    Bytes c;
    rtcp::write(c, rtcp::ReceiverReport{9, {}});
    // A receiver report leads the compound, followed by a NACK naming the first packet's SSRC and
    // sequence number.
    rtcp::write(c, rtcp::Nack{9, header->header.ssrc, {header->header.sequence}});
    EXPECT_TRUE(receiver.protect_rtcp(c));
    p.a->handle_rtcp(p.now, c);
    size_t n = 0;
    while (auto d = p.a->poll_transmit()) n += *d == *first;
    return n;
  };
  EXPECT_EQ(nack(), 1u);
  EXPECT_EQ(nack(), 0u);  // the same request again at once
  // Once 50 ms have passed, the same request is answered again.
  p.now += 50ms;
  EXPECT_EQ(nack(), 1u);
}

// Packets that authenticate (protected with the sender's keys) but are malformed inside, and
// packets under other keys.
TEST(MediaSession, MalformedAuthenticatedPacketsChangeNothing) {
  Pair p;
  auto forger = *Srtp::create(keys(true));
  std::mt19937 rng(11);
  // The MID extension uses id 4, as both sessions were configured, and carries mid "0".
  Header h{false, 102, 0, 0, 0x1234, {{4, {'0'}}}};
  Bytes sr;
  rtcp::write(sr, rtcp::SenderReport{0x1234, 1, 2, 3, 4, {rtcp::ReportBlock{}}});
  rtcp::write(sr, rtcp::Nack{1, 2, {5, 6}});
  rtcp::write(sr, rtcp::Dlrr{1, 2, 3, 4});
  auto payloads = h264::packetize(units()[0].data, 1200);
  for (int i = 0; i < 20000; ++i) {
    h.sequence = uint16_t(rng());
    h.timestamp = rng() % 4 * 3000;
    // The SSRC takes one of two values, and three in four packets keep payload type 102 while the
    // rest take any 7-bit type.
    h.ssrc = 0x1234 + rng() % 2;
    h.payload_type = rng() % 4 ? 102 : uint8_t(rng() % 128);
    h.marker = rng() % 2;
    Bytes payload = payloads[rng() % payloads.size()];
    Bytes packet = write(h, payload);
    Bytes control = sr;
    for (Bytes* b : {&packet, &control}) {
      const size_t keep = b == &packet ? 12 : 4;  // the RTP header is already random
      for (int e = int(rng() % 4); e > 0; --e) {
        if (rng() % 3 == 0)
          b->resize(std::max<size_t>(rng() % (b->size() + 1), keep + 1));
        else
          (*b)[keep + rng() % (b->size() - keep)] = uint8_t(rng());
      }
    }
    // Only what forger manages to protect reaches b.
    if (forger.protect_rtp(packet)) p.b->handle_rtp(p.now, packet);
    if (forger.protect_rtcp(control)) p.b->handle_rtcp(p.now, control);
    p.now += 1ms;
    // b's timers run each millisecond and its output and events are drained, so the inputs go
    // through every path they reach.
    p.b->handle_timeout(p.now);
    while (p.b->poll_transmit()) {
    }
    while (p.b->poll_event()) {
    }
  }
  // Packets protected with other keys are dropped.
  SrtpKeys wrong = keys(true);
  // One flipped bit in the local key, so b fails to authenticate these packets.
  wrong.local_key[0] ^= 1;
  auto stranger = *Srtp::create(wrong);
  for (auto& payload : payloads) {
    // A new SSRC and the next sequence number, so only the keys are wrong.
    Bytes packet = write(Header{true, 102, uint16_t(h.sequence + 1), 0, 0x7777, {{4, {'0'}}}}, payload);
    ASSERT_TRUE(stranger.protect_rtp(packet));
    p.b->handle_rtp(p.now, packet);
  }
  while (auto e = p.b->poll_event()) EXPECT_FALSE(std::holds_alternative<Received>(*e));
  // Real media (its own SSRC) still gets through afterwards.
  ASSERT_TRUE(p.a->write(p.now, "0", 102, 777, units()[0].data));
  while (auto d = p.a->poll_transmit()) p.b->handle_rtp(p.now, *d);
  bool got = false;
  while (auto e = p.b->poll_event())
    if (auto* r = std::get_if<Received>(&*e)) got = got || r->data == units()[0].data;
  EXPECT_TRUE(got);
}

}  // namespace
