#pragma once
// The end-reason rules of a session loop.
//
// A reason set at once ends the loop at the start of its next turn; a later at-once reason replaces
// an earlier one. A reason scheduled with `end_soon` takes effect 300 ms later so that a verdict just
// written still leaves; the first scheduled reason wins, later ones are dropped while it is pending,
// and once due it replaces whatever was set at once. The peer's goodbye during the grace ends the
// loop at once, with the scheduled reason.
#include <cstdint>
#include <optional>
#include <string>

namespace tav_engine {

class Ending {
 public:
  static constexpr uint64_t GRACE_US = 300'000;

  void stop_now(std::string reason) { stop_ = std::move(reason); }
  // The peer ended the session. When this side already scheduled its own reason (a refusal whose
  // verdict is on its way), the peer is only answering that verdict: the scheduled reason is the
  // true one and ends the loop now.
  void peer_ended(std::string reason) { stop_ = scheduled_ ? scheduled_->reason : std::move(reason); }
  void end_soon(std::string reason, uint64_t now_us) {
    if (!scheduled_) scheduled_ = Scheduled{now_us + GRACE_US, std::move(reason)};
  }
  // Once the scheduled reason is due (its instant reached), it becomes the stop reason; it stays
  // scheduled, so later end_soon calls are still dropped.
  void check(uint64_t now_us) {
    if (scheduled_ && now_us >= scheduled_->at_us) stop_ = scheduled_->reason;
  }
  const std::optional<std::string>& stop() const { return stop_; }
  bool pending() const { return scheduled_.has_value(); }
  std::optional<uint64_t> pending_at() const {
    return scheduled_ ? std::optional<uint64_t>(scheduled_->at_us) : std::nullopt;
  }

 private:
  struct Scheduled {
    uint64_t at_us;
    std::string reason;
  };
  std::optional<std::string> stop_;
  std::optional<Scheduled> scheduled_;
};

}  // namespace tav_engine
