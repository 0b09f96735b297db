#pragma once
// A host and an operator session state connected to each other over loopback UDP, in this process,
// without a signalling server: the test drives both sides' turns itself and reads what each side
// reported. Both sides start admitted; a test withdraws what it needs to.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer.h"
#include "support/ui_names.h"

namespace tav_test {

struct PairSide {
  tav_engine::Args args;
  std::optional<tav_engine::UdpSocket> socket;
  tav_engine::EvSender tx;
  tav_engine::EvReceiver rx;
  std::unique_ptr<tav_engine::UdpReceiver> udp;
  std::unique_ptr<tav_engine::Peer> peer;
  tav_engine::Instant wake{};
  std::vector<tav_engine::Transfer> transfers;  // every transfer notice, in order
  std::vector<std::string> events;              // names of every UiEvent
  std::vector<tav_engine::OfferKind> offers;    // every UiEvent::Offer

  tav_engine::Peer* operator->() { return peer.get(); }
  // The notices of one item (by name), in order.
  std::vector<tav_engine::Transfer> of(const std::string& name) const {
    std::vector<tav_engine::Transfer> out;
    for (const auto& t : transfers)
      if (t.name == name) out.push_back(t);
    return out;
  }
  // The last notice of an item has this state kind.
  template <class State>
  bool last_is(const std::string& name) const {
    auto v = of(name);
    return !v.empty() && std::holds_alternative<State>(v.back().state.v);
  }
  std::string last_reason(const std::string& name) const {
    auto v = of(name);
    if (v.empty()) return "";
    auto* f = std::get_if<tav_engine::TransferState::Failed>(&v.back().state.v);
    return f ? f->reason : "";
  }
};

class PeerPair {
 public:
  PeerPair() {
    using namespace tav_engine;
    const auto now = std::chrono::steady_clock::now();
    make(host, false, now);
    make(op, true, now);
    auto offer = op->rtc.create_offer(tav_rtc::default_offer_spec(false));
    if (!offer) throw std::runtime_error(offer.error());
    auto answer = host->rtc.accept_offer(offer->sdp);
    if (!answer) throw std::runtime_error(answer.error());
    if (auto r = op->rtc.accept_answer(std::move(offer->pending), answer->sdp); !r)
      throw std::runtime_error(r.error());
    // Generous: under ThreadSanitizer on a loaded machine the connection alone took 24 s.
    if (!run_until([&] { return open(host) && open(op); }, std::chrono::seconds(120)))
      throw std::runtime_error("the data channels did not open");
    // Admitted on both sides: the host's user approved, the operator got verdict 1.
    host->approved = true;
    host->started = true;
    op->started = true;
  }

  // One turn of each side: received datagrams, due timers, the transfer pump.
  void step() {
    for (PairSide* s : {&host, &op}) turn(*s, s == &host);
  }

  // Turns until `done` holds; false when it still does not after `limit`.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // Wait for the next datagram of either side, at most a millisecond.
      if (auto ev = host.rx.recv_for(std::chrono::milliseconds(1))) handle(host, std::move(*ev));
      step();
    }
    return true;
  }

  PairSide host, op;

 private:
  static bool open(PairSide& s) { return s->meta_channel && s->clip_channel; }

  void make(PairSide& s, bool operator_role, tav_engine::Instant now) {
    using namespace tav_engine;
    s.args = base_args(operator_role);
    s.args.ui = [&s](UiEvent e) {
      s.events.push_back(ui_event_name(e));
      if (auto* t = std::get_if<UiEvent::TransferUpdate>(&e.v)) s.transfers.push_back(t->transfer);
      if (auto* o = std::get_if<UiEvent::Offer>(&e.v)) s.offers.push_back(o->kind);
    };
    s.socket.emplace(std::move(*UdpSocket::bind_any()));
    const auto addr = *tav_rtc::Addr::parse("127.0.0.1:" + std::to_string(*s.socket->port()));
    auto rtc = tav_rtc::Rtc::create({}, now);
    if (!rtc) throw std::runtime_error(rtc.error());
    if (auto r = rtc->add_local_candidate({tav_rtc::CandidateKind::Host, addr, addr}); !r)
      throw std::runtime_error(r.error());
    auto [tx, rx] = make_chan<Ev>();
    s.tx = tx;
    s.rx = std::move(rx);
    s.udp = std::move(*UdpReceiver::start(*s.socket, tx));
    s.peer = std::make_unique<Peer>(PeerInit{s.args, "s1", operator_role ? "хост" : "оператор", now,
                                             std::move(*rtc), signal::SignalClient::to_queue({}), *s.socket,
                                             addr, std::nullopt, std::nullopt, std::nullopt, tx});
  }

  void handle(PairSide& s, tav_engine::Ev ev) {
    if (auto* u = std::get_if<tav_engine::Ev::Udp>(&ev.v)) {
      if (auto r = s->on_udp(u->data, u->source); !r) throw std::runtime_error(r.error());
    } else if (std::holds_alternative<tav_engine::Ev::Disk>(ev.v)) {
      s->on_disk();
    }
  }

  void turn(PairSide& s, bool host_side) {
    while (auto ev = s.rx.try_recv()) handle(s, std::move(*ev));
    const auto now = std::chrono::steady_clock::now();
    if (now >= s.wake) {
      if (auto r = s->rtc.handle_timeout(now); !r) throw std::runtime_error(r.error());
    }
    if (host_side) s->pace();
    s->pump_clip();
    auto d = s->drain();
    if (!d) throw std::runtime_error(d.error());
    s.wake = *d;
  }
};

}  // namespace tav_test
