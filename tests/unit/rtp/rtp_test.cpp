// The media layer's pieces alone: H.264 packetization, RTCP, the video receive buffer, and malformed
// input to every parser.
#include <gtest/gtest.h>

#include <random>

#include "tav_rtc/rtp/h264.h"
#include "tav_rtc/rtp/packet.h"
#include "tav_rtc/rtp/rtcp.h"
#include "tav_rtc/rtp/video_buffer.h"

namespace {

using namespace tav_rtc::rtp;
using Bytes = std::vector<uint8_t>;

// Builds a NAL of size bytes, with the header first and fill after. The cases below expect units
// holding 0x65 to be keyframes and those with only 0x41 not to be.
Bytes nal(uint8_t header, size_t size, uint8_t fill = 0x11) {
  Bytes n(size, fill);
  n[0] = header;
  if (size > 1) n[1] = 0x88;  // first_mb_in_slice = 0 for slices
  return n;
}

// Annex B with four-byte start codes, as the depacketizer writes it.
Bytes annexb(const std::vector<Bytes>& nals, bool short_codes = false) {
  Bytes out;
  for (auto& n : nals) {
    // The extra zero makes the four-byte start code. depacketize always writes that form, which is
    // why the round trip compares against annexb(c.nals) even for three-byte input.
    if (!short_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Borrowed views over each payload; v must outlive the returned spans.
std::vector<std::span<const uint8_t>> spans(const std::vector<Bytes>& v) {
  return {v.begin(), v.end()};
}

TEST(H264Payload, RoundTripsWithinThePacketSize) {
  struct Case {
    const char* name;
    std::vector<Bytes> nals;
    bool short_codes;
    std::vector<uint8_t> first_types;  // RTP payload types (low five bits) of the first packets
    bool keyframe;
  } cases[] = {
      {"parameter sets aggregated", {nal(0x67, 20), nal(0x68, 6), nal(0x65, 900)}, false, {24, 5}, true},
      {"large slice fragmented", {nal(0x41, 5000)}, false, {28, 28, 28, 28, 28}, false},
      {"three-byte start codes", {nal(0x06, 30), nal(0x09, 2), nal(0x41, 100)}, true, {24, 1}, false},
      {"lone parameter set stays single", {nal(0x67, 20), nal(0x65, 2000)}, false, {7, 28}, true},
      {"exactly one packet", {nal(0x41, 1200)}, false, {1}, false},
      {"one byte over", {nal(0x41, 1201)}, false, {28, 28}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a 1200-byte limit, the cases expect two or more non-slice NALs before a slice to share
    // one STAP-A (type 24), and a lone one to go as itself. They expect a slice of up to 1200
    // bytes to go as a single NAL and a larger one as FU-A fragments (type 28): 1201 bytes needs
    // two and 5000 needs five.
    auto payloads = h264::packetize(annexb(c.nals, c.short_codes), 1200);
    ASSERT_GE(payloads.size(), c.first_types.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_LE(payloads[i].size(), 1200u);
      if (i < c.first_types.size()) {
        EXPECT_EQ(payloads[i][0] & 0x1F, c.first_types[i]) << i;
      }
    }
    auto unit = h264::depacketize(spans(payloads));
    ASSERT_TRUE(unit) << unit.error();
    EXPECT_EQ(unit->annexb, annexb(c.nals));
    EXPECT_EQ(unit->keyframe, c.keyframe);
    // The first payload must start a picture in every form: STAP-A, single NAL or FU-A start.
    EXPECT_TRUE(h264::starts_picture(payloads.front()));
  }
}

TEST(H264Payload, MalformedPayloadsAreRefused) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
  } cases[] = {
      {"STAP-A length past the end", {{0x18, 0x00, 0x09, 0x67, 0x01}}},
      {"STAP-A zero length", {{0x18, 0x00, 0x00}}},
      {"FU-A middle without start", {{0x7C, 0x05, 1, 2, 3}}},
      {"FU-A never ended", {{0x7C, 0x85, 1, 2}, {0x7C, 0x05, 3, 4}}},
      {"FU-A restarted", {{0x7C, 0x85, 1}, {0x7C, 0x85, 2}}},
      {"single NAL inside a fragment", {{0x7C, 0x85, 1}, {0x41, 2}}},
      {"unsupported type", {{0x19, 0, 0}}},
      {"nothing", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must be refused as a whole, including an empty list; none may yield a partial
    // unit.
    EXPECT_FALSE(h264::depacketize(spans(c.payloads)));
  }
}

TEST(RtpHeader, ReadsWhatItWritesWithTheMidExtension) {
  // The fields are, in order, marker, payload type, sequence, timestamp, SSRC and extensions. The
  // values sit near the top of their ranges, and extension id 9 carries the text "vid".
  Header h{true, 102, 65535, 0xFFFFFFF0, 0x12345678, {{9, {'v', 'i', 'd'}}}};
  Bytes payload = {1, 2, 3};
  auto bytes = write(h, payload);
  auto p = parse(bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.marker, true);
  EXPECT_EQ(p->header.payload_type, 102);
  EXPECT_EQ(p->header.sequence, 65535);
  EXPECT_EQ(p->header.timestamp, 0xFFFFFFF0u);
  EXPECT_EQ(p->header.ssrc, 0x12345678u);
  EXPECT_EQ(extension_text(p->header, 9), "vid");
  EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), payload);
}

TEST(RtpHeader, UnwrapsAcrossWrapAndReorder) {
  Unwrapper16 u;
  std::vector<std::pair<uint16_t, int64_t>> steps = {{65534, 0}, {65535, 1}, {0, 2}, {65533, -1}, {5, 7}};
  // The first unwrap of 65534 sets the base. Unwrapping it again gives 0, 65535 gives +1, 0 after
  // the wrap gives +2 and a late 65533 gives -1. 5 gives +7 because 65534 + 7 = 65541 = 65536 + 5.
  int64_t base = int64_t(u.unwrap(steps[0].first));
  for (auto [v, want] : steps) EXPECT_EQ(int64_t(u.unwrap(v)) - base, want) << v;
}

TEST(Rtcp, CompoundRoundTrip) {
  // A negative cumulative loss checks that the signed field survives writing and reading.
  rtcp::ReportBlock b{0xA, 12, -3, 70000, 55, 0x11223344, 0x5566};
  std::vector<rtcp::Item> items = {
      rtcp::SenderReport{1, 0x0102030405060708ull, 9000, 10, 12000, {b}},
      rtcp::ReceiverReport{2, {b, b}},
      rtcp::Sdes{2, "cname-x"},
      rtcp::Nack{2, 7, {100, 101, 116, 117, 200}},
      rtcp::Pli{2, 7},
      rtcp::Fir{2, {{7, 3}}},
      rtcp::Rrtr{2, 0x0A0B0C0D0E0F1011ull},
      rtcp::Dlrr{2, 9, 0x0C0D0E0F, 65536},
  };
  Bytes c;
  // All items go into one compound buffer; parse must split it into the same items in the same
  // order.
  for (auto& i : items) rtcp::write(c, i);
  auto back = rtcp::parse(c);
  ASSERT_EQ(back.size(), items.size());
  auto& sr = std::get<rtcp::SenderReport>(back[0]);
  EXPECT_EQ(sr.ntp, 0x0102030405060708ull);
  EXPECT_EQ(sr.reports.at(0).cumulative_lost, -3);
  EXPECT_EQ(sr.reports.at(0).last_sr, 0x11223344u);
  EXPECT_EQ(std::get<rtcp::ReceiverReport>(back[1]).reports.size(), 2u);
  EXPECT_EQ(std::get<rtcp::Sdes>(back[2]).cname, "cname-x");
  EXPECT_EQ(std::get<rtcp::Nack>(back[3]).sequences, (std::vector<uint16_t>{100, 101, 116, 117, 200}));
  EXPECT_EQ(std::get<rtcp::Pli>(back[4]).media_ssrc, 7u);
  EXPECT_EQ(std::get<rtcp::Fir>(back[5]).entries.at(0), (std::pair<uint32_t, uint8_t>{7, 3}));
  EXPECT_EQ(std::get<rtcp::Rrtr>(back[6]).ntp, 0x0A0B0C0D0E0F1011ull);
  auto& d = std::get<rtcp::Dlrr>(back[7]);
  EXPECT_EQ(d.ssrc, 9u);
  EXPECT_EQ(d.last_rr, 0x0C0D0E0Fu);
  EXPECT_EQ(d.delay, 65536u);
}

Bytes hex(std::string_view h) {
  Bytes b;
  // Reads two hex digits at a time, skipping spaces between pairs; a lone digit left at the end is
  // dropped.
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return b;
}

// Packets laid out by hand after the RFCs' diagrams (RFC 3550 SR, RR and SDES; RFC 4585 generic NACK
// and PLI; RFC 5104 FIR; RFC 3611 RRTR and DLRR): the writer produces exactly these bytes, and what
// the reader makes of them writes the same bytes again.
TEST(Rtcp, WireLayoutOfEveryPacketType) {
  const rtcp::ReportBlock sr_block{0x55667788, 0x40, -3, 70000, 0x37, 0xA3B4C5D6, 0x00018000};
  const rtcp::ReportBlock rr_block{0x11223344, 0, 5, 0xFFFF, 0, 0, 0};
  struct Case {
    const char* name;
    rtcp::Item item;
    const char* wire;
  } cases[] = {
      {"SR with one report block",
       rtcp::SenderReport{0x11223344, 0xE1F2A3B4C5D6E7F8ull, 90000, 10, 12000, {sr_block}},
       "81C8000C 11223344 E1F2A3B4 C5D6E7F8 00015F90 0000000A 00002EE0"
       " 55667788 40FFFFFD 00011170 00000037 A3B4C5D6 00018000"},
      {"RR with one report block", rtcp::ReceiverReport{0x55667788, {rr_block}},
       "81C90007 55667788 11223344 00000005 0000FFFF 00000000 00000000 00000000"},
      {"SDES with a CNAME", rtcp::Sdes{0x55667788, "abc"}, "81CA0003 55667788 01036162 63000000"},
      // BLP bit i (least significant first) stands for PID + i + 1.
      {"NACK: PID and the bits for PID+1 and PID+3", rtcp::Nack{0x55667788, 0x11223344, {1000, 1001, 1003}},
       "81CD0003 55667788 11223344 03E80005"},
      {"NACK: the highest bit is PID+16", rtcp::Nack{0x55667788, 0x11223344, {1000, 1016}},
       "81CD0003 55667788 11223344 03E88000"},
      {"PLI", rtcp::Pli{0x55667788, 0x11223344}, "81CE0002 55667788 11223344"},
      {"FIR with one entry", rtcp::Fir{0x55667788, {{0x11223344, 7}}},
       "84CE0004 55667788 00000000 11223344 07000000"},
      {"XR with an RRTR block", rtcp::Rrtr{0x55667788, 0xE1F2A3B4C5D6E7F8ull},
       "80CF0004 55667788 04000002 E1F2A3B4 C5D6E7F8"},
      {"XR with a DLRR block", rtcp::Dlrr{0x11223344, 0x55667788, 0xA3B4C5D6, 0x00008000},
       "80CF0005 11223344 05000003 55667788 A3B4C5D6 00008000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = hex(c.wire);
    Bytes written;
    rtcp::write(written, c.item);
    EXPECT_EQ(written, wire);
    const auto read = rtcp::parse(wire);
    ASSERT_EQ(read.size(), 1u);
    // The parsed item must be the same alternative of the Item variant.
    EXPECT_EQ(read[0].index(), c.item.index());
    Bytes again;
    rtcp::write(again, read[0]);
    // Writing what was parsed must give the same bytes back, so parsing loses nothing the writer
    // uses.
    EXPECT_EQ(again, wire);
  }
}

TEST(Rtcp, NackCoversWrapAround) {
  Bytes c;
  // From PID 65530, 65535 is PID + 5, 0 is PID + 6 and 4 is PID + 10 across the wrap, all within
  // the 16 bits of one mask.
  rtcp::write(c, rtcp::Nack{1, 2, {65530, 65535, 0, 4}});
  auto back = rtcp::parse(c);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(std::get<rtcp::Nack>(back[0]).sequences, (std::vector<uint16_t>{65530, 65535, 0, 4}));
  EXPECT_EQ(c.size(), 16u);  // one (pid, bitmask) pair covers all four
}

TEST(Rtcp, NackOfNumbersSpreadOverTheWholeRangeKeepsEveryOne) {
  // As a peer's NACK listed them (found by fuzzing): spread over the whole range, some twice.
  std::vector<uint16_t> spread = {
      34,    0,     2,     3,     4,     6,     7,     8,     61201, 61202, 61210, 61214, 0,     9,
      10,    1792,  1805,  32768, 32778, 0,     1,     6,     7,     8,     9,     10,    13,    25039,
      25040, 25047, 25048, 25049, 25051, 44574, 44575, 44578, 44581, 44582, 44586, 44587, 44588, 44589,
      7,     18,    21,    22,    8738,  4369,  4378,  3,     5,     7,     9,     10,    11,    77,
      86,    87,    91,    92,    93,    1,     0,     2,     3,     4,     5};
  Bytes c;
  rtcp::write(c, rtcp::Nack{1, 2, spread});
  auto back = rtcp::parse(c);
  ASSERT_EQ(back.size(), 1u);
  auto got = std::get<rtcp::Nack>(back[0]).sequences;
  // Only got is sorted, not deduplicated. Each number must therefore come back exactly once to
  // match the input with its repeats removed.
  std::sort(got.begin(), got.end());
  std::sort(spread.begin(), spread.end());
  spread.erase(std::unique(spread.begin(), spread.end()), spread.end());
  EXPECT_EQ(got, spread);
}

// ---- video receive buffer --------------------------------------------------------------------------

struct Sent {
  uint64_t seq;
  uint64_t ts;
  bool marker;
  Bytes payload;
};

// Four units of three packets each (FU-A), sequence numbers from 100.
std::vector<Sent> four_units() {
  std::vector<Sent> s;
  uint64_t seq = 100;
  for (int u = 0; u < 4; ++u) {
    // Unit 0 is an IDR slice and the others are not; the fill byte is the unit index, so the units
    // differ. Packets 0-2 belong to unit 0, 3-5 to unit 1 and so on, at RTP times 0, 3000, 6000
    // and 9000.
    auto payloads = h264::packetize(annexb({nal(u == 0 ? 0x65 : 0x41, 2500, uint8_t(u))}), 1000);
    for (size_t i = 0; i < payloads.size(); ++i)
      s.push_back({seq++, uint64_t(3000 * u), i + 1 == payloads.size(), payloads[i]});
  }
  return s;
}

TEST(VideoBuffer, HandsOutUnitsInOrderAndSkipsWhatIsGivenUp) {
  using namespace std::chrono_literals;
  const tav_rtc::Instant t0{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    std::vector<size_t> order;                    // indices into four_units(), in arrival order
    bool give_up;                                 // time passes beyond the give-up delay at the end
    std::vector<std::pair<uint64_t, bool>> want;  // (rtp time, contiguous) handed out
  } cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5, 6, 7, 8}, false, {{0, true}, {3000, true}, {6000, true}}},
      {"reordered", {1, 0, 2, 5, 3, 4, 8, 7, 6}, false, {{0, true}, {3000, true}, {6000, true}}},
      {"late repair", {0, 1, 2, 3, 5, 6, 7, 8, 4}, false, {{0, true}, {3000, true}, {6000, true}}},
      {"middle lost", {0, 1, 2, 3, 5, 6, 7, 8}, true, {{0, true}, {6000, false}}},
      {"first packet lost", {0, 1, 2, 4, 5, 6, 7, 8}, true, {{0, true}, {6000, false}}},
      {"waiting for a repair", {0, 1, 2, 3, 5, 6, 7, 8}, false, {{0, true}}},
      {"duplicates", {0, 0, 1, 1, 2, 2, 3, 4, 5, 6, 7, 8, 8}, false, {{0, true}, {3000, true}, {6000, true}}},
      // Both holes are older than the delay when the first is given up: one wait, not one each.
      {"two broken units in a row", {0, 1, 2, 3, 5, 6, 8, 9, 10, 11}, true, {{0, true}, {9000, false}}},
  };
  // In "middle lost" packet 4 never arrives, and in "first packet lost" packet 3 never arrives, so
  // unit 1 is never complete. In "two broken units in a row", packets 4 and 7 are lost, so units 1
  // and 2 are both broken and 9000 comes next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = four_units();
    VideoBuffer buf;
    std::vector<AssembledUnit> got;
    tav_rtc::Instant now = t0;
    for (size_t i : c.order) {
      auto& s = sent[i];
      buf.insert(s.seq, s.ts, s.marker, 102, s.payload, now);
      while (auto u = buf.pop(now, now - 300ms)) got.push_back(std::move(*u));
      // Arrivals are 1 ms apart, so no hole reaches 300 ms until the 400 ms step below.
      now += 1ms;
    }
    if (c.give_up) {
      now += 400ms;
      while (auto u = buf.pop(now, now - 300ms)) got.push_back(std::move(*u));
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rtp_time, c.want[i].first);
      EXPECT_EQ(got[i].contiguous, c.want[i].second);
      // The expected unit is rebuilt from its RTP time, which is the unit index times 3000.
      EXPECT_EQ(got[i].keyframe, got[i].rtp_time == 0);
      EXPECT_EQ(got[i].annexb,
                annexb({nal(got[i].rtp_time == 0 ? 0x65 : 0x41, 2500, uint8_t(got[i].rtp_time / 3000))}));
    }
  }
}

TEST(VideoBuffer, AFloodBehindAGapIsBoundedInBytes) {
  const tav_rtc::Instant t0{std::chrono::seconds(100)};
  VideoBuffer buf;
  const Bytes big = nal(0x41, 60000);
  // Sequence 0 is handed out first, so the gap the flood waits behind is sequence 1 alone.
  buf.insert(0, 0, true, 102, big, t0);
  ASSERT_TRUE(buf.pop(t0, t0 - std::chrono::seconds(1)));
  size_t handed_out = 0;
  for (uint64_t seq = 2; seq < 400; ++seq) {  // 1 never comes, and no time passes
    buf.insert(seq, seq * 3000, true, 102, big, t0);
    while (buf.pop(t0, t0 - std::chrono::seconds(1))) ++handed_out;
    // Counted in 60000-byte packets, at most kMaxBytes plus one packet may be held, even though
    // the gap is never filled or given up.
    ASSERT_LE(buf.size() * big.size(), VideoBuffer::kMaxBytes + big.size());
  }
  // Some of the flood must still be handed out, even with the gap open and no time passed.
  EXPECT_GT(handed_out, 0u);
}

// ---- malformed input -------------------------------------------------------------------------------

TEST(Malformed, ParsersSurviveMutatedPackets) {
  // Fixed seed, so a failing round repeats on every run.
  std::mt19937 rng(7);
  Bytes rtp = write(Header{true, 96, 1, 2, 3, {{1, {'0'}}}}, Bytes(40, 7));
  Bytes compound;
  rtcp::write(compound, rtcp::SenderReport{1, 2, 3, 4, 5, {rtcp::ReportBlock{}}});
  rtcp::write(compound, rtcp::Sdes{1, "abc"});
  rtcp::write(compound, rtcp::Nack{1, 2, {1, 2, 3}});
  rtcp::write(compound, rtcp::Dlrr{1, 2, 3, 4});
  auto payloads = h264::packetize(annexb({nal(0x67, 10), nal(0x68, 4), nal(0x65, 3000)}), 1000);
  VideoBuffer buf(64);
  const tav_rtc::Instant t0{std::chrono::seconds(5)};
  for (int round = 0; round < 20000; ++round) {
    // Makes up to four edits on a copy: overwrite a byte, truncate to any length, or insert a byte
    // before an existing one. The edits stop once the copy is empty.
    auto mutate = [&](Bytes b) {
      int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits && !b.empty(); ++e) {
        switch (rng() % 3) {
          case 0:
            b[rng() % b.size()] = uint8_t(rng());
            break;
          case 1:
            b.resize(rng() % (b.size() + 1));
            break;
          default:
            b.insert(b.begin() + long(rng() % b.size()), uint8_t(rng()));
            break;
        }
      }
      return b;
    };
    (void)parse(mutate(rtp));
    (void)rtcp::parse(mutate(compound));
    std::vector<Bytes> ps;
    // Each payload is mutated with even odds, so intact fragments are mixed with broken ones.
    for (auto& p : payloads) ps.push_back(rng() % 2 ? mutate(p) : p);
    (void)h264::depacketize(spans(ps));
    Bytes p = mutate(payloads[rng() % payloads.size()]);
    // Sequence numbers 0-199 and four RTP times give duplicates, reorders and jumps.
    buf.insert(rng() % 200, rng() % 4 * 3000, rng() % 2, 96, p, t0);
    while (buf.pop(t0, t0 - std::chrono::milliseconds(rng() % 2))) {
    }
  }
  // Expects no more than one entry per sequence number used, 200 in all.
  EXPECT_LE(buf.size(), 200u);
}

}  // namespace
