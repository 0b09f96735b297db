#pragma once
// Strangers who know a host's ID but not its code, each from an address of its own (127.x.y.z),
// opening proofs of a code in a loop: either never finishing them, or finishing them with the MAC
// of a wrong code; as fast as they can, or each at the pace the server allows one address. What
// the server answered is counted by kind.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/plain_ws.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/identity/code_proof.h"
#include "tav_engine/signal/messages.h"

namespace tav_test {

class ProvingStrangers {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Way { NeverFinish, WrongMac };

  // Without `pace` each stranger opens its next try as soon as its last one ends (waiting half a
  // second after a refusal). With it, each opens one try per `pace`, at a moment of its own within
  // it, and holds a try it never finishes until its next one is due, as fast as the server lets
  // one address go on.
  ProvingStrangers(uint16_t port, std::string id, std::vector<std::string> ips, Way way,
                   Clock::duration pace = {}) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < ips.size(); ++i) {
      const auto first = pace == Clock::duration{} ? t0 : t0 + pace * long(i) / long(ips.size());
      threads_.emplace_back(
          [this, port, id, ip = ips[i], way, pace, first] { loop(port, id, ip, way, pace, first); });
    }
  }
  ~ProvingStrangers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  ProvingStrangers(const ProvingStrangers&) = delete;
  ProvingStrangers& operator=(const ProvingStrangers&) = delete;

  // Tries opened so far (a proof's first message sent).
  size_t tries() const { return tries_; }
  // Strangers whose tries the server has answered at least once: with the host's share, or with
  // what its rules let them have instead (a verdict, a refusal, a try that gave way).
  size_t answered() const { return answered_; }

  // The server's answers to tries so far, of every kind (a connection closed without one is none).
  size_t answers() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [what, count] : seen_)
      if (what != "no connection" && what != "closed") n += count;
    return n;
  }

  size_t count(const std::string& what) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(what);
    return it == seen_.end() ? 0 : it->second;
  }
  std::string summary() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [what, n] : seen_) out += fmt::format("  {} × {}\n", n, what);
    return out;
  }

 private:
  void note(const std::string& what) {
    std::lock_guard lock(mu_);
    ++seen_[what];
  }

  void loop(uint16_t port, const std::string& id, const std::string& ip, Way way, Clock::duration pace,
            Clock::time_point next) {
    namespace sig = tav_engine::signal;
    namespace idn = tav_engine::identity;
    using namespace std::chrono_literals;
    // Waits until `t`, or until the strangers stop.
    auto sleep_until = [&](Clock::time_point t) {
      while (!stop_ && Clock::now() < t) std::this_thread::sleep_until(std::min(t, Clock::now() + 200ms));
    };
    bool answered = false;
    while (!stop_) {
      sleep_until(next);
      if (stop_) break;
      const auto due = pace == Clock::duration{} ? Clock::time_point{} : (next += pace);
      auto c = PlainClient::open(port, ip.c_str());
      if (!c) {
        note("no connection");
        sleep_until(std::max(due, Clock::now() + 200ms));
        continue;
      }
      auto ch = c->next(Clock::now() + 10s);
      auto* challenge = ch ? std::get_if<sig::Sig::Challenge>(&ch->v) : nullptr;
      if (!challenge) continue;
      // One in a million: a stranger's code may be the host's, which would be no attack at all.
      auto proof = idn::CodeProof::start(idn::CodeProof::Role::Operator, "999999", id, challenge->nonce);
      c->send(sig::connect_msg(id, tav_engine::common::b64_encode(proof->share())));
      ++tries_;
      auto pause = 0ms;
      while (!stop_) {
        // A paced stranger leaves a try it never finishes when its next one is due.
        const auto until =
            pace == Clock::duration{} ? Clock::now() + 200ms : std::min(due, Clock::now() + 200ms);
        auto s = c->next(until);
        if (!s) {
          if (pace != Clock::duration{} && Clock::now() >= due) break;
          continue;
        }
        const bool closed = std::holds_alternative<sig::Sig::Closed>(s->v);
        if (!closed && !std::exchange(answered, true)) ++answered_;
        if (auto* share = std::get_if<sig::Sig::KnockShare>(&s->v)) {
          note("host's share");
          if (way == Way::NeverFinish) continue;
          auto theirs = tav_engine::common::b64_decode(share->share);
          if (theirs && proof->finish(*theirs, share->sid))
            c->send(sig::knock_proof_msg(share->sid, tav_engine::common::b64_encode(proof->mac())));
          continue;
        }
        if (std::holds_alternative<sig::Sig::WrongCode>(s->v)) {
          note("wrong code");
        } else if (std::holds_alternative<sig::Sig::KnockVoid>(s->v)) {
          note("void");
        } else if (auto* e = std::get_if<sig::Sig::Error>(&s->v)) {
          note("refused: " + e->msg.substr(0, e->msg.find(':')));
          pause = 500ms;
        } else if (std::holds_alternative<sig::Sig::Session>(s->v)) {
          note("PAIRED");
        } else if (std::holds_alternative<sig::Sig::Closed>(s->v)) {
          note("closed");
        } else {
          continue;
        }
        break;
      }
      if (pace == Clock::duration{}) sleep_until(Clock::now() + pause);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> tries_{0}, answered_{0};
  mutable std::mutex mu_;
  std::map<std::string, size_t> seen_;
  std::vector<std::thread> threads_;
};

}  // namespace tav_test
