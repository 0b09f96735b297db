// DTLS pairs wired back to back in memory, with a fake clock.
#include "tav_rtc/dtls/dtls.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

namespace tav_rtc::dtls {
namespace {

using namespace std::chrono_literals;

// Bundles one Dtls endpoint with every event drained from it, kept in arrival order, so the
// accessors below answer by scanning that list. For example, keys() yields the SRTP keys of the
// first Connected event, or nullopt if the handshake never completed.
struct Side {
  Dtls dtls;
  std::vector<Event> events;
  // Datagram index passed to a Loss function. flush advances it only when a Loss is given, and a
  // lost datagram still uses up an index.
  int sent = 0;
  bool connected() const { return dtls.state() == State::Connected; }
  std::optional<SrtpKeys> keys() const {
    for (auto& e : events)
      if (auto* c = std::get_if<Connected>(&e)) return c->srtp;
    return std::nullopt;
  }
  std::vector<std::vector<uint8_t>> data() const {
    std::vector<std::vector<uint8_t>> r;
    for (auto& e : events)
      if (auto* d = std::get_if<Data>(&e)) r.push_back(d->bytes);
    return r;
  }
  bool has_failed() const {
    for (auto& e : events)
      if (std::holds_alternative<Failed>(e)) return true;
    return false;
  }
};

// Decides for the n-th datagram a side sends whether it is lost.
using Loss = std::function<bool(bool from_client, int index)>;

// Two fresh endpoints on one fake clock that starts 1000 hours past Instant{} and moves only in
// fire_timer. Every call into either side is passed that same instant.
struct Pair {
  Instant now = Instant{} + 1000h;
  // Each side calls create() without a certificate, so the two show different fingerprints.
  Side client{*Dtls::create()}, server{*Dtls::create()};

  // Each side is told the fingerprint it must see from its peer. By default this is the peer's
  // real one; a test passes another fingerprint to provoke a mismatch.
  void start(std::optional<Fingerprint> client_sees = {}, std::optional<Fingerprint> server_sees = {}) {
    ASSERT_TRUE(server.dtls.start(Role::Server, server_sees.value_or(client.dtls.local_fingerprint()), now));
    ASSERT_TRUE(client.dtls.start(Role::Client, client_sees.value_or(server.dtls.local_fingerprint()), now));
  }
  // Carries datagrams both ways until both sides are quiet.
  void flush(const Loss& loss = {}) {
    // A datagram handed to one side can make it queue a reply. Passes therefore repeat until a
    // whole pass takes no datagram from either side, and each side's events are drained right
    // after its datagrams.
    for (bool moved = true; moved;) {
      moved = false;
      for (bool from_client : {true, false}) {
        Side& a = from_client ? client : server;
        Side& b = from_client ? server : client;
        while (auto d = a.dtls.poll_transmit()) {
          moved = true;
          // The index is taken before the Loss function sees it. So "i < 4" in a Loss means the
          // first four datagrams that side ever sent, counted across every call to flush.
          if (!loss || !loss(from_client, a.sent++)) b.dtls.handle_input(now, *d);
        }
        while (auto e = a.dtls.poll_event()) a.events.push_back(std::move(*e));
      }
    }
  }
  // Runs the clock to the next timer and lets it fire.
  bool fire_timer() {
    auto t = client.dtls.poll_timeout();
    auto s = server.dtls.poll_timeout();
    // Picks the earlier of the two deadlines, or whichever one exists. For example, client at
    // now+1s and server at now+3s gives the client's instant. Both sides then get handle_timeout
    // at that instant.
    if (!t || (s && *s < *t)) t = s;
    if (!t) return false;
    // A deadline at or before the current time would stall the clock. This check keeps the fake
    // time strictly increasing.
    EXPECT_GT(*t, now);
    now = *t;
    client.dtls.handle_timeout(now);
    server.dtls.handle_timeout(now);
    return true;
  }
};

TEST(Dtls, HandshakeExportsMatchingSrtpKeysAndCarriesData) {
  Pair p;
  p.start();
  p.flush();
  ASSERT_TRUE(p.client.connected());
  ASSERT_TRUE(p.server.connected());
  // After a handshake with no loss, neither side keeps a retransmission timer pending.
  EXPECT_FALSE(p.client.dtls.poll_timeout());
  EXPECT_FALSE(p.server.dtls.poll_timeout());
  // A lossless handshake needs no retransmission: client 3 flights, server 2.
  EXPECT_LE(p.client.sent + p.server.sent, 12);

  auto ck = p.client.keys(), sk = p.server.keys();
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(ck->profile, SrtpProfile::AeadAes128Gcm);
  // The keys are mirrored: what the client encrypts with is what the server decrypts with. The
  // sizes, 16 bytes of key and 12 of salt, match AEAD_AES_128_GCM.
  EXPECT_EQ(ck->local_key, sk->remote_key);
  EXPECT_EQ(ck->local_salt, sk->remote_salt);
  EXPECT_EQ(ck->remote_key, sk->local_key);
  EXPECT_EQ(ck->remote_salt, sk->local_salt);
  EXPECT_NE(ck->local_key, ck->remote_key);
  EXPECT_EQ(ck->local_key.size(), 16u);
  EXPECT_EQ(ck->local_salt.size(), 12u);

  std::vector<uint8_t> one{42}, big(16384);
  // Byte i holds i*7 mod 256, so a shifted or truncated payload cannot compare equal. Each write
  // must arrive as exactly one Data event, in order.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(p.client.dtls.write(one));
  ASSERT_TRUE(p.client.dtls.write(big));
  ASSERT_TRUE(p.server.dtls.write(big));
  p.flush();
  EXPECT_EQ(p.server.data(), (std::vector<std::vector<uint8_t>>{one, big}));
  EXPECT_EQ(p.client.data(), (std::vector<std::vector<uint8_t>>{big}));

  // The client's close reaches the server as a Closed state and a final Closed event. Afterwards
  // the client refuses further writes.
  p.client.dtls.close();
  p.flush();
  EXPECT_EQ(p.server.dtls.state(), State::Closed);
  ASSERT_FALSE(p.server.events.empty());
  EXPECT_TRUE(std::holds_alternative<Closed>(p.server.events.back()));
  EXPECT_FALSE(p.client.dtls.write(one));
}

// Records that come packed into one datagram are all read, down to a close after the data.
TEST(Dtls, EveryRecordOfADatagramIsRead) {
  Pair p;
  p.start();
  p.flush();
  ASSERT_TRUE(p.client.connected() && p.server.connected());
  std::vector<uint8_t> small{1, 2, 3}, large(1000, 9);
  ASSERT_TRUE(p.client.dtls.write(small));
  ASSERT_TRUE(p.client.dtls.write(large));
  p.client.dtls.close();
  // Everything the client queues is glued into one buffer. The server must therefore read two data
  // records and the close record from a single handle_input.
  std::vector<uint8_t> datagram;
  while (auto d = p.client.dtls.poll_transmit()) datagram.insert(datagram.end(), d->begin(), d->end());
  p.server.dtls.handle_input(p.now, datagram);
  while (auto e = p.server.dtls.poll_event()) p.server.events.push_back(std::move(*e));
  EXPECT_EQ(p.server.data(), (std::vector<std::vector<uint8_t>>{small, large}));
  EXPECT_EQ(p.server.dtls.state(), State::Closed);
}

// Buffers handed back are reused for later records, and only once: records received together
// and held by the caller stay intact while more arrive and other buffers come back.
TEST(Dtls, RecycledBuffersCarryLaterRecordsWithoutTouchingHeldOnes) {
  Pair p;
  p.start();
  p.flush();
  ASSERT_TRUE(p.client.connected() && p.server.connected());
  auto record = [](int round, int i) {
    // Record length is 1 + (round*37 + i*501) mod 1400. For example, round 0, i 1 gives 502 bytes
    // and round 1, i 3 gives 141. Contents also depend on the round, so a reused buffer still
    // holding old bytes fails the comparison.
    std::vector<uint8_t> r(static_cast<size_t>(1 + (round * 37 + i * 501) % 1400));
    for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<uint8_t>(round * 13 + i * 7 + k);
    return r;
  };
  std::vector<std::vector<uint8_t>> held;  // the previous round's Data, still unread by "the caller"
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<uint8_t>> wanted;
    for (int i = 0; i < 4; ++i) {
      wanted.push_back(record(round, i));
      ASSERT_TRUE(p.client.dtls.write(wanted.back()));
    }
    // The datagrams go back to the sender once delivered, so its next records reuse them.
    while (auto d = p.client.dtls.poll_transmit()) {
      p.server.dtls.handle_input(p.now, *d);
      // A datagram is given back to the client only after the server has handled it. The client's
      // next round may then overwrite it.
      p.client.dtls.recycle(std::move(*d));
    }
    std::vector<std::vector<uint8_t>> got;
    while (auto e = p.server.dtls.poll_event())
      if (auto* d = std::get_if<Data>(&*e)) got.push_back(std::move(d->bytes));
    EXPECT_EQ(got, wanted);
    // The previous round's payloads are checked after this round's input has passed through the
    // server. Only then are they recycled into the server, so each buffer comes back exactly once.
    for (int i = 0; round > 0 && i < 4; ++i) EXPECT_EQ(held[size_t(i)], record(round - 1, i)) << i;
    for (auto& h : held) p.server.dtls.recycle(std::move(h));
    held = std::move(got);
  }
}

TEST(Dtls, FingerprintMismatchFailsBothSides) {
  struct Case {
    const char* name;
    bool client_wrong, server_wrong;
  };
  for (auto c :
       {Case{"client sees a wrong server", true, false}, Case{"server sees a wrong client", false, true}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The fingerprint of a third endpoint stands in for a peer that never takes part. Whichever
    // side is given it, both sides must end with a Failed event and refuse writes.
    auto stranger = Dtls::create()->local_fingerprint();
    p.start(c.client_wrong ? std::optional(stranger) : std::nullopt,
            c.server_wrong ? std::optional(stranger) : std::nullopt);
    p.flush();
    EXPECT_FALSE(p.client.connected());
    EXPECT_FALSE(p.server.connected());
    EXPECT_TRUE(p.client.has_failed());
    EXPECT_TRUE(p.server.has_failed());
    EXPECT_FALSE(p.server.dtls.write(std::vector<uint8_t>{1}));
  }
}

TEST(Dtls, AGivenCertificateOutlivesTheConnectionItCameFrom) {
  auto first = std::make_unique<Pair>();
  // The second server is built from the first server's certificate, so it shows the same
  // fingerprint. The first pair and the local copy are destroyed before the second handshake
  // starts.
  auto cert = first->server.dtls.certificate();
  Pair second;
  second.server = Side{*Dtls::create(cert)};
  const Fingerprint shown = first->server.dtls.local_fingerprint();
  EXPECT_EQ(second.server.dtls.local_fingerprint(), shown);
  EXPECT_NE(second.client.dtls.local_fingerprint(), shown);
  first->start();
  first->flush();
  EXPECT_TRUE(first->server.connected());
  first.reset();
  cert.reset();
  // The peer checks the certificate against the fingerprint both connections showed.
  second.start(std::optional(shown));
  second.flush();
  ASSERT_TRUE(second.client.connected());
  ASSERT_TRUE(second.server.connected());
  ASSERT_TRUE(second.client.dtls.write(std::vector<uint8_t>{7, 8}));
  second.flush();
  EXPECT_EQ(second.server.data(), (std::vector<std::vector<uint8_t>>{{7, 8}}));
}

// Each Loss drops a range of one side's datagram indices. After the first flush, at most 12 timer
// firings may be needed before both sides connect, and each one must find a pending timer.
TEST(Dtls, LostFlightsAreRetransmittedOnTheCallersClock) {
  struct Case {
    const char* name;
    Loss loss;
  };
  Case cases[] = {
      {"client hello lost", [](bool c, int i) { return c && i == 0; }},
      {"server flight lost", [](bool c, int i) { return !c && i < 4; }},
      {"client finished flight lost", [](bool c, int i) { return c && i >= 1 && i <= 4; }},
      {"server finished lost", [](bool c, int i) { return !c && i >= 2 && i <= 6; }},
      {"every second datagram lost", [](bool, int i) { return i % 2 == 0; }},
      {"a third lost at random",
       [rng = std::make_shared<std::mt19937>(5)](bool, int) { return (*rng)() % 3 == 0; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.start();
    p.flush(c.loss);
    for (int i = 0; i < 12 && !(p.client.connected() && p.server.connected()); ++i) {
      ASSERT_TRUE(p.fire_timer());
      p.flush(c.loss);
    }
    EXPECT_TRUE(p.client.connected());
    EXPECT_TRUE(p.server.connected());
    ASSERT_TRUE(p.client.keys() && p.server.keys());
    EXPECT_EQ(p.client.keys()->local_key, p.server.keys()->remote_key);
  }
}

TEST(Dtls, PeerThatNeverAnswersFailsInTheEnd) {
  Pair p;
  p.start();
  // Every client datagram is dropped. The client keeps retransmitting on its timer until it gives
  // up, and after that it leaves no timer pending. The cap of 100 firings stops a side that never
  // gives up.
  p.flush([](bool c, int) { return c; });  // the server never hears anything
  int timers = 0;
  while (!p.client.has_failed() && p.fire_timer()) {
    p.flush([](bool c, int) { return c; });
    ASSERT_LT(++timers, 100);
  }
  EXPECT_TRUE(p.client.has_failed());
  EXPECT_FALSE(p.client.dtls.poll_timeout());
}

TEST(Dtls, MalformedDatagramsAreDropped) {
  std::mt19937 rng(7);
  auto noise = [&](size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    // Forcing the first byte makes the noise look like a record of that content type, or like no
    // DTLS record at all.
    if (n) v[0] = first;
    return v;
  };
  // Handshake-record headers with absurd lengths, truncated records, non-DTLS first bytes, noise.
  std::vector<std::vector<uint8_t>> junk = {
      {},
      {22},
      {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
      {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 1, 0, 0},
      {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 1, 2, 3, 4},
      noise(100, 0),
      noise(100, 128),
      noise(1200, 22),
      noise(1200, 23),
      noise(70000, 22),
  };
  // Once connected: records of the current epoch with a fresh sequence number that are too short to
  // hold the cipher's nonce and tag (anyone who can reach the port can send them), of each content
  // type, alone and after a record of their own in one datagram.
  std::vector<std::vector<uint8_t>> forged;
  for (uint8_t type : {21, 22, 23}) {
    for (uint8_t len : {1, 15, 23}) {
      // The header is content type, version fe fd, epoch 1, a 48-bit sequence number 1000 (03 e8)
      // and a one-byte length. The 13 header bytes are followed by len filler bytes.
      std::vector<uint8_t> r = {type, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0x03, 0xe8, 0, len};
      r.resize(13 + len, 0x41);
      forged.push_back(r);
      auto twice = r;
      // The second copy gets sequence number 1001, so the pair reads as two distinct fresh records
      // packed into one datagram.
      twice[10] = 0xe9;
      twice.insert(twice.begin(), r.begin(), r.end());
      forged.push_back(twice);
    }
  }
  // The same inside a record of another version, or of none: OpenSSL skips only such a header.
  for (uint8_t major : {0xfe, 0x08}) {
    // The outer record's length of 15 covers exactly the inner record: 13 header bytes plus 2 body
    // bytes, with sequence number 1009 (03 f1).
    std::vector<uint8_t> r = {23, major, 0xff, 0, 0, 0, 0, 0, 0, 0x03, 0xf0, 0, 15};
    const std::vector<uint8_t> inner = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0x03, 0xf1, 0, 2, 0x41, 0x41};
    r.insert(r.end(), inner.begin(), inner.end());
    forged.push_back(r);
  }
  Pair p;
  p.start();
  // Junk arrives after both sides have started but before any handshake datagram has moved. The
  // handshake must still complete afterwards.
  for (auto& j : junk) {
    p.client.dtls.handle_input(p.now, j);
    p.server.dtls.handle_input(p.now, j);
  }
  p.flush();
  ASSERT_TRUE(p.client.connected() && p.server.connected());
  junk.insert(junk.end(), forged.begin(), forged.end());
  for (auto& j : junk) {
    p.client.dtls.handle_input(p.now, j);
    p.server.dtls.handle_input(p.now, j);
  }
  // Once all the junk and forged records are in, a real write must still arrive alone and intact.
  ASSERT_TRUE(p.client.dtls.write(std::vector<uint8_t>{9, 9}));
  p.flush();
  EXPECT_TRUE(p.client.connected() && p.server.connected());
  EXPECT_EQ(p.server.data(), (std::vector<std::vector<uint8_t>>{{9, 9}}));
}

TEST(Dtls, ForgedShortRecordsBesideRealOnesAreLeftOut) {
  Pair p;
  p.start();
  p.flush();
  ASSERT_TRUE(p.client.connected() && p.server.connected());
  const std::vector<uint8_t> forged = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0x03, 0xe8, 0, 2, 0x41, 0x41};
  // Round true writes the byte 1 and puts the forged record in front of the real one. Round false
  // writes 0 and puts it behind. Both real bytes must arrive, in order, as the only data.
  for (bool forged_first : {true, false}) {
    ASSERT_TRUE(p.client.dtls.write(std::vector<uint8_t>{forged_first}));
    auto d = p.client.dtls.poll_transmit();
    ASSERT_TRUE(d);
    d->insert(forged_first ? d->begin() : d->end(), forged.begin(), forged.end());
    p.server.dtls.handle_input(p.now, *d);
    p.flush();
  }
  EXPECT_TRUE(p.client.connected() && p.server.connected());
  EXPECT_EQ(p.server.data(), (std::vector<std::vector<uint8_t>>{{1}, {0}}));
}

TEST(Dtls, DatagramsBeforeStartAreKept) {
  Pair p;
  ASSERT_TRUE(p.client.dtls.start(Role::Client, p.server.dtls.local_fingerprint(), p.now));
  while (auto d = p.client.dtls.poll_transmit()) p.server.dtls.handle_input(p.now, *d);
  ASSERT_TRUE(p.server.dtls.start(Role::Server, p.client.dtls.local_fingerprint(), p.now));
  p.flush();
  EXPECT_TRUE(p.client.connected() && p.server.connected());
}

TEST(Fingerprint, ParsesSdpValues) {
  auto own = Dtls::create()->local_fingerprint();
  ASSERT_EQ(own.algorithm, "sha-256");
  ASSERT_EQ(own.digest.size(), 32u);
  std::string sdp = own.to_sdp();
  // "sha-256 " takes 8 characters, followed by 32 hex pairs joined by 31 colons: 8 + 64 + 31 =
  // 103. No a–f after position 8 means the digest is written in uppercase.
  EXPECT_EQ(sdp.size(), 8 + 32 * 3 - 1);
  EXPECT_EQ(sdp.find_first_of("abcdef", 8), std::string::npos);
  EXPECT_EQ(Fingerprint::parse(sdp), own);
  std::string lower = sdp;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  // Parsing accepts an uppercase algorithm name, lowercase hex and surrounding spaces.
  EXPECT_EQ(Fingerprint::parse("  SHA-256  " + lower.substr(8) + " "), own);

  std::string h20 = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
  ASSERT_TRUE(Fingerprint::parse("sha-1 " + h20));
  // These must be rejected: a missing or empty digest, an unknown algorithm, a trailing colon, a
  // shortened digest, a one-digit group, a non-hex digit and hex without colons.
  for (std::string bad : std::vector<std::string>{
           "", "sha-256", "sha-256 ", "md5 00:11", "sha-1 " + h20 + ":", "sha-1 " + h20.substr(3),
           "sha-1 0:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:4",
           "sha-1 " + h20.substr(0, h20.size() - 1) + "G", "sha-1 001122334455"}) {
    EXPECT_FALSE(Fingerprint::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace tav_rtc::dtls
