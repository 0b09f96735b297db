#pragma once
// The operator's latency figures of every picture decoded in a session, stage by stage, kept as
// running summaries so that a session of any length is covered in bounded memory.
//
// A decoded picture waits a little before it is counted, for the host's timing of its frame and
// for the time the viewer showed it; then its stages are added and the record is dropped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "tav_engine/common/media.h"
#include "tav_engine/sendpath/running_summary.h"

namespace tav_engine {

struct HostTiming;

// The stages in the order the report lists them.
enum class Stage : size_t {
  Encode,       // encoded − capture (host)
  HostQueue,    // sent − encoded (host)
  Network,      // received + offset − sent
  Decode,       // decoded − received (every picture)
  Total,        // decoded + offset − capture
  Recovery,     // Total, keyframes and recovery frames only
  WindowDelay,  // shown − decoded
  WindowTotal,  // shown + offset − capture
};
inline constexpr size_t kStages = 8;

class DecodedStats {
 public:
  // How long a decoded picture waits for its frame's timing and its shown time.
  static constexpr uint64_t SETTLE_US = 2'000'000;
  // How long it waits further while no clock offset to the host is known yet.
  static constexpr uint64_t OFFSET_WAIT_US = 30'000'000;
  // Pictures waiting at most; beyond, the oldest are counted at once.
  static constexpr size_t MAX_PENDING = 4096;

  void add(const common::Decoded& d);
  // The oldest waiting picture when it is due (or, with `all`, whenever one waits), taken out.
  std::optional<common::Decoded> next_due(uint64_t now_us, bool offset_known, bool all);
  // Counts one picture. `timing`: its frame's host times, if known; `shown`: when the viewer
  // showed it; `offset`: the host's clock minus ours, if measured yet.
  void count(const common::Decoded& d, const HostTiming* timing, bool key_or_recovery,
             std::optional<uint64_t> shown, std::optional<int64_t> offset);

  uint64_t decoded() const { return stage(Stage::Decode).count(); }
  const RunningSummary& stage(Stage s) const { return stages_[static_cast<size_t>(s)]; }
  // Whether the stage's values are moved onto the host's clock.
  static bool uses_offset(Stage s);
  // What to add to those values so that they use `final_offset` (the best one measured by the
  // session's end) rather than the one they were counted with.
  int64_t shift_to(std::optional<int64_t> final_offset) const;
  size_t pending() const { return pending_.size(); }

 private:
  std::deque<common::Decoded> pending_;
  std::array<RunningSummary, kStages> stages_;
  // The offset every value on the host's clock was counted with: the one known when the first
  // such value was counted, 0 if none was.
  std::optional<int64_t> counted_offset_;
};

}  // namespace tav_engine
