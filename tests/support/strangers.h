#pragma once
// Strangers who know a host's ID and hold it in a loop as cheaply as they can, each from an
// address of its own (127.x.y.z), never showing a code: for the pairing tests and the bench.
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/crowd_loop.h"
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
// it, then ask again; when refused, ask again a moment later. All of them are driven by one
// thread.
class Strangers {
 public:
  Strangers(uint16_t port, std::string id, std::vector<std::pair<std::string, Hold>> who) {
    std::vector<std::unique_ptr<CrowdMember>> members;
    for (auto& [ip, hold] : who) members.push_back(std::make_unique<Stranger>(*this, ip, id, hold));
    loop_.emplace(port, std::move(members));
  }
  Strangers(const Strangers&) = delete;
  Strangers& operator=(const Strangers&) = delete;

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
  class Stranger : public CrowdMember {
   public:
    Stranger(Strangers& all, std::string ip, std::string id, Hold hold)
        : CrowdMember(std::move(ip)), all_(all), id_(std::move(id)), hold_(hold) {}

   private:
    enum class Phase { Waiting, Opening, Challenged, Asked, Holding };

    void on_start() override { ask(); }
    void on_timer() override {
      switch (phase_) {
        case Phase::Waiting:
          return ask();
        case Phase::Opening:  // the upgrade never came
        case Phase::Challenged:
        case Phase::Asked:
          return again();
        case Phase::Holding:
          if (live_) {
            rtc_->rtc->handle_timeout(UdpRtcPeer::now());
            wake_at(rtc_->drain(ignore));
          }
          return;
      }
    }
    void on_open() override {
      phase_ = Phase::Challenged;
      wake_at(Clock::now() + 20s);
    }
    void on_end(bool) override {
      // A pairing that ended is asked for again at once.
      if (phase_ == Phase::Holding) return ask();
      again();
    }
    void on_message(const sig::Sig& s) override {
      switch (phase_) {
        case Phase::Challenged:
          if (!std::holds_alternative<sig::Sig::Challenge>(s.v)) return again();
          send(sig::connect_msg(id_));
          phase_ = Phase::Asked;
          wake_at(Clock::now() + 20s);
          return;
        case Phase::Asked:
          if (auto* session = std::get_if<sig::Sig::Session>(&s.v)) return hold(session->sid);
          if (auto* e = std::get_if<sig::Sig::Error>(&s.v)) {
            std::lock_guard lock(all_.mu_);
            ++all_.refusals_[without_seconds(e->msg)];
          }
          return again();
        case Phase::Holding:
          if (pairing_over(s)) return ask();
          if (auto* sg = std::get_if<sig::Sig::Signal>(&s.v);
              sg && hold_ == Hold::ConnectionNoHello && pending_) {
            const std::string sdp = sg->data.is_object() ? sg->data.value("sdp", "") : "";
            if (rtc_->rtc->accept_answer(std::move(*pending_), sdp)) {
              live_ = true;
              watch(rtc_->fd());
              wake_at(rtc_->drain(ignore));
            }
            pending_.reset();
          }
          return;
        default:
          return;
      }
    }
    void on_readable() override {
      if (!live_) return;
      rtc_->receive(ignore);
      wake_at(rtc_->drain(ignore));
    }

    // Until the server says the pairing is over (or the strangers end).
    void hold(const std::string& sid) {
      ++all_.pairings_;
      {
        std::lock_guard lock(all_.mu_);
        ++all_.held_[hold_name(hold_)];
      }
      phase_ = Phase::Holding;
      wake_at(Clock::time_point::max());
      if (hold_ == Hold::NoOffer) return;
      if (auto opened = UdpRtcPeer::open()) rtc_.emplace(std::move(*opened));
      if (!rtc_) return;
      if (auto offer = rtc_->rtc->create_offer(tav_rtc::default_offer_spec(false))) {
        pending_.emplace(std::move(offer->pending));
        tav_engine::common::Json data = {{"sdp", offer->sdp}, {"type", "offer"}};
        send(sig::signal_msg(sid, std::move(data)));
      }
    }
    void ask() {
      end_hold();
      phase_ = Phase::Opening;
      open();
      wake_at(Clock::now() + 20s);
    }
    // Refused, or no answer: asks again a moment later.
    void again() {
      end_hold();
      close();
      phase_ = Phase::Waiting;
      wake_at(Clock::now() + 100ms);
    }
    void end_hold() {
      watch(-1);
      live_ = false;
      pending_.reset();
      rtc_.reset();
    }
    // A refusal's text without the seconds it names, so that refusals of one kind count together.
    static std::string without_seconds(const std::string& msg) {
      if (!msg.ends_with(" с")) return msg;
      size_t digits = msg.size() - std::string_view(" с").size();
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(msg[digits - 1]))) --digits;
      if (digits == msg.size() - std::string_view(" с").size()) return msg;
      return msg.substr(0, digits) + "N с";
    }
    static void ignore(const tav_rtc::Event&) {}

    Strangers& all_;
    const std::string id_;
    const Hold hold_;
    Phase phase_ = Phase::Waiting;
    std::optional<UdpRtcPeer> rtc_;
    std::optional<tav_rtc::PendingOffer> pending_;
    bool live_ = false;
  };

  std::atomic<size_t> pairings_{0};
  mutable std::mutex mu_;
  std::map<std::string, size_t> refusals_, held_;
  std::optional<CrowdLoop> loop_;  // last: its thread ends before what it counts into
};

}  // namespace strangers_detail

using strangers_detail::Hold;
using strangers_detail::hold_name;
using strangers_detail::Strangers;

}  // namespace tav_test
