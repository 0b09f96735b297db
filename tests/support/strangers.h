#pragma once
// Strangers who know a host's ID and hold it in a loop as cheaply as they can, each from an
// address of its own (127.0.0.x), never showing a code: for the pairing tests and the bench.
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/plain_ws.h"
#include "support/udp_rtc_peer.h"
#include "tav_engine/signal/messages.h"

namespace tav_test {

namespace strangers_detail {
namespace sig = tav_engine::signal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How a stranger holds a pairing as cheaply as it can, never showing a code.
enum class Hold {
  NoOffer,            // takes the session and says nothing
  OfferThenSilence,   // sends a real offer, takes the answer, sends not one datagram
  ConnectionNoHello,  // lets the connection come up and then says nothing on it
};

const char* hold_name(Hold h) {
  switch (h) {
    case Hold::NoOffer:
      return "no offer";
    case Hold::OfferThenSilence:
      return "offer, then silence";
    case Hold::ConnectionNoHello:
      return "connection, no hello";
  }
  return "?";
}

bool pairing_over(const sig::Sig& s) {
  return std::holds_alternative<sig::Sig::Bye>(s.v) || std::holds_alternative<sig::Sig::Closed>(s.v) ||
         std::holds_alternative<sig::Sig::Error>(s.v);
}

// Strangers, one per address, each in a loop with its own way to hold: ask for the host the way
// a plain page does (no proof of the code); when paired, hold the pairing until the server ends
// it, then ask again; when refused, ask again a moment later.
class Strangers {
 public:
  Strangers(uint16_t port, std::string id, std::vector<std::pair<std::string, Hold>> who) {
    for (auto& [ip, hold] : who)
      threads_.emplace_back([this, port, id, ip, hold] { loop(port, id, ip, hold); });
  }
  ~Strangers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  size_t pairings() const { return pairings_; }
  size_t refusals(const std::string& part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [text, count] : refusals_)
      if (text.find(part) != std::string::npos) n += count;
    return n;
  }
  std::string summary() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [what, count] : held_) out += fmt::format("  held {} × ({})\n", count, what);
    for (const auto& [text, count] : refusals_) out += fmt::format("  refused {} × {}\n", count, text);
    return out;
  }

 private:
  void loop(uint16_t port, const std::string& id, const std::string& ip, Hold hold) {
    while (!stop_) {
      auto c = PlainClient::open(port, ip.c_str());
      if (!c) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      auto challenge = c->next(Clock::now() + 20s);
      if (!challenge || !std::holds_alternative<sig::Sig::Challenge>(challenge->v)) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      c->send(sig::connect_msg(id));
      auto answer = c->next(Clock::now() + 20s);
      if (answer && std::holds_alternative<sig::Sig::Session>(answer->v)) {
        ++pairings_;
        {
          std::lock_guard lock(mu_);
          ++held_[hold_name(hold)];
        }
        hold_pairing(*c, std::get<sig::Sig::Session>(answer->v).sid, hold);
        continue;
      }
      if (answer) {
        if (auto* e = std::get_if<sig::Sig::Error>(&answer->v)) {
          std::lock_guard lock(mu_);
          ++refusals_[std::regex_replace(e->msg, std::regex("[0-9]+ с$"), "N с")];
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // Until the server says the pairing is over (or the test ends).
  void hold_pairing(PlainClient& c, const std::string& sid, Hold hold) {
    std::optional<UdpRtcPeer> rtc;
    std::optional<tav_rtc::PendingOffer> pending;
    if (hold != Hold::NoOffer) {
      if (auto opened = UdpRtcPeer::open()) rtc.emplace(std::move(*opened));
      if (rtc) {
        if (auto offer = rtc->rtc->create_offer(tav_rtc::default_offer_spec(false))) {
          pending.emplace(std::move(offer->pending));
          tav_engine::common::Json data = {{"sdp", offer->sdp}, {"type", "offer"}};
          c.send(sig::signal_msg(sid, std::move(data)));
        }
      }
    }
    auto ignore = [](const tav_rtc::Event&) {};
    bool live = false;
    tav_rtc::Instant wake = UdpRtcPeer::now();
    while (!stop_) {
      auto s = c.next(Clock::now() + (live ? 20ms : 200ms));
      if (s && pairing_over(*s)) return;
      if (auto* sg = s ? std::get_if<sig::Sig::Signal>(&s->v) : nullptr;
          sg && hold == Hold::ConnectionNoHello && pending) {
        const std::string sdp = sg->data.is_object() ? sg->data.value("sdp", "") : "";
        if (rtc->rtc->accept_answer(std::move(*pending), sdp)) {
          live = true;
          wake = rtc->drain(ignore);
        }
        pending.reset();
      }
      if (live) {
        rtc->receive(ignore);
        if (UdpRtcPeer::now() >= wake) {
          rtc->rtc->handle_timeout(UdpRtcPeer::now());
          wake = rtc->drain(ignore);
        }
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> pairings_{0};
  mutable std::mutex mu_;
  std::map<std::string, size_t> refusals_, held_;
  std::vector<std::thread> threads_;
};

}  // namespace strangers_detail

using strangers_detail::Hold;
using strangers_detail::hold_name;
using strangers_detail::Strangers;

}  // namespace tav_test
