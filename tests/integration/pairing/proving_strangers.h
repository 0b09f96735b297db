#pragma once
// Strangers who know a host's ID but not its code, each from an address of its own (127.x.y.z),
// opening proofs of a code in a loop: either never finishing them, or finishing them with the MAC
// of a wrong code; as fast as they can, or each at the pace the server allows one address. What
// the server answered is counted by kind.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/crowd_loop.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/identity/code_proof.h"
#include "tav_engine/signal/messages.h"

namespace tav_test {

// `n` addresses from block 127.`block`.0.0/16 on, `per_network` to a /24 (none in the operator's
// 127.0.0.0/24).
inline std::vector<std::string> addresses(int n, int block, int per_network) {
  std::vector<std::string> ips;
  for (int i = 0; i < n; ++i) {
    const int network = i / per_network;
    ips.push_back(
        fmt::format("127.{}.{}.{}", block + network / 255, 1 + network % 255, 10 + i % per_network));
  }
  return ips;
}

class ProvingStrangers {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Way { NeverFinish, WrongMac };

  // Without `pace` each stranger opens its next try as soon as its last one ends (waiting half a
  // second after a refusal). With it, each opens one try per `pace`, at a moment of its own within
  // it, and holds a try it never finishes until its next one is due, as fast as the server lets
  // one address go on; a try the server has not answered yet it holds until it is, so that on a
  // machine too slow for the flood the strangers go at the pace the server keeps. All of them are
  // driven by one thread.
  ProvingStrangers(uint16_t port, std::string id, std::vector<std::string> ips, Way way,
                   Clock::duration pace = {}) {
    const auto t0 = Clock::now();
    std::vector<std::unique_ptr<CrowdMember>> members;
    for (size_t i = 0; i < ips.size(); ++i) {
      const auto first = pace == Clock::duration{} ? t0 : t0 + pace * long(i) / long(ips.size());
      members.push_back(std::make_unique<Stranger>(*this, ips[i], id, way, pace, first));
    }
    loop_.emplace(port, std::move(members));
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

  // One stranger: waits for its moment, opens a connection, sends its proof's first message on
  // the challenge, and takes what comes until the try is over (or, paced, its next one is due).
  class Stranger : public CrowdMember {
   public:
    Stranger(ProvingStrangers& all, std::string ip, std::string id, Way way, Clock::duration pace,
             Clock::time_point first)
        : CrowdMember(std::move(ip)), all_(all), id_(std::move(id)), way_(way), pace_(pace), next_(first) {}

   private:
    enum class Phase { Waiting, Opening, Challenged, Trying };
    bool paced() const { return pace_ != Clock::duration{}; }

    void on_start() override { wake_at(next_); }
    void on_timer() override {
      using namespace std::chrono_literals;
      switch (phase_) {
        case Phase::Waiting:
          if (paced()) {
            // A stranger the server kept waiting past its moments takes the latest of them.
            const auto now = Clock::now();
            if (now - next_ >= pace_) next_ += (now - next_) / pace_ * pace_;
            due_ = (next_ += pace_);
          }
          phase_ = Phase::Opening;
          open();
          wake_at(Clock::now() + 20s);  // for the upgrade
          return;
        case Phase::Opening:
          return no_connection();
        case Phase::Challenged:  // no challenge came
          return again();
        case Phase::Trying:
          // A paced stranger's next try is due; but one the server has not answered yet it holds
          // until it is (for at most 20 s), so that a server slower than the flood is not sent
          // tries that nobody waits for.
          if (heard_ || Clock::now() >= due_ + 20s) return again();
          wake_at(due_ + 20s);
          return;
      }
    }
    void on_open() override {
      using namespace std::chrono_literals;
      phase_ = Phase::Challenged;
      wake_at(Clock::now() + 10s);
    }
    void on_end(bool opened) override {
      if (!opened) return no_connection();
      if (phase_ == Phase::Trying) all_.note("closed");
      again();
    }
    void on_message(const tav_engine::signal::Sig& s) override {
      namespace idn = tav_engine::identity;
      if (phase_ == Phase::Challenged) {
        auto* challenge = std::get_if<tav_engine::signal::Sig::Challenge>(&s.v);
        if (!challenge) return again();
        // One in a million: a stranger's code may be the host's, which would be no attack at all.
        auto proof = idn::CodeProof::start(idn::CodeProof::Role::Operator, "999999", id_, challenge->nonce);
        if (!proof) return again();
        proof_.emplace(std::move(*proof));
        send(tav_engine::signal::connect_msg(id_, tav_engine::common::b64_encode(proof_->share())));
        ++all_.tries_;
        phase_ = Phase::Trying;
        heard_ = false;
        wake_at(paced() ? due_ : Clock::time_point::max());
        return;
      }
      if (phase_ != Phase::Trying) return;
      if (!std::exchange(answered_, true)) ++all_.answered_;
      // The host's share is the answer a stranger that never finishes waits for; one with a wrong
      // proof waits for the verdict. Answered only after its next try was due: that one is opened
      // now.
      const bool share = std::holds_alternative<tav_engine::signal::Sig::KnockShare>(s.v);
      if (!share || way_ == Way::NeverFinish) {
        heard_ = true;
        if (paced() && Clock::now() >= due_) wake_at(Clock::now());
      }
      if (auto* share = std::get_if<tav_engine::signal::Sig::KnockShare>(&s.v)) {
        all_.note("host's share");
        if (way_ == Way::NeverFinish) return;
        auto theirs = tav_engine::common::b64_decode(share->share);
        if (theirs && proof_->finish(*theirs, share->sid))
          send(
              tav_engine::signal::knock_proof_msg(share->sid, tav_engine::common::b64_encode(proof_->mac())));
        return;
      }
      using namespace std::chrono_literals;
      if (std::holds_alternative<tav_engine::signal::Sig::WrongCode>(s.v)) {
        all_.note("wrong code");
      } else if (std::holds_alternative<tav_engine::signal::Sig::KnockVoid>(s.v)) {
        all_.note("void");
      } else if (auto* e = std::get_if<tav_engine::signal::Sig::Error>(&s.v)) {
        all_.note("refused: " + e->msg.substr(0, e->msg.find(':')));
        return again(500ms);
      } else if (std::holds_alternative<tav_engine::signal::Sig::Session>(s.v)) {
        all_.note("PAIRED");
      } else {
        return;
      }
      again();
    }

    // The try is over: the next one, after `pause` (a paced stranger's when it is due).
    void again(Clock::duration pause = {}) {
      close();
      phase_ = Phase::Waiting;
      wake_at(paced() ? next_ : Clock::now() + pause);
    }
    void no_connection() {
      using namespace std::chrono_literals;
      close();
      all_.note("no connection");
      phase_ = Phase::Waiting;
      wake_at(std::max(paced() ? due_ : Clock::time_point{}, Clock::now() + 200ms));
    }

    ProvingStrangers& all_;
    const std::string id_;
    const Way way_;
    const Clock::duration pace_;
    Clock::time_point next_, due_;
    Phase phase_ = Phase::Waiting;
    bool answered_ = false;
    bool heard_ = false;  // the server answered the open try
    std::optional<tav_engine::identity::CodeProof> proof_;
  };

  std::atomic<size_t> tries_{0}, answered_{0};
  mutable std::mutex mu_;
  std::map<std::string, size_t> seen_;
  std::optional<CrowdLoop> loop_;  // last: its thread ends before what it counts into
};

}  // namespace tav_test
