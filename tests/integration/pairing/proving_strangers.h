#pragma once
// Strangers who know a host's ID but not its code, each from an address of its own (127.0.x.y),
// opening proofs of a code in a loop: either never finishing them, or finishing them with the MAC
// of a wrong code. What the server answered is counted by kind.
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

  ProvingStrangers(uint16_t port, std::string id, std::vector<std::string> ips, Way way) {
    for (auto& ip : ips) threads_.emplace_back([this, port, id, ip, way] { loop(port, id, ip, way); });
  }
  ~ProvingStrangers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  ProvingStrangers(const ProvingStrangers&) = delete;
  ProvingStrangers& operator=(const ProvingStrangers&) = delete;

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

  void loop(uint16_t port, const std::string& id, const std::string& ip, Way way) {
    namespace sig = tav_engine::signal;
    namespace idn = tav_engine::identity;
    using namespace std::chrono_literals;
    while (!stop_) {
      auto c = PlainClient::open(port, ip.c_str());
      if (!c) {
        note("no connection");
        std::this_thread::sleep_for(200ms);
        continue;
      }
      auto ch = c->next(Clock::now() + 10s);
      auto* challenge = ch ? std::get_if<sig::Sig::Challenge>(&ch->v) : nullptr;
      if (!challenge) continue;
      // One in a million: a stranger's code may be the host's, which would be no attack at all.
      auto proof = idn::CodeProof::start(idn::CodeProof::Role::Operator, "999999", id, challenge->nonce);
      c->send(sig::connect_msg(id, tav_engine::common::b64_encode(proof->share())));
      auto pause = 0ms;
      while (!stop_) {
        auto s = c->next(Clock::now() + 200ms);
        if (!s) continue;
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
      std::this_thread::sleep_for(pause);
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, size_t> seen_;
  std::vector<std::thread> threads_;
};

}  // namespace tav_test
