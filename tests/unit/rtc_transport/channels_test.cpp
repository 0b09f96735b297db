// Data channels over SCTP over DTLS, two endpoints in one process.
#include "tav_rtc/channel/channels.h"

#include <gtest/gtest.h>

#include <thread>

#include "link.h"

namespace tav_rtc::channel {
namespace {

using tav_test::Endpoint;
using tav_test::Link;

// Each byte is bits 16–23 of a linear congruential state started from the seed, so contents are
// repeatable and differ between seeds. n = 0 gives an empty vector.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

// The defaulted == compares the kind and the bytes, so comparing vectors checks content, kind and
// order together.
struct Received {
  bool binary;
  std::vector<uint8_t> data;
  bool operator==(const Received&) const = default;
};

// Returns the Message events for one channel in arrival order.
std::vector<Received> received_on(const Endpoint& e, ChannelId id) {
  std::vector<Received> r;
  for (auto& m : e.all<Message>())
    if (m.id == id) r.push_back({m.binary, m.data});
  return r;
}

// The sizes include 0 (an empty message) and values around 1200, 65536 and 262144. Small sizes
// follow large ones to catch a small message overtaking a large one.
const std::vector<size_t> kSizes = {1, 0, 2, 1000, 1200, 1201, 65535, 65536, 65537, 100000, 262144, 7};

TEST(Channels, OpenBothWaysAndCarryMessagesOfEverySizeInOrder) {
  Link link;
  ASSERT_TRUE(link.connect()) << link.a.failure << link.b.failure;
  auto meta = link.a.channels->open({"meta", "", true});
  auto clip = link.a.channels->open({"clip", "", true});
  // b opens its own channel with a protocol string, which shows up in a's Open event.
  auto back = link.b.channels->open({"from-b", "proto", true});
  ASSERT_TRUE(meta && clip && back);
  // Stream ids: the DTLS client takes even ones, the server odd ones.
  EXPECT_EQ(*meta % 2, 0);
  EXPECT_EQ(*clip % 2, 0);
  EXPECT_NE(*meta, *clip);
  EXPECT_EQ(*back % 2, 1);
  // One step delivers the open messages, after which both sides know all three labels.
  link.step();
  for (Endpoint* e : {&link.a, &link.b}) {
    EXPECT_EQ(e->channel_named("meta"), meta);
    EXPECT_EQ(e->channel_named("clip"), clip);
    EXPECT_EQ(e->channel_named("from-b"), back);
  }
  auto opens = link.a.all<Open>();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[2].protocol, "proto");
  // b learned the label of a channel that a opened.
  EXPECT_EQ(link.b.channels->label(*meta), "meta");

  // Every size on every channel in both directions, binary and text alternating, all written at once.
  std::map<std::pair<Endpoint*, ChannelId>, std::vector<Received>> sent;
  // b also writes on meta, a channel that a opened, so channels carry data both ways regardless of
  // who opened them.
  for (auto [from, id] : {std::pair{&link.a, *meta}, {&link.a, *clip}, {&link.b, *back}, {&link.b, *meta}}) {
    for (size_t i = 0; i < kSizes.size(); ++i) {
      // Even indexes are binary and odd ones text. The seed mixes in the channel id, so the same
      // index on different channels has different bytes.
      Received m{i % 2 == 0, pattern(kSizes[i], static_cast<uint32_t>(i + id * 100))};
      auto w = from->channels->write(id, m.data, m.binary);
      ASSERT_TRUE(w) << w.error() << " size " << m.data.size() << " id " << id;
      // Messages are keyed by the receiving endpoint and channel, matching how received_on reads
      // them.
      sent[{from == &link.a ? &link.b : &link.a, id}].push_back(m);
    }
  }
  // The wait only needs each receiver to reach the sent count; the exact equality below catches
  // extras or reordering.
  ASSERT_TRUE(link.run_until([&] {
    for (auto& [key, msgs] : sent)
      if (received_on(*key.first, key.second).size() < msgs.size()) return false;
    return true;
  }));
  for (auto& [key, msgs] : sent) EXPECT_EQ(received_on(*key.first, key.second), msgs);
  // Every datagram stays within 1200 bytes, including those carrying the 262144-byte messages.
  EXPECT_LE(link.largest_datagram(), 1200u) << "datagrams must fit a small path";
  EXPECT_TRUE(link.a.failure.empty() && link.b.failure.empty());
}

TEST(Channels, BufferedAmountRisesFallsAndSignalsLow) {
  Link link;
  // 3 × 262144 = 786432 bytes. Three full-size writes fill the limit exactly, so the one-byte
  // fourth write goes over.
  link.a.config.max_buffered = 3 * 262144;
  ASSERT_TRUE(link.connect());
  auto id = *link.a.channels->open({"clip", "", true});
  link.step();
  auto& ch = *link.a.channels;
  ch.set_buffered_low_threshold(id, 1000);
  EXPECT_EQ(ch.buffered_amount(id), 0u);
  auto big = pattern(262144, 3);
  ASSERT_TRUE(ch.write(id, big, true));
  // The amount counts the bytes as soon as the write returns, before any step.
  EXPECT_EQ(ch.buffered_amount(id), big.size());
  ASSERT_TRUE(ch.write(id, big, true));
  ASSERT_TRUE(ch.write(id, big, true));
  EXPECT_EQ(ch.buffered_amount(id), 3 * big.size());
  EXPECT_FALSE(ch.write(id, std::vector<uint8_t>{1}, true)) << "over the buffer limit";
  // Nothing is signalled while the amount stays above the 1000-byte threshold.
  EXPECT_TRUE(link.a.all<BufferedLow>().empty());

  ASSERT_TRUE(link.run_until([&] { return ch.buffered_amount(id) == 0; }));
  // Exactly one BufferedLow event is raised while draining from 786432 to zero.
  ASSERT_EQ(link.a.all<BufferedLow>().size(), 1u);
  EXPECT_EQ(link.a.all<BufferedLow>()[0].id, id);
  EXPECT_EQ(received_on(link.b, id).size(), 3u);
  // An unknown channel id reports zero.
  EXPECT_EQ(ch.buffered_amount(1000), 0u) << "unknown channel";
}

TEST(Channels, MaximumMessageSizesAreHonoured) {
  Link link;
  link.a.config.remote_max_message_size = 70000;  // what b announced
  link.b.config.local_max_message_size = 70000;
  // 0 stands for no limit on b's side, so b's writes are not size-checked.
  link.b.config.remote_max_message_size = 0;  // a announced no limit
  ASSERT_TRUE(link.connect());
  auto id = *link.a.channels->open({"meta", "", true});
  link.step();
  // 70000 is accepted and 70001 refused, so the limit includes its own value.
  EXPECT_TRUE(link.a.channels->write(id, pattern(70000, 1), true));
  EXPECT_FALSE(link.a.channels->write(id, pattern(70001, 1), true));
  // b may send anything; a drops what is over its own limit (262144) and goes on with the next message.
  EXPECT_TRUE(link.b.channels->write(id, pattern(300000, 2), true));
  EXPECT_TRUE(link.b.channels->write(id, pattern(5, 3), true));
  ASSERT_TRUE(
      link.run_until([&] { return !received_on(link.a, id).empty() && !received_on(link.b, id).empty(); }));
  // The extra step lets any late message arrive, so the equalities below also prove nothing else
  // was delivered.
  link.step();
  EXPECT_EQ(received_on(link.b, id), (std::vector<Received>{{true, pattern(70000, 1)}}));
  EXPECT_EQ(received_on(link.a, id), (std::vector<Received>{{true, pattern(5, 3)}}));
}

TEST(Channels, ClosingOneChannelLeavesTheOther) {
  Link link;
  ASSERT_TRUE(link.connect());
  auto meta = *link.a.channels->open({"meta", "", true});
  auto clip = *link.a.channels->open({"clip", "", true});
  link.step();
  // Closing on a produces a Closed event on both sides for clip only.
  link.a.channels->close(clip);
  ASSERT_TRUE(link.run_until([&] { return !link.a.all<Closed>().empty() && !link.b.all<Closed>().empty(); }));
  EXPECT_EQ(link.a.all<Closed>()[0].id, clip);
  EXPECT_EQ(link.b.all<Closed>()[0].id, clip);
  // After the close, writes on clip are refused at both ends, while meta keeps working from b to
  // a.
  EXPECT_FALSE(link.a.channels->write(clip, std::vector<uint8_t>{1}, true));
  EXPECT_FALSE(link.b.channels->write(clip, std::vector<uint8_t>{1}, true));
  ASSERT_TRUE(link.b.channels->write(meta, std::vector<uint8_t>{4, 2}, true));
  ASSERT_TRUE(link.run_until([&] { return !received_on(link.a, meta).empty(); }));
}

// Channels opened the moment DTLS stands (before the association is up), then messages, over links that
// lose, duplicate and reorder: every channel opens on both sides and every message arrives once, in order.
TEST(Channels, LossyLinksOpenEveryChannelAndDeliverEverythingInOrder) {
  // Each of 24 seeds gives a different loss, duplication and reordering pattern.
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    Link link({.loss = 0.1, .duplicate = 0.03, .reorder = 0.05}, seed);
    std::optional<ChannelId> meta, clip;
    ASSERT_TRUE(link.run_until([&] {
      // The channels are opened from inside the predicate as soon as a's channel object exists,
      // before the association is up. The check on meta makes this happen once.
      if (!meta && link.a.channels) {
        meta = *link.a.channels->open({"meta", "", true});
        clip = *link.a.channels->open({"clip", "", true});
      }
      return link.b.channel_named("meta") && link.b.channel_named("clip") && link.a.channel_named("clip");
    }));
    std::vector<Received> sent;
    for (size_t i = 0; i < 12; ++i) {
      // The sizes are taken modulo 100000, so the 12 messages are 1, 0, 2, 1000, 1200, 1201,
      // 65535, 65536, 65537, 0, 62144 and 7 bytes.
      Received m{true, pattern(kSizes[i % kSizes.size()] % 100000, static_cast<uint32_t>(i + seed * 100))};
      // Even indexes go on meta and odd ones on clip, so each channel's expected list is every
      // other message.
      auto w = link.a.channels->write(i % 2 ? *clip : *meta, m.data, true);
      ASSERT_TRUE(w) << w.error();
      sent.push_back(m);
    }
    ASSERT_TRUE(link.run_until([&] {
      // The wait uses >=; the exact comparisons that follow catch any duplicate that slipped
      // through.
      return received_on(link.b, *meta).size() + received_on(link.b, *clip).size() >= sent.size();
    }));
    std::vector<Received> want_meta, want_clip;
    for (size_t i = 0; i < sent.size(); ++i) (i % 2 ? want_clip : want_meta).push_back(sent[i]);
    EXPECT_EQ(received_on(link.b, *meta), want_meta);
    EXPECT_EQ(received_on(link.b, *clip), want_clip);
    // No Failed event on either side despite 10% loss.
    EXPECT_TRUE(link.a.all<Failed>().empty() && link.b.all<Failed>().empty());
  }
}

// Three channels together buffer more than SCTP holds: messages go to SCTP straight, in part, or
// through each channel's queue, and every one arrives whole and in its channel's order, also when
// packets are lost.
TEST(Channels, ChannelsSharingAFullSendBufferDeliverEveryMessageWholeAndInOrder) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    Link link({.loss = seed == 2 ? 0.05 : 0.0}, seed);
    link.a.config.max_buffered = 200000;  // per channel; SCTP holds about that much for all
    ASSERT_TRUE(link.connect());
    std::vector<ChannelId> ids;
    for (const char* label : {"one", "two", "three"})
      ids.push_back(*link.a.channels->open({label, "", true}));
    link.step();
    const std::vector<size_t> sizes = {70000, 1, 150000, 65536, 65537, 1200, 99999};
    std::map<ChannelId, std::vector<Received>> sent;
    size_t total = 0;
    for (int round = 0; round < 6; ++round) {
      // Each round makes 21 writes, rotating over the three channels. The size index shifts by the
      // round number, so each channel sees a varying mix of sizes.
      for (size_t k = 0; k < 3 * sizes.size(); ++k) {
        ChannelId id = ids[k % 3];
        Received m{true, pattern(sizes[(k + size_t(round)) % sizes.size()], uint32_t(round * 1000 + k))};
        // Refused writes are left out of sent, so only accepted messages are expected to arrive.
        if (!link.a.channels->write(id, m.data, true)) continue;  // this channel's buffer is full
        sent[id].push_back(std::move(m));
        ++total;
      }
      // One step per round lets some data drain, so later rounds meet partly emptied buffers.
      link.step();
    }
    ASSERT_TRUE(link.run_until([&] {
      size_t n = 0;
      bool acknowledged = true;
      for (ChannelId id : ids) {
        n += received_on(link.b, id).size();
        // The wait also requires every channel's buffered amount to reach zero, meaning everything
        // sent was acknowledged.
        acknowledged = acknowledged && link.a.channels->buffered_amount(id) == 0;
      }
      return n >= total && acknowledged;
    }));
    for (ChannelId id : ids) {
      EXPECT_EQ(received_on(link.b, id), sent[id]) << "channel " << id;
      // More than 6 accepted messages per channel shows that all three kept getting writes through
      // across the rounds.
      EXPECT_GT(sent[id].size(), 6u);
    }
    EXPECT_TRUE(link.a.failure.empty() && link.b.failure.empty());
  }
}

TEST(Channels, TwoConnectionsRunSideBySideOnTheirOwnThreads) {
  // Each call owns its own Link. Errors are reported through the string, and the main thread
  // checks it after join.
  auto transfer = [](uint32_t seed, std::string* error) {
    Link link({}, seed);
    if (!link.connect()) {
      *error = "no connection";
      return;
    }
    auto id = *link.a.channels->open({"clip", "", true});
    link.step();
    constexpr int kCount = 64;
    int written = 0;
    // The loop runs until all 64 messages are written and received. Turn 100000 ends it with
    // "stalled".
    for (int turns = 0; written < kCount || received_on(link.b, id).size() < kCount; ++turns) {
      if (turns == 100000) {
        *error = "stalled";
        return;
      }
      // Writes stop while the buffered amount is 1,000,000 bytes or more, or when a write is
      // refused. The remaining messages are retried after the next tick.
      while (written < kCount && link.a.channels->buffered_amount(id) < 1'000'000) {
        if (!link.a.channels->write(id, pattern(65536, seed + written), true)) break;
        ++written;
      }
      link.tick();
    }
    auto got = received_on(link.b, id);
    // The loop only ends once at least kCount messages have arrived, so indexing got up to kCount
    // stays in range.
    for (int i = 0; i < kCount; ++i)
      if (got[i].data != pattern(65536, seed + i)) *error = "message " + std::to_string(i) + " corrupted";
  };
  std::string e1, e2;
  // Different seeds give the two threads different message contents.
  std::thread t1(transfer, 100, &e1), t2(transfer, 200, &e2);
  t1.join();
  t2.join();
  EXPECT_EQ(e1, "");
  EXPECT_EQ(e2, "");
}

}  // namespace
}  // namespace tav_rtc::channel
