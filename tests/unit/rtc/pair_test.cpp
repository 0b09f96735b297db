// Two connections over the in-memory network: negotiation, ICE, DTLS, SCTP and data channels.
#include <gtest/gtest.h>

#include <numeric>

#include "support/rtc_net.h"

using namespace tav_rtc;
using namespace std::chrono_literals;
using tav_test::NetFaults;
using tav_test::RtcNet;

namespace {

// Returns the stream id from the first ChannelOpen event on the node whose label matches, or
// nullopt if no such channel has opened yet. Callers use it both as a readiness test and,
// dereferenced, as the id once the channel is open.
std::optional<ChannelId> channel(const RtcNet::Node& n, const std::string& label) {
  for (auto& o : n.events_of<ChannelOpen>())
    if (o.label == label) return o.id;
  return std::nullopt;
}

// True once the node has recorded at least one Connected event. Reading the event list does not
// consume it, so repeated calls see the same history.
bool has_connected(const RtcNet::Node& n) {
  return !n.events_of<Connected>().empty();
}

// Offer from `a`, answer from `b`; runs until both sides see both channels open.
void negotiate(RtcNet::Node& a, RtcNet::Node& b) {
  // An ASSERT_* inside a void helper returns only from this helper. If a step fails here, the
  // calling test keeps running and then fails on its run_until deadline.
  auto offer = a.rtc.create_offer(default_offer_spec());
  ASSERT_TRUE(offer) << offer.error();
  auto answer = b.rtc.accept_offer(offer->sdp);
  ASSERT_TRUE(answer) << answer.error();
  // The pending state from the offer is moved into accept_answer, so offer->pending must not be
  // read afterwards.
  ASSERT_TRUE(a.rtc.accept_answer(std::move(offer->pending), answer->sdp));
}

// All four lookups must succeed, meaning both labels are open on both sides. The tests use this as
// their run_until stop condition.
bool all_open(const RtcNet::Node& a, const RtcNet::Node& b) {
  return channel(a, "meta") && channel(a, "clip") && channel(b, "meta") && channel(b, "clip");
}

// Bytes are a function of seed and index, truncated to 8 bits. Example with seed 0: i=1 gives 31,
// and i=256 gives 256*31+1 = 7937, which truncates to 1.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

// The same setup runs once on a clean network and once with loss, duplication and reordering. Each
// case builds a fresh network with seed 7, so the fault pattern repeats from run to run.
TEST(RtcPair, ConnectsAndOpensChannelsOverFaultyNetwork) {
  struct Case {
    const char* name;
    NetFaults faults;
  } cases[] = {
      {"clean", {}},
      {"lossy", {.loss = 0.1, .duplicate = 0.05, .reorder = 0.2}},
  };
  for (auto& c : cases) {
    RtcNet net(c.faults, 7);
    auto& a = net.add("10.0.0.1:1000");
    auto& b = net.add("10.0.0.2:2000");
    negotiate(a, b);
    // The predicate also stops on an error from either side. A broken case therefore ends early,
    // and the next two assertions print the error text instead of a bare timeout.
    ASSERT_TRUE(net.run_until([&] { return all_open(a, b) || a.error || b.error; }, 30s)) << c.name;
    ASSERT_FALSE(a.error) << *a.error;
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_TRUE(has_connected(a) && has_connected(b)) << c.name;
    // "meta" before "clip" on the offerer, the same stream ids on both sides.
    auto opens = a.events_of<ChannelOpen>();
    // Exactly two opens are expected on the offerer, so a duplicated packet must not produce a
    // second ChannelOpen for the same channel.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].label, "meta");
    // Comparing the optionals also fails if either side lacks the label.
    EXPECT_EQ(channel(a, "meta"), channel(b, "meta"));
    EXPECT_EQ(channel(a, "clip"), channel(b, "clip"));
    EXPECT_EQ(a.rtc.ice_state(), IceConnectionState::Connected);
    // Each side knows both fingerprints, and they match crosswise.
    auto fa = a.rtc.fingerprints(), fb = b.rtc.fingerprints();
    // Both remote fingerprints must be known once the connection is up, before they are
    // dereferenced below.
    ASSERT_TRUE(fa.remote && fb.remote);
    EXPECT_EQ(*fa.remote, fb.local);
    EXPECT_EQ(*fb.remote, fa.local);
  }
}

TEST(RtcPair, MessagesArriveWholeAndInOrderBothWays) {
  RtcNet net({.loss = 0.02, .duplicate = 0.02, .reorder = 0.1}, 11);
  auto& a = net.add("10.0.0.1:1000");
  auto& b = net.add("10.0.0.2:2000");
  negotiate(a, b);
  ASSERT_TRUE(net.run_until([&] { return all_open(a, b); }, 30s))
      << a.error.value_or("") << b.error.value_or("");

  // The sizes sit on either side of 1200, of 65536 and of the 262144-byte maximum that the last
  // check of this test relies on.
  const std::vector<size_t> sizes = {1, 2, 100, 1199, 1200, 16384, 65535, 65536, 65537, 200000, 262144};
  struct Sent {
    ChannelId id;
    bool binary;
    std::vector<uint8_t> data;
  };
  std::vector<Sent> from_a, from_b;
  for (const char* label : {"meta", "clip"}) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Indexes 1, 4, 7 and 10 are sent as text, which covers sizes 2, 1200, 65536 and 262144. The
      // other seven sizes are sent as binary.
      bool binary = i % 3 != 1;
      Sent sa{*channel(a, label), binary, pattern(sizes[i], static_cast<uint8_t>(i))};
      // Seeds i and 100+i give the two directions different contents. A message delivered in the
      // wrong direction or at the wrong index then fails the byte comparison.
      Sent sb{*channel(b, label), binary, pattern(sizes[i], static_cast<uint8_t>(100 + i))};
      ASSERT_TRUE(a.rtc.channel_write(sa.id, sa.data, sa.binary)) << label << " " << sizes[i];
      ASSERT_TRUE(b.rtc.channel_write(sb.id, sb.data, sb.binary)) << label << " " << sizes[i];
      // Records are pushed in write order, and the per-channel comparison below depends on that
      // order.
      from_a.push_back(std::move(sa));
      from_b.push_back(std::move(sb));
    }
  }
  // Counts ChannelData events across both channels, so run_until waits for the total number of
  // messages sent the other way.
  auto received = [](const RtcNet::Node& n) { return n.events_of<ChannelData>().size(); };
  ASSERT_TRUE(
      net.run_until([&] { return received(a) == from_b.size() && received(b) == from_a.size(); }, 60s))
      << received(a) << " " << received(b);

  // Per channel, messages arrive in the order written, with their bytes and kind.
  for (auto [sender, receiver] : {std::pair{&from_a, &b}, std::pair{&from_b, &a}}) {
    auto got = receiver->events_of<ChannelData>();
    // The ids are taken from node a for both directions. This works because both sides share the
    // stream id for each label, as the first test checks.
    for (ChannelId id : {*channel(a, "meta"), *channel(a, "clip")}) {
      std::vector<const Sent*> want;
      std::vector<const ChannelData*> have;
      for (auto& s : *sender)
        if (s.id == id) want.push_back(&s);
      for (auto& g : got)
        if (g.id == id) have.push_back(&g);
      // Equal counts per channel mean network duplicates did not become extra messages.
      ASSERT_EQ(have.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(have[i]->binary, want[i]->binary) << i;
        // Comparing with == and printing only the sizes keeps the failure output short for
        // messages of up to 262144 bytes.
        EXPECT_TRUE(have[i]->data == want[i]->data)
            << "channel " << id << " message " << i << " size " << want[i]->data.size() << " got "
            << have[i]->data.size();
      }
    }
  }
  // Above the announced maximum message size a write is refused.
  EXPECT_FALSE(a.rtc.channel_write(*channel(a, "meta"), pattern(262145, 0), true));
}

TEST(RtcPair, BufferedAmountRisesAndFalls) {
  // A 5 ms delay and no faults keep data in flight long enough for the buffered amount to be
  // observed.
  RtcNet net({.delay = 5ms}, 3);
  auto& a = net.add("10.0.0.1:1000");
  auto& b = net.add("10.0.0.2:2000");
  negotiate(a, b);
  ASSERT_TRUE(net.run_until([&] { return all_open(a, b); }, 30s))
      << a.error.value_or("") << b.error.value_or("");
  ChannelId clip = *channel(a, "clip");
  EXPECT_EQ(a.rtc.channel_buffered_amount(clip), 0u);
  auto chunk = pattern(60000, 1);
  // Forty writes of 60000 bytes put 2,400,000 bytes in without letting the network run.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(a.rtc.channel_write(clip, chunk, true));
  size_t peak = a.rtc.channel_buffered_amount(clip);
  // A peak over 1,000,000 shows that unsent bytes are counted. It cannot exceed the 2,400,000
  // bytes written.
  EXPECT_GT(peak, 1000000u);
  EXPECT_LE(peak, 40u * chunk.size());
  ASSERT_TRUE(net.run_until([&] { return b.events_of<ChannelData>().size() == 40; }, 60s));
  // The buffered amount gets its own wait, because it can still be nonzero after the 40th message
  // has arrived.
  ASSERT_TRUE(net.run_until([&] { return a.rtc.channel_buffered_amount(clip) == 0; }, 5s));
  // Unknown channels have nothing buffered and take no writes.
  EXPECT_EQ(a.rtc.channel_buffered_amount(999), 0u);
  EXPECT_FALSE(a.rtc.channel_write(999, chunk, true));
}

TEST(RtcPair, ManyConnectionsSideBySide) {
  // usrsctp is process-wide: three connections in one process, each sending on its own.
  RtcNet net({.loss = 0.02}, 5);
  std::vector<std::pair<RtcNet::Node*, RtcNet::Node*>> pairs;
  for (int i = 0; i < 3; ++i) {
    // Each pair gets its own 10.1.0.x and 10.2.0.x addresses on the shared network, which has 2%
    // loss.
    auto& a = net.add(("10.1.0." + std::to_string(i + 1) + ":1000").c_str());
    auto& b = net.add(("10.2.0." + std::to_string(i + 1) + ":2000").c_str());
    negotiate(a, b);
    pairs.emplace_back(&a, &b);
  }
  ASSERT_TRUE(net.run_until(
      [&] {
        return std::all_of(pairs.begin(), pairs.end(), [](auto& p) { return all_open(*p.first, *p.second); });
      },
      30s));
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Pair i sends 5000+i bytes from seed i. A message that leaks to another pair's receiver fails
    // the size or byte comparison.
    auto msg = pattern(5000 + i, static_cast<uint8_t>(i));
    ASSERT_TRUE(pairs[i].first->rtc.channel_write(*channel(*pairs[i].first, "meta"), msg, true));
  }
  ASSERT_TRUE(net.run_until(
      [&] {
        // `template` is needed because p is a parameter of a generic lambda, which makes events_of
        // a dependent name.
        return std::all_of(pairs.begin(), pairs.end(),
                           [](auto& p) { return !p.second->template events_of<ChannelData>().empty(); });
      },
      10s));
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto got = pairs[i].second->events_of<ChannelData>();
    // Exactly one message per receiver shows that nothing crossed over from the other connections.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, pattern(5000 + i, static_cast<uint8_t>(i)));
  }
}

TEST(RtcPair, WrongFingerprintFailsTheConnection) {
  RtcNet net;
  auto& a = net.add("10.0.0.1:1000");
  auto& b = net.add("10.0.0.2:2000");
  auto offer = a.rtc.create_offer(default_offer_spec());
  ASSERT_TRUE(offer);
  auto answer = b.rtc.accept_offer(offer->sdp);
  ASSERT_TRUE(answer);
  // The answer claims another certificate than the one the answerer will present.
  auto d = sdp::parse(answer->sdp);
  ASSERT_TRUE(d);
  for (auto& s : d->sections)
    if (s.fingerprint) s.fingerprint->digest[0] ^= 0xff;
  // The altered parsed description is passed here, not b's original text.
  ASSERT_TRUE(a.rtc.accept_answer(std::move(offer->pending), *d));
  // The return value of run_until is ignored; the assertion on the next line reports a timeout.
  net.run_until([&] { return a.error.has_value(); }, 30s);
  ASSERT_TRUE(a.error);
  EXPECT_NE(a.error->find("dtls"), std::string::npos) << *a.error;
  EXPECT_FALSE(has_connected(a));
  EXPECT_TRUE(a.events_of<ChannelOpen>().empty());
}

TEST(RtcPair, NegotiationMistakesAreRefused) {
  RtcNet net;
  auto& a = net.add("10.0.0.1:1000");
  auto& b = net.add("10.0.0.2:2000");
  auto& c = net.add("10.0.0.3:3000");
  auto offer = a.rtc.create_offer(default_offer_spec());
  ASSERT_TRUE(offer);
  // The first create_offer has already started this connection's negotiation, so a second offer is
  // refused.
  EXPECT_FALSE(a.rtc.create_offer(default_offer_spec()));  // one negotiation per connection
  // A local candidate is refused once the offer exists. Compare the relay test, which adds one
  // before negotiating.
  EXPECT_FALSE(a.rtc.add_local_candidate({CandidateKind::Host, *Addr::parse("10.0.0.9:9"), {}}));
  // A version line alone has no media section, so the offer is refused.
  EXPECT_FALSE(b.rtc.accept_offer("v=0\r\n"));
  auto answer = b.rtc.accept_offer(offer->sdp);
  ASSERT_TRUE(answer);
  // b has already accepted an offer, so a second accept is refused.
  EXPECT_FALSE(b.rtc.accept_offer(offer->sdp));
  // An answer whose sections do not match the offer.
  auto other = c.rtc.create_offer({{}, {{"x", "", true}}});
  ASSERT_TRUE(other);
  // The answer comes from a fresh fourth node, and the reference returned by add is used
  // immediately.
  auto lone = net.add("10.0.0.4:4000").rtc.accept_offer(other->sdp);
  ASSERT_TRUE(lone);
  // a's pending state is moved in even though the answer is refused, so it cannot be reused
  // afterwards.
  EXPECT_FALSE(a.rtc.accept_answer(std::move(offer->pending), lone->sdp));
}

TEST(RtcPair, GarbageInputIsDropped) {
  RtcNet net;
  auto& a = net.add("10.0.0.1:1000");
  auto& b = net.add("10.0.0.2:2000");
  negotiate(a, b);
  ASSERT_TRUE(net.run_until([&] { return all_open(a, b); }, 30s))
      << a.error.value_or("") << b.error.value_or("");
  std::mt19937 rng(42);
  // Six first-byte values are crossed with five lengths, giving 30 datagrams. The remaining bytes
  // come from a fixed-seed generator, so the junk repeats from run to run.
  for (uint8_t first : {0, 1, 22, 23, 128, 200}) {
    for (size_t len : {1, 13, 20, 60, 1500}) {
      std::vector<uint8_t> junk(len);
      for (auto& x : junk) x = static_cast<uint8_t>(rng());
      junk[0] = first;
      Datagram d{b.addr, a.addr, junk};
      (void)a.rtc.accepts(d);
      EXPECT_TRUE(a.rtc.handle_input(net.now(), d));
    }
  }
  // After the junk, the connection must still carry data and must have recorded no error.
  ASSERT_TRUE(a.rtc.channel_write(*channel(a, "meta"), pattern(10, 0), true));
  ASSERT_TRUE(net.run_until([&] { return !b.events_of<ChannelData>().empty(); }, 5s));
  EXPECT_FALSE(a.error);
}

}  // namespace

namespace {

TEST(RtcPair, FallsBackToTheRelayedPath) {
  // The two hosts cannot reach each other; the offerer also has a relayed candidate, whose traffic
  // leaves from the relayed address (the program wraps it for the relay server).
  RtcNet net({}, 9);
  auto& a = net.add("10.0.0.1:1000");
  auto& b = net.add("10.0.0.2:2000");
  auto relayed = *Addr::parse("198.51.100.1:3000");
  // The relayed candidate is added before negotiate so the offer includes it. a.addr is given as
  // its base.
  ASSERT_TRUE(a.rtc.add_local_candidate({CandidateKind::Relayed, relayed, a.addr}));
  a.aliases.push_back(relayed);
  net.blocked = [&](const Addr& s, const Addr& d) { return s.ip != relayed.ip && d.ip != relayed.ip; };
  negotiate(a, b);
  ASSERT_TRUE(net.run_until([&] { return all_open(a, b); }, 30s));
  // Clearing the recorded paths drops the setup traffic, so the check below covers only packets
  // sent after the channels opened.
  net.sent_paths.clear();
  ASSERT_TRUE(a.rtc.channel_write(*channel(a, "meta"), pattern(3000, 1), true));
  ASSERT_TRUE(b.rtc.channel_write(*channel(b, "meta"), pattern(3000, 2), true));
  ASSERT_TRUE(net.run_until(
      [&] { return !a.events_of<ChannelData>().empty() && !b.events_of<ChannelData>().empty(); }, 5s));
  ASSERT_FALSE(net.sent_paths.empty());
  // Any recorded path that touches neither end at the relayed address is reported as a failure.
  for (auto& [source, destination] : net.sent_paths) {
    if (source == relayed || destination == relayed) continue;
    ADD_FAILURE() << "sent " << source.to_string() << " -> " << destination.to_string();
  }
}

}  // namespace

namespace {

// Collects a node's ICE states in the order they were reported.
std::vector<IceConnectionState> ice_states(const RtcNet::Node& n) {
  std::vector<IceConnectionState> out;
  for (auto& s : n.events_of<IceState>()) out.push_back(s.state);
  return out;
}

TEST(RtcPair, OutageDisconnectsAndRecovery) {
  // A network outage: both sides report Disconnected, then Connected again when it ends, and the
  // channels carry on; a longer outage fails the connection.
  RtcNet net({}, 13);
  auto& a = net.add("10.0.0.1:1000");
  auto& b = net.add("10.0.0.2:2000");
  negotiate(a, b);
  ASSERT_TRUE(net.run_until([&] { return all_open(a, b); }, 30s));
  bool cut = true;
  // The lambda captures cut by reference, so changing cut starts or ends the outage while
  // run_until is running.
  net.blocked = [&](const Addr&, const Addr&) { return cut; };
  // back() needs at least one IceState event; by this point Checking and Connected have been
  // recorded.
  auto last = [](const RtcNet::Node& n) { return ice_states(n).back(); };
  ASSERT_TRUE(net.run_until(
      [&] {
        return last(a) == IceConnectionState::Disconnected && last(b) == IceConnectionState::Disconnected;
      },
      20s));
  cut = false;
  ASSERT_TRUE(net.run_until(
      [&] { return last(a) == IceConnectionState::Connected && last(b) == IceConnectionState::Connected; },
      15s));
  ASSERT_TRUE(a.rtc.channel_write(*channel(a, "meta"), pattern(100, 1), true));
  ASSERT_TRUE(net.run_until([&] { return !b.events_of<ChannelData>().empty(); }, 30s));

  // This outage is not lifted, so it lasts until both sides give up. 45 s leaves room for the
  // Disconnected-then-Failed timeouts.
  cut = true;
  ASSERT_TRUE(net.run_until(
      [&] { return last(a) == IceConnectionState::Failed && last(b) == IceConnectionState::Failed; }, 45s));
  // The full history on a is two connections with one recovery between them; no other states
  // appear.
  EXPECT_EQ(ice_states(a), (std::vector{IceConnectionState::Checking, IceConnectionState::Connected,
                                        IceConnectionState::Disconnected, IceConnectionState::Connected,
                                        IceConnectionState::Disconnected, IceConnectionState::Failed}));
  // An ICE failure is reported through IceState events and leaves a.error unset.
  EXPECT_FALSE(a.error);
}

}  // namespace
