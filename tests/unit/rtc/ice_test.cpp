/*
 * Drives the ICE agent through connectivity checks, role conflicts, packet loss, consent expiry
 * and hostile STUN input. Pair wires two agents back to back on a fake clock: flush moves queued
 * datagrams from each agent to the other, and run advances the clock from one agent time-out to
 * the next, so tests see no real time or sockets. Each test adds local host candidates, hands each
 * side the other's credentials and candidates through set_remote, runs the clock, and then checks
 * states and selected pairs. The last two tests feed one agent hand-built and randomly mutated
 * STUN binding requests and inspect what it sends back.
 */
#include "tav_rtc/ice/agent.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <random>

using namespace tav_rtc;
using namespace tav_rtc::ice;
using namespace std::chrono_literals;

namespace {

// Dereferences the parse result without checking it; every caller passes a well-formed literal.
Addr addr(const char* text) {
  return *Addr::parse(text);
}

// A host candidate uses the same address for both of its address fields.
Candidate host(const char* text) {
  return Candidate{CandidateKind::Host, addr(text), addr(text)};
}

// Two agents wired back to back on a fake clock. `pass` decides per datagram whether it arrives.
struct Pair {
  Agent a, b;  // a starts controlling
  // Fake clock shared by both agents; it only moves forward, through run.
  Instant now{};
  // Addresses each side has added; flush delivers a datagram only if its destination is one of the
  // receiver's addresses.
  std::vector<Addr> a_addrs, b_addrs;
  // Called only for datagrams whose destination the receiver owns, because owns is checked first
  // and short-circuits.
  std::function<bool(const Transmit&)> pass = [](const Transmit&) { return true; };
  // Every state change each agent reports, in order, collected by flush so tests can check the
  // full sequence.
  std::vector<IceConnectionState> a_states, b_states;

  // Both roles can be set equal, which ResolvesRoleConflict uses to force a conflict.
  Pair(Role ra = Role::Controlling, Role rb = Role::Controlled)
      : a(ra, Credentials::random()), b(rb, Credentials::random()) {}

  // Remembering the address is what lets flush deliver datagrams sent to this candidate.
  void add(Agent& x, std::vector<Addr>& own, const char* text) {
    ASSERT_TRUE(x.add_local_candidate(host(text)));
    own.push_back(addr(text));
  }

  static bool owns(const std::vector<Addr>& v, const Addr& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  }

  // Delivering one datagram can queue answers on the receiver, so rounds repeat until a round in
  // which neither side sent anything; the cap of 100 rounds stops endless ping-pong. Everything is
  // delivered at the same `now`.
  void flush() {
    for (int round = 0; round < 100; ++round) {
      bool any = false;
      for (Agent* from : {&a, &b}) {
        Agent* to = from == &a ? &b : &a;
        auto& to_addrs = from == &a ? b_addrs : a_addrs;
        while (auto t = from->poll_transmit()) {
          // Dropped datagrams still count as activity, so a dropped datagram does not end flushing
          // early.
          any = true;
          if (!owns(to_addrs, t->destination) || !pass(*t)) continue;
          to->handle_stun(now, t->source, t->destination, t->bytes);
        }
      }
      while (auto s = a.poll_state()) a_states.push_back(*s);
      while (auto s = b.poll_state()) b_states.push_back(*s);
      if (!any) return;
    }
  }

  // Runs the clock forward to `until`, waking the agents at their time-outs.
  void run(Duration span) {
    // Loop: deliver pending datagrams, find the earliest time-out of either agent, move the clock
    // there and wake both agents; stop once no time-out is pending or the next one lies past
    // `until`.
    Instant until = now + span;
    for (;;) {
      flush();
      std::optional<Instant> next;
      for (Agent* x : {&a, &b})
        if (auto t = x->next_timeout(); t && (!next || *t < *next)) next = *t;
      if (!next || *next > until) break;
      // std::max keeps the clock from moving backwards if an agent reports a time-out that has
      // already passed.
      now = std::max(now, *next);
      a.handle_timeout(now);
      b.handle_timeout(now);
    }
    // Finishing exactly at `until` makes consecutive run calls add up; for example run(3s) then
    // run(10s) leaves the clock 13 s later.
    now = until;
    a.handle_timeout(now);
    b.handle_timeout(now);
    flush();
  }
};

// The selected pairs must be the same path seen from both ends: one side's local address is the
// other's remote.
void expect_mirrored(const Pair& p) {
  auto ra = p.a.selected(), rb = p.b.selected();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->local, rb->remote);
  EXPECT_EQ(ra->remote, rb->local);
}

TEST(Ice, ConnectsWithListedCandidates) {
  Pair p;
  p.add(p.a, p.a_addrs, "10.0.0.1:1000");
  p.add(p.a, p.a_addrs, "127.0.0.1:1000");
  p.add(p.b, p.b_addrs, "127.0.0.1:2000");
  p.a.set_remote(p.now, p.b.local_credentials(), p.b.local_candidates());
  p.b.set_remote(p.now, p.a.local_credentials(), p.a.local_candidates());
  p.run(3s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Connected);
  EXPECT_EQ(p.b.state(), IceConnectionState::Connected);
  expect_mirrored(p);
  // Only the controlling side's history is checked: it passes through Checking straight to
  // Connected with no other state.
  EXPECT_EQ(p.a_states, (std::vector{IceConnectionState::Checking, IceConnectionState::Connected}));
}

TEST(Ice, LearnsPeerReflexiveWhenRemoteCandidatesAreHidden) {
  // The controlled side's candidates are mDNS names in its description: the controlling side gets
  // none, and only learns the path from the peer's own checks. The reverse case as well.
  for (bool hide_controlled : {true, false}) {
    Pair p;
    p.add(p.a, p.a_addrs, "127.0.0.1:1000");
    p.add(p.b, p.b_addrs, "127.0.0.1:2000");
    p.a.set_remote(p.now, p.b.local_credentials(),
                   hide_controlled ? std::vector<Candidate>{} : p.b.local_candidates());
    p.b.set_remote(p.now, p.a.local_credentials(),
                   hide_controlled ? p.a.local_candidates() : std::vector<Candidate>{});
    p.run(5s);
    EXPECT_EQ(p.a.state(), IceConnectionState::Connected) << hide_controlled;
    EXPECT_EQ(p.b.state(), IceConnectionState::Connected) << hide_controlled;
    expect_mirrored(p);
  }
}

TEST(Ice, ChecksBeforeTheAnswerAreRemembered) {
  // The answerer starts checking at once; the offerer learns the answer half a second later.
  Pair p;
  p.add(p.a, p.a_addrs, "127.0.0.1:1000");
  p.add(p.b, p.b_addrs, "127.0.0.1:2000");
  p.b.set_remote(p.now, p.a.local_credentials(), p.a.local_candidates());
  p.run(500ms);
  // The offerer gets no candidates at all, so it can only connect through the checks it saw from
  // the answerer during the first half second.
  p.a.set_remote(p.now, p.b.local_credentials(), {});
  p.run(5s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Connected);
  EXPECT_EQ(p.b.state(), IceConnectionState::Connected);
}

TEST(Ice, ResolvesRoleConflict) {
  for (Role r : {Role::Controlling, Role::Controlled}) {
    // Both agents start with the same role, once both controlling and once both controlled.
    Pair p(r, r);
    p.add(p.a, p.a_addrs, "127.0.0.1:1000");
    p.add(p.b, p.b_addrs, "127.0.0.1:2000");
    p.a.set_remote(p.now, p.b.local_credentials(), p.b.local_candidates());
    p.b.set_remote(p.now, p.a.local_credentials(), p.a.local_candidates());
    p.run(5s);
    EXPECT_NE(p.a.role(), p.b.role());
    EXPECT_EQ(p.a.state(), IceConnectionState::Connected);
    EXPECT_EQ(p.b.state(), IceConnectionState::Connected);
  }
}

TEST(Ice, SurvivesLossDuringChecks) {
  Pair p;
  p.add(p.a, p.a_addrs, "127.0.0.1:1000");
  p.add(p.b, p.b_addrs, "127.0.0.1:2000");
  int n = 0;
  // The counter only sees datagrams to owned addresses, so the dropped ones are every third of
  // those, in either direction.
  p.pass = [&](const Transmit&) { return ++n % 3 != 0; };  // every third datagram lost
  p.a.set_remote(p.now, p.b.local_credentials(), p.b.local_candidates());
  p.b.set_remote(p.now, p.a.local_credentials(), p.a.local_candidates());
  p.run(10s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Connected);
  EXPECT_EQ(p.b.state(), IceConnectionState::Connected);
}

TEST(Ice, ConsentLossDisconnectsThenFails) {
  Pair p;
  p.add(p.a, p.a_addrs, "127.0.0.1:1000");
  p.add(p.b, p.b_addrs, "127.0.0.1:2000");
  p.a.set_remote(p.now, p.b.local_credentials(), p.b.local_candidates());
  p.b.set_remote(p.now, p.a.local_credentials(), p.a.local_candidates());
  p.run(2s);
  ASSERT_EQ(p.a.state(), IceConnectionState::Connected);
  p.run(60s);  // consent checks keep it up
  EXPECT_EQ(p.a.state(), IceConnectionState::Connected);
  EXPECT_EQ(p.b.state(), IceConnectionState::Connected);

  bool cut = true;
  p.pass = [&](const Transmit&) { return !cut; };
  // Consent was last confirmed at most 6 s before the cut; silence of 10 s disconnects.
  p.run(3s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Connected);
  // Thirteen seconds after the cut, both sides have lost consent and report Disconnected.
  p.run(10s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Disconnected);
  EXPECT_EQ(p.b.state(), IceConnectionState::Disconnected);
  cut = false;  // the path comes back before consent expires
  p.run(10s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Connected);
  cut = true;
  // With 40 more seconds of silence both sides give up; a failed agent clears its selected pair,
  // stops asking to be woken and has nothing left to send.
  p.run(40s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Failed);
  EXPECT_EQ(p.b.state(), IceConnectionState::Failed);
  EXPECT_FALSE(p.a.selected());
  EXPECT_FALSE(p.a.next_timeout());
  EXPECT_FALSE(p.a.poll_transmit());
}

TEST(Ice, FailsWithoutAnyPath) {
  Pair p;
  p.add(p.a, p.a_addrs, "127.0.0.1:1000");
  p.add(p.b, p.b_addrs, "127.0.0.1:2000");
  // Every datagram is dropped, and only the controlling side is given remote candidates.
  p.pass = [](const Transmit&) { return false; };
  p.a.set_remote(p.now, p.b.local_credentials(), p.b.local_candidates());
  // After 29 s without an answer the agent is still checking; by 31 s it has failed.
  p.run(29s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Checking);
  p.run(2s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Failed);
}

TEST(Ice, RefusesForeignAndForgedChecks) {
  Agent a(Role::Controlled, Credentials::random());
  ASSERT_TRUE(a.add_local_candidate(host("127.0.0.1:1000")));
  Credentials remote = Credentials::random();
  a.set_remote({}, remote, {host("127.0.0.1:2000")});
  // Drains the checks the agent queued after set_remote, so what it sends later is only a reply to
  // the cases below.
  while (a.poll_transmit()) {
  }
  // USERNAME is the receiver's ufrag, a colon, then the sender's ufrag; the integrity check is
  // keyed with the password string's bytes.
  auto request = [&](std::string user, std::string pwd) {
    auto m = stun::Message::create(stun::type::BINDING_REQUEST);
    m.add_text(stun::attr::USERNAME, user);
    m.add_u32(stun::attr::PRIORITY, 1);
    m.add_u64(stun::attr::ICE_CONTROLLING, 1);
    return m.encode(std::span(reinterpret_cast<const uint8_t*>(pwd.data()), pwd.size()));
  };
  const auto& local = a.local_credentials();
  // accepted is what the cheap accepts_stun test returns; answered means a success response came
  // back. As the cases show, accepts_stun looks at the local ufrag only and needs an exact match,
  // while an answer also needs the right remote ufrag and password.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted, answered;
  } cases[] = {
      {"valid", request(local.ufrag + ":" + remote.ufrag, local.pwd), true, true},
      {"other ufrag", request("zz:" + remote.ufrag, local.pwd), false, false},
      {"ufrag prefix only", request(local.ufrag + "x:" + remote.ufrag, local.pwd), false, false},
      {"wrong password", request(local.ufrag + ":" + remote.ufrag, "wrongwrongwrongwrongwrong"), true, false},
      {"wrong remote ufrag", request(local.ufrag + ":nobody", local.pwd), true, false},
      {"garbage", std::vector<uint8_t>(40, 0x01), false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(a.accepts_stun(c.bytes), c.accepted) << c.name;
    a.handle_stun({}, addr("127.0.0.1:2000"), addr("127.0.0.1:1000"), c.bytes);
    bool answered = false;
    while (auto t = a.poll_transmit()) {
      auto m = stun::Message::decode(t->bytes);
      // An error response does not count: only a decoded message of the success class marks the
      // case as answered.
      answered = answered || (m && stun::class_of(m->typ) == stun::Class::Success);
    }
    EXPECT_EQ(answered, c.answered) << c.name;
  }
  // Unusable local candidates are refused.
  EXPECT_FALSE(a.add_local_candidate(host("0.0.0.0:1000")));
  EXPECT_FALSE(a.add_local_candidate(host("127.0.0.1:0")));
}

}  // namespace

namespace {

// Mutated copies of a valid check are refused or answered, never crash the agent; only copies that
// still carry a valid integrity check are answered.
TEST(Ice, SurvivesMutatedChecks) {
  Agent a(Role::Controlled, Credentials::random());
  ASSERT_TRUE(a.add_local_candidate(host("127.0.0.1:1000")));
  Credentials remote = Credentials::random();
  a.set_remote({}, remote, {host("127.0.0.1:2000")});
  auto m = stun::Message::create(stun::type::BINDING_REQUEST);
  m.add_text(stun::attr::USERNAME, a.local_credentials().ufrag + ":" + remote.ufrag);
  m.add_u32(stun::attr::PRIORITY, 1);
  // USE_CANDIDATE has an empty value; together with the controlling attribute the check asks the
  // controlled agent to nominate the pair.
  m.add(stun::attr::USE_CANDIDATE, {});
  m.add_u64(stun::attr::ICE_CONTROLLING, 1);
  auto pwd = a.local_credentials().pwd;
  auto valid = m.encode(std::span(reinterpret_cast<const uint8_t*>(pwd.data()), pwd.size()));
  // The unchanged check is answered.
  a.handle_stun({}, addr("127.0.0.1:2000"), addr("127.0.0.1:1000"), valid);
  bool success = false;
  while (auto t = a.poll_transmit())
    success |= stun::Message::decode(t->bytes)->typ == stun::type::BINDING_SUCCESS;
  ASSERT_TRUE(success);
  // A fixed seed makes the 5000 mutations repeatable from run to run.
  std::mt19937 rng(99);
  int answered = 0;
  for (int i = 0; i < 5000; ++i) {
    auto bytes = valid;
    // The loop bound is drawn again on each pass, so each copy gets at least one edit. Each edit
    // either cuts the message to `at + 1` bytes, which never leaves it empty, or overwrites one
    // byte with a random value.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      size_t at = rng() % bytes.size();
      if (rng() % 3 == 0)
        bytes.resize(at + 1);
      else
        bytes[at] = static_cast<uint8_t>(rng());
    }
    (void)a.accepts_stun(bytes);
    a.handle_stun({}, addr("127.0.0.1:2000"), addr("127.0.0.1:1000"), bytes);
    // Whether the mutated bytes still prove the password is judged on its own, through
    // check_integrity, rather than from the agent's behaviour.
    const bool genuine =
        stun::check_integrity(bytes, std::span(reinterpret_cast<const uint8_t*>(pwd.data()), pwd.size()));
    while (auto t = a.poll_transmit()) {
      auto out = stun::Message::decode(t->bytes);
      // Whatever the input, every datagram the agent sends must itself decode.
      ASSERT_TRUE(out);
      // Only a check that proves the password gets a success answer.
      if (out->typ == stun::type::BINDING_SUCCESS) {
        EXPECT_TRUE(genuine) << "answered check " << i;
        ++answered;
      }
    }
  }
  // The count of answered mutations is only printed, not asserted, since it depends on which edits
  // happen to keep the integrity check valid.
  std::cout << answered << " mutated checks were still genuine and answered\n";
}

}  // namespace
