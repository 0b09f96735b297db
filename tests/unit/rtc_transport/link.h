#pragma once
// Two endpoints, each DTLS with data channels on top, wired back to back in memory. The link can lose,
// duplicate and reorder datagrams. Time is real time plus whatever the test skips ahead: usrsctp's timers
// are process-wide, so every test of a process must see one clock that never goes back, and usrsctp's
// own reading of the system time skips along (wallclock.h).
#include <atomic>
#include <functional>
#include <optional>
#include <random>

#include "tav_rtc/channel/channels.h"
#include "tav_rtc/dtls/dtls.h"
#include "wallclock.h"

namespace tav_test {

using tav_rtc::Instant;

class TestClock {
 public:
  static Instant now() {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skipped_.load());
  }
  static void skip(std::chrono::nanoseconds d) {
    skipped_ += d.count();
    wallclock_skip(d);
  }

 private:
  static inline std::atomic<int64_t> skipped_{0};
};

struct Endpoint {
  tav_rtc::dtls::Dtls dtls = *tav_rtc::dtls::Dtls::create();
  std::optional<tav_rtc::channel::Channels> channels;
  tav_rtc::channel::Config config{.remote_max_message_size = 262144};  // as both SDPs announce
  std::vector<tav_rtc::channel::Event> events;
  std::string failure;

  std::vector<uint8_t> packet;  // reused from packet to packet, as the connection does

  // Drains the channels' packets into DTLS records.
  void flush_channels() {
    if (!channels) return;
    while (channels->poll_transmit(packet)) {
      auto w = dtls.write(packet);
      if (!w) failure = w.error();
    }
    while (auto e = channels->poll_event()) events.push_back(std::move(*e));
  }
  void on_dtls_events(Instant now) {
    while (auto e = dtls.poll_event()) {
      if (std::holds_alternative<tav_rtc::dtls::Connected>(*e)) {
        config.dtls_client = dtls.role() == tav_rtc::dtls::Role::Client;
        auto c = tav_rtc::channel::Channels::create(config, now);
        if (!c) {
          failure = c.error();
          continue;
        }
        channels.emplace(std::move(*c));
      } else if (auto* d = std::get_if<tav_rtc::dtls::Data>(&*e)) {
        if (channels) channels->handle_input(now, d->bytes);
        dtls.recycle(std::move(d->bytes));
      } else if (auto* f = std::get_if<tav_rtc::dtls::Failed>(&*e)) {
        failure = f->reason;
      }
    }
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> r;
    for (auto& e : events)
      if (auto* x = std::get_if<T>(&e)) r.push_back(*x);
    return r;
  }
  std::optional<tav_rtc::channel::ChannelId> channel_named(const std::string& label) const {
    for (auto& o : all<tav_rtc::channel::Open>())
      if (o.label == label) return o.id;
    return std::nullopt;
  }
};

struct LinkFaults {
  double loss = 0, duplicate = 0, reorder = 0;
};

class Link {
 public:
  Endpoint a, b;  // a is the DTLS client

  explicit Link(LinkFaults faults = {}, uint32_t seed = 1) : faults_(faults), rng_(seed) {
    Instant now = TestClock::now();
    auto sb = b.dtls.start(tav_rtc::dtls::Role::Server, a.dtls.local_fingerprint(), now);
    auto sa = a.dtls.start(tav_rtc::dtls::Role::Client, b.dtls.local_fingerprint(), now);
    if (!sb) b.failure = sb.error();
    if (!sa) a.failure = sa.error();
  }

  // Moves everything both ways until nothing is left in flight.
  void step() {
    for (bool moved = true; moved;) {
      moved = false;
      Instant now = TestClock::now();
      for (Endpoint* from : {&a, &b}) {
        Endpoint* to = from == &a ? &b : &a;
        from->on_dtls_events(now);
        from->flush_channels();
        while (auto d = from->dtls.poll_transmit()) {
          moved = true;
          deliver(*to, std::move(*d), now);
        }
      }
      if (!moved && !held_.empty()) {  // release reordered datagrams once the rest went
        for (auto& [to, d] : held_) to->dtls.handle_input(now, d);
        held_.clear();
        moved = true;
      }
    }
  }
  // Skips the clock to the earliest timer of either side and fires it.
  void tick() {
    std::optional<Instant> next;
    for (Endpoint* e : {&a, &b}) {
      for (auto t : {e->dtls.poll_timeout(), e->channels ? e->channels->poll_timeout() : std::nullopt})
        if (t && (!next || *t < *next)) next = t;
    }
    Instant now = TestClock::now();
    if (next && *next > now) TestClock::skip(*next - now);
    now = TestClock::now();
    for (Endpoint* e : {&a, &b}) {
      e->dtls.handle_timeout(now);
      if (e->channels) e->channels->handle_timeout(now);
    }
    step();
  }
  // Runs until done() holds, skipping time while the link is idle; false when it never does.
  bool run_until(const std::function<bool()>& done, int max_ticks = 20000) {
    step();
    for (int i = 0; i < max_ticks && !done(); ++i) tick();
    return done();
  }
  size_t largest_datagram() const { return largest_; }
  bool connect() {
    return run_until(
        [&] { return a.channels && b.channels && a.dtls.state() == tav_rtc::dtls::State::Connected; });
  }

 private:
  void deliver(Endpoint& to, std::vector<uint8_t> d, Instant now) {
    largest_ = std::max(largest_, d.size());
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < faults_.loss) return;
    if (u(rng_) < faults_.reorder) {
      held_.emplace_back(&to, std::move(d));
      return;
    }
    if (u(rng_) < faults_.duplicate) to.dtls.handle_input(now, d);
    to.dtls.handle_input(now, d);
    to.dtls.recycle(std::move(d));
  }

  LinkFaults faults_;
  std::mt19937 rng_;
  std::vector<std::pair<Endpoint*, std::vector<uint8_t>>> held_;
  size_t largest_ = 0;
};

}  // namespace tav_test
