// Hostile or broken input to the data-channel layer: packets that fail SCTP's own checks, and
// well-formed SCTP carrying broken channel messages from a peer that speaks SCTP directly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crc32c.h"
#include "link.h"
#include "tav_rtc/sctp/association.h"

namespace tav_rtc::channel {
namespace {

using tav_test::Endpoint;
using tav_test::Link;
using tav_test::TestClock;

std::vector<uint8_t> text(std::string_view s) {
  return {s.begin(), s.end()};
}

// Junk fed straight into the SCTP layer of a working connection.
TEST(MalformedSctp, PacketsFailingChecksAreDroppedAndTheChannelGoesOn) {
  Link link;
  ASSERT_TRUE(link.connect());
  auto id = *link.a.channels->open({"meta", "", true});
  link.step();
  std::mt19937 rng(3);
  auto noise = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  auto checked = [](std::vector<uint8_t> p) {  // with a valid checksum
    uint32_t sum = sctp::packet_checksum(p.data(), p.size());
    std::memcpy(p.data() + 8, &sum, 4);
    return p;
  };
  std::vector<std::vector<uint8_t>> junk = {{},
                                            {1},
                                            noise(11),
                                            noise(12),
                                            noise(1200),
                                            noise(70000),
                                            checked(noise(12)),
                                            checked(noise(100)),
                                            checked(noise(1200))};
  // A DATA chunk with a wrong verification tag: ports 5000, tag 1.
  junk.push_back(checked(
      {0x13, 0x88, 0x13, 0x88, 0, 0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 17, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 53, 7}));
  // An INIT on the standing association whose one parameter has a length of 0 (usrsctp would walk it in
  // place forever): common header, INIT with tag 1, a_rwnd 65536, one stream each way, TSN 0, parameter.
  junk.push_back(checked({0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0,                          //
                          1,    0,    0,    24,   0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0,  //
                          0,    0,    0,    0}));
  auto tick = link.b.channels->poll_timeout();
  ASSERT_TRUE(tick);
  // One instant for all of the input: only a tick already due at that instant may run (and move).
  const auto at = TestClock::now();
  for (auto& j : junk) link.b.channels->handle_input(at, j);
  if (at < *tick) {
    EXPECT_EQ(link.b.channels->poll_timeout(), tick) << "input must not postpone the timers";
  }
  ASSERT_TRUE(link.a.channels->write(id, text("still here"), false));
  ASSERT_TRUE(link.run_until([&] { return !link.b.all<Message>().empty(); }));
  EXPECT_EQ(link.b.all<Message>()[0].data, text("still here"));
  EXPECT_TRUE(link.b.all<Failed>().empty());
}

// Real packets of the connection (right ports and verification tag) with bytes flipped and the checksum
// fixed up: whatever usrsctp makes of them, nothing may crash (the sanitizer build watches memory).
TEST(MalformedSctp, MutatedPacketsWithValidChecksumsDoNotCrash) {
  Link link;
  ASSERT_TRUE(link.connect());
  auto id = *link.a.channels->open({"meta", "", true});
  link.step();
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_TRUE(link.a.channels->write(id, std::vector<uint8_t>(5000, 7), true));
  while (auto p = link.a.channels->poll_transmit()) packets.push_back(*p);
  ASSERT_FALSE(packets.empty());
  std::mt19937 rng(9);
  for (int round = 0; round < 400; ++round) {
    auto p = packets[rng() % packets.size()];
    for (int flips = 1 + rng() % 4; flips > 0; --flips)
      p[12 + rng() % (p.size() - 12)] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) p.resize(12 + rng() % (p.size() - 12));
    uint32_t sum = sctp::packet_checksum(p.data(), p.size());
    std::memcpy(p.data() + 8, &sum, 4);
    link.b.channels->handle_input(TestClock::now(), p);
    while (link.b.channels->poll_transmit()) {
    }
    while (link.b.channels->poll_event()) {
    }
  }
}

// A peer that speaks SCTP directly (as DTLS client) and sends broken channel messages.
struct RawPeer {
  dtls::Dtls dtls = *dtls::Dtls::create();
  std::optional<sctp::Association> assoc;
  std::vector<sctp::Message> received;
};

void carry(RawPeer& raw, Endpoint& end) {
  for (bool moved = true; moved;) {
    moved = false;
    Instant now = TestClock::now();
    while (auto e = raw.dtls.poll_event()) {
      if (std::holds_alternative<dtls::Connected>(*e)) raw.assoc.emplace(*sctp::Association::create({}, now));
      if (auto* d = std::get_if<dtls::Data>(&*e)) raw.assoc->handle_input(now, d->bytes);
    }
    if (raw.assoc) {
      while (auto p = raw.assoc->poll_transmit()) (void)raw.dtls.write(*p);
      while (auto e = raw.assoc->poll_event())
        if (auto* m = std::get_if<sctp::Message>(&*e)) raw.received.push_back(*m);
    }
    end.on_dtls_events(now);
    end.flush_channels();
    while (auto d = raw.dtls.poll_transmit()) moved = true, end.dtls.handle_input(now, *d);
    while (auto d = end.dtls.poll_transmit()) moved = true, raw.dtls.handle_input(now, *d);
  }
}

TEST(MalformedChannelMessages, AreIgnoredWhileValidOnesWork) {
  RawPeer raw;
  Endpoint end;
  Instant now = TestClock::now();
  ASSERT_TRUE(end.dtls.start(dtls::Role::Server, raw.dtls.local_fingerprint(), now));
  ASSERT_TRUE(raw.dtls.start(dtls::Role::Client, end.dtls.local_fingerprint(), now));
  for (int i = 0; i < 100 && !(raw.assoc && raw.assoc->up()); ++i) {
    carry(raw, end);
    TestClock::skip(std::chrono::milliseconds(10));
    raw.assoc ? raw.assoc->handle_timeout(TestClock::now()) : void();
    if (end.channels) end.channels->handle_timeout(TestClock::now());
  }
  ASSERT_TRUE(raw.assoc && raw.assoc->up());

  auto open = [](std::string_view label, uint8_t type = 0, std::optional<uint16_t> label_len = {}) {
    std::vector<uint8_t> m = {3, type, 1, 0, 0, 0, 0, 0};
    uint16_t n = label_len.value_or(static_cast<uint16_t>(label.size()));
    m.insert(m.end(), {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0});
    m.insert(m.end(), label.begin(), label.end());
    return m;
  };
  struct Case {
    const char* what;
    uint16_t stream;
    uint32_t ppid;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases = {
      {"truncated open", 0, 50, {3, 0, 0}},
      {"label longer than the message", 2, 50, open("abc", 0, 200)},
      {"unknown channel type", 4, 50, open("x", 0x05)},
      {"open on a stream of the other side", 1, 50, open("odd")},
      {"unknown control message", 8, 50, {7, 1, 2}},
      {"data on a stream never opened", 6, 53, {1, 2, 3}},
      {"valid open", 10, 50, open("ok")},
      {"unknown payload protocol", 10, 99, {5}},
      {"deprecated partial string", 10, 52, {5}},
      {"second open of the same stream", 10, 50, open("again")},
      {"valid message", 10, 51, text("hi")},
      {"valid empty binary message", 10, 57, {0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    sctp::SendInfo info;
    info.stream = c.stream;
    info.ppid = c.ppid;
    auto n = raw.assoc->send(info, c.data, true);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.data.size());
    carry(raw, end);
  }
  ASSERT_EQ(end.events.size(), 3u);
  auto* o = std::get_if<Open>(&end.events[0]);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->id, 10);
  EXPECT_EQ(o->label, "ok");
  auto* m = std::get_if<Message>(&end.events[1]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, text("hi"));
  EXPECT_FALSE(m->binary);
  m = std::get_if<Message>(&end.events[2]);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->data.empty());
  EXPECT_TRUE(m->binary);
  // The valid open was acknowledged, and only that one.
  ASSERT_EQ(raw.received.size(), 1u);
  EXPECT_EQ(raw.received[0].stream, 10);
  EXPECT_EQ(raw.received[0].ppid, 50u);
  EXPECT_EQ(raw.received[0].data, std::vector<uint8_t>{2});
}

}  // namespace
}  // namespace tav_rtc::channel
