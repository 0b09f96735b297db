#pragma once
// An in-memory network for tav_rtc connections, driven by a fake clock: datagrams between the
// connections can be lost, duplicated, delayed and reordered, from a seeded random generator so that
// every run sees the same faults.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tav_rtc/rtc.h"

namespace tav_test {

struct NetFaults {
  double loss = 0;       // probability a datagram is lost
  double duplicate = 0;  // probability it arrives twice
  double reorder = 0;    // probability it is held back by `reorder_delay`
  std::chrono::microseconds delay{500};
  std::chrono::microseconds reorder_delay{3000};
};

class RtcNet {
 public:
  using Instant = tav_rtc::Instant;

  struct Node {
    tav_rtc::Rtc rtc;
    tav_rtc::Addr addr;
    std::vector<tav_rtc::Addr> aliases;  // further addresses that reach it (a relayed address)
    std::vector<tav_rtc::Event> events;  // everything it reported, in order
    std::optional<Instant> wake;
    std::optional<std::string> error;  // the first error of poll_output
    // Called for each event as it is polled (may write to channels).
    std::function<void(const tav_rtc::Event&)> on_event;

    // Every event of one kind it reported, in order.
    template <class T>
    std::vector<T> events_of() const {
      std::vector<T> out;
      for (auto& e : events)
        if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
      return out;
    }
  };

  // The fake clock goes on from where the previous network of the process left it: the SCTP layer
  // keeps one process-wide timer clock that must never see time run backwards.
  explicit RtcNet(NetFaults faults = {}, uint64_t seed = 1) : faults_(faults), rng_(seed), now_(latest()) {}
  ~RtcNet() { latest() = std::max(latest(), now_); }

  Instant now() const { return now_; }
  void set_faults(NetFaults f) { faults_ = f; }
  // Datagrams for which this returns true are dropped (a firewall between two addresses).
  std::function<bool(const tav_rtc::Addr& source, const tav_rtc::Addr& destination)> blocked;
  // Every datagram sent, with its addresses (sizes only), for tests that check the paths taken.
  std::vector<std::pair<tav_rtc::Addr, tav_rtc::Addr>> sent_paths;

  // A connection on the given address, with that address as its host candidate.
  Node& add(const char* address) {
    auto rtc = tav_rtc::Rtc::create({}, now_);
    if (!rtc) throw std::runtime_error(rtc.error());
    auto addr = *tav_rtc::Addr::parse(address);
    nodes_.push_back(
        std::make_unique<Node>(Node{std::move(*rtc), addr, {}, {}, std::nullopt, std::nullopt, {}}));
    auto c = nodes_.back()->rtc.add_local_candidate({tav_rtc::CandidateKind::Host, addr, addr});
    if (!c) throw std::runtime_error(c.error());
    return *nodes_.back();
  }

  // Polls every node until it asks to be woken.
  void drain() {
    for (auto& n : nodes_) drain(*n);
  }

  // Advances the clock to the next datagram or wake-up and handles it. False when nothing is due
  // before `limit`.
  bool step(Instant limit) {
    drain();
    std::optional<Instant> next;
    if (!flight_.empty()) next = flight_.front().at;
    for (auto& n : nodes_)
      if (n->wake && !n->error && (!next || *n->wake < *next)) next = n->wake;
    if (!next || *next > limit) return false;
    now_ = std::max(now_, *next);
    latest() = std::max(latest(), now_);
    while (!flight_.empty() && flight_.front().at <= now_) {
      std::pop_heap(flight_.begin(), flight_.end(), std::greater<Flight>());
      Flight f = std::move(flight_.back());
      flight_.pop_back();
      for (auto& n : nodes_) {
        bool mine = n->addr == f.destination ||
                    std::find(n->aliases.begin(), n->aliases.end(), f.destination) != n->aliases.end();
        if (!mine || n->error) continue;
        tav_rtc::Datagram d{f.source, f.destination, f.bytes};
        if (!n->rtc.accepts(d)) continue;
        if (auto r = n->rtc.handle_input(now_, d); !r) n->error = r.error();
      }
    }
    for (auto& n : nodes_) {
      if (n->wake && *n->wake <= now_ && !n->error) {
        n->wake.reset();
        if (auto r = n->rtc.handle_timeout(now_); !r) n->error = r.error();
      }
    }
    drain();
    return true;
  }

  // Runs until `done` holds or `span` of fake time passed; returns whether `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds span) {
    Instant limit = now_ + span;
    drain();
    while (!done()) {
      if (!step(limit)) {
        now_ = limit;
        latest() = std::max(latest(), now_);
        return done();
      }
    }
    return true;
  }

 private:
  struct Flight {
    Instant at;
    uint64_t seq;
    tav_rtc::Addr source, destination;
    std::vector<uint8_t> bytes;
    bool operator>(const Flight& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void drain(Node& n) {
    if (n.error) return;
    for (;;) {
      auto out = n.rtc.poll_output();
      if (!out) {
        n.error = out.error();
        return;
      }
      if (auto* t = std::get_if<tav_rtc::Timeout>(&*out)) {
        n.wake = t->at;
        return;
      }
      if (auto* tx = std::get_if<tav_rtc::Transmit>(&*out)) {
        send(std::move(*tx));
        continue;
      }
      auto& e = std::get<tav_rtc::Event>(*out);
      if (n.on_event) n.on_event(e);
      n.events.push_back(std::move(e));
    }
  }

  void send(tav_rtc::Transmit t) {
    std::uniform_real_distribution<double> u(0, 1);
    sent_paths.emplace_back(t.source, t.destination);
    if (blocked && blocked(t.source, t.destination)) return;
    if (u(rng_) < faults_.loss) return;
    int copies = u(rng_) < faults_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      auto delay =
          faults_.delay + (u(rng_) < faults_.reorder ? faults_.reorder_delay : std::chrono::microseconds(0));
      flight_.push_back(Flight{now_ + delay, seq_++, t.source, t.destination,
                               i + 1 < copies ? t.bytes : std::move(t.bytes)});
      std::push_heap(flight_.begin(), flight_.end(), std::greater<Flight>());
    }
  }

  NetFaults faults_;
  std::mt19937_64 rng_;
  static Instant& latest() {
    static Instant t{std::chrono::seconds(1000)};
    return t;
  }

  Instant now_;
  uint64_t seq_ = 0;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Flight> flight_;  // a min-heap on arrival time
};

}  // namespace tav_test
