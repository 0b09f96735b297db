/*
 * Unit tests for the session protocol helpers, each called directly with fixed inputs and checked
 * against exact values, with no session or network involved. They pin which tag and length pairs
 * `recognised` accepts and the byte layouts of ping, pong and frame timing messages. They also
 * cover how `PingStats` turns pongs into a round-trip average and a clock offset, how monitor
 * lists are written and leniently read back as JSON, and what `summarize` gives for empty, single
 * and unsorted inputs.
 */
#include <gtest/gtest.h>

#include "tav_engine/session/protocol.h"

using namespace tav_engine;

// Exact lengths per tag: for example tag 1 is accepted at 9 bytes and refused at 10, tag 3 at 49
// and not 48, while tag 9 is accepted at both 17 and 1.
TEST(Protocol, RecognisedLengths) {
  struct Case {
    uint8_t tag;
    size_t n;
    bool ok;
  } cases[] = {
      {1, 9, true},   {1, 10, false}, {2, 17, true}, {2, 9, false},   {3, 49, true},  {3, 48, false},
      {9, 17, true},  {9, 1, true},   {10, 2, true}, {10, 3, false},  {41, 2, true},  {43, 3, false},
      {33, 5, true},  {35, 4, false}, {42, 1, true}, {12, 500, true}, {5, 9, false},  {4, 25, false},
      {20, 5, false}, {0, 1, false},  {8, 2, false}, {44, 2, true},   {45, 2, false},
  };
  // The tag is printed through int() so a failing case shows it as a number rather than as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(recognised(c.tag, c.n), c.ok) << int(c.tag) << " n=" << c.n;
}

// Codes 4 and 9 are expected to share one text, and 0 has a text of its own.
TEST(Protocol, VerdictReasons) {
  EXPECT_STREQ(operator_verdict_reason(2), "неверный код");
  EXPECT_STREQ(operator_verdict_reason(3), "подключение отклонено");
  EXPECT_STREQ(operator_verdict_reason(5), "компьютер не принял пропуск оператора");
  EXPECT_STREQ(operator_verdict_reason(4), operator_verdict_reason(9));
  EXPECT_STREQ(operator_verdict_reason(0), "на компьютере не ответили");
}

// Ping is 9 bytes, tag 1 then the 8-byte value big-endian (its low byte 0x08 lands last). Pong is
// 17 bytes: tag 2, the ping's 8 payload bytes echoed, then the second argument as 8 more bytes
// ending in 0xAA.
TEST(Protocol, PingPongBytes) {
  auto ping = ping_msg(0x0102030405060708ull);
  ASSERT_EQ(ping.size(), 9u);
  EXPECT_EQ(ping[0], 1);
  EXPECT_EQ(ping[8], 8);
  auto pong = pong_msg(ping, 0xAA);
  ASSERT_EQ(pong.size(), 17u);
  EXPECT_EQ(pong[0], 2);
  EXPECT_TRUE(std::equal(ping.begin() + 1, ping.end(), pong.begin() + 1));
  EXPECT_EQ(pong[16], 0xAA);
}

namespace {
// Builds a pong in the layout checked above (tag 2, echoed time, peer's clock, each 8 bytes
// big-endian), so `on_pong` can be fed chosen times.
Bytes pong_at(uint64_t echoed, uint64_t peer_now) {
  Bytes p{2};
  put_be(p, echoed, 8);
  put_be(p, peer_now, 8);
  return p;
}
}  // namespace

TEST(Protocol, PongAverageTransferCutAndClockOffset) {
  PingStats s;
  // Echoed time in the receiver's future gives rtt 0.
  s.on_pong(pong_at(2'000'000, 5'000), 1'000'000, false);
  EXPECT_EQ(*s.rtt_avg(), 0);

  PingStats t;
  t.on_pong(pong_at(1'000'000, 50'000'000), 1'100'000, false);  // rtt 100 ms
  EXPECT_EQ(*t.rtt_avg(), 100'000);
  // The offset is the peer's clock minus our time at the midpoint of the round trip: 50,000,000 −
  // (1,000,000 + 100,000 / 2).
  EXPECT_EQ(t.clock_offset()->first, 50'000'000 - (1'000'000 + 50'000));
  // Transfer running: 350 ms against 100 ms cuts the rate and keeps the average.
  auto eff = t.on_pong(pong_at(2'000'000, 60'000'000), 2'350'000, true);
  EXPECT_TRUE(eff.cut_clip_rate);
  EXPECT_EQ(eff.line, "передача: ответ на пинг 350 мс при обычных 100 — снижаю скорость");
  EXPECT_EQ(*t.rtt_avg(), 100'000);
  // The larger round trip did not replace the offset sample.
  EXPECT_EQ(t.clock_offset()->second, 100'000u);
  // Queue empty: the average moves.
  eff = t.on_pong(pong_at(3'000'000, 70'000'000), 3'350'000, false);
  EXPECT_FALSE(eff.cut_clip_rate);
  EXPECT_DOUBLE_EQ(*t.rtt_avg(), 150'000);
  // A smaller round trip replaces the sample.
  t.on_pong(pong_at(4'000'000, 80'000'000), 4'020'000, false);
  EXPECT_EQ(t.clock_offset()->second, 20'000u);
  EXPECT_EQ(t.clock_offset()->first, 80'000'000 - 4'010'000);
}

// Members are written in sorted key order (h, primary, w). When read back, each wrong-typed value
// falls to its default: "x" for w gives 0, the number 1 for primary gives false, the bare 7 still
// counts as an entry, and current −1 gives 0.
TEST(Protocol, MonitorsJson) {
  std::vector<common::MonitorInfo> list{{1920, 1080, true}, {1280, 1024, false}};
  EXPECT_EQ(
      monitors_json(list, 0),
      R"({"current":0,"list":[{"h":1080,"primary":true,"w":1920},{"h":1024,"primary":false,"w":1280}]})");
  auto text = std::string(R"({"current":-1,"list":[{"w":"x","h":5,"primary":1},7)") + "]}";
  auto m = parse_monitors(as_bytes(text));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->list.size(), 2u);
  EXPECT_EQ(m->list[0].w, 0u);
  EXPECT_EQ(m->list[0].h, 5u);
  EXPECT_FALSE(m->list[0].primary);
  EXPECT_EQ(m->current, 0u);
  EXPECT_FALSE(parse_monitors(as_bytes("not json")));
  std::string many = R"({"list":[)";
  for (int i = 0; i < 20; ++i) many += std::string(i ? "," : "") + R"({"w":1,"h":1})";
  many += "]}";
  // Twenty entries are written and only 16 are expected back.
  EXPECT_EQ(parse_monitors(as_bytes(many))->list.size(), 16u);
}

TEST(Protocol, FrameTimingRoundTrip) {
  // The rtp value is wider than 32 bits, so the round trip shows all of it survives.
  FrameTiming t{0x1'0000'0005, 11, 22, 33, 44, true};
  auto m = frame_timing_msg(t);
  ASSERT_EQ(m.size(), 49u);
  EXPECT_EQ(m[48], 1);
  auto back = parse_frame_timing(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rtp, t.rtp);
  EXPECT_EQ(back->extra, 44u);
  EXPECT_TRUE(back->recovery);
  // One byte short of 49 and parsing must fail.
  m.pop_back();
  EXPECT_FALSE(parse_frame_timing(m));
}

TEST(Protocol, Summarize) {
  // An empty input gives all zeros.
  auto e = summarize({});
  EXPECT_EQ(e.mean + e.median + e.p95 + e.max, 0);
  auto one = summarize({5});
  EXPECT_EQ(one.mean, 5);
  EXPECT_EQ(one.p95, 5);
  // Sorted this is 1, 2, 3, 4: mean 2.5, median 3 (the upper of the two middle values), p95 and
  // max both 4.
  auto four = summarize({4, 1, 3, 2});
  EXPECT_EQ(four.mean, 2.5);
  EXPECT_EQ(four.median, 3);
  EXPECT_EQ(four.p95, 4);
  EXPECT_EQ(four.max, 4);
}
