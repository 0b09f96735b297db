#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peer.h"
#include "tav_engine/win/decoder.h"

namespace tav_engine {

struct LoopContext {
  Args& args;
  Peer& peer;
  EvReceiver& rx;
  UdpSocket& socket;
  Instant setup_at;
  Instant stack_timeout;
  std::vector<std::string> candidate_texts;
  std::string relay_text;
  std::shared_ptr<win::DecodedList> decoded;
  std::function<uint64_t()> join_decoder;  // the decoder thread's count of failed units
  std::optional<Instant> last_trial_keyframe;
  ProcessCounters counters_at_start;  // taken when "session" arrived
};

// The session loop and the end sequence: the report, or the error that ended the loop.
Result<std::string> run_loop(LoopContext& ctx);

}  // namespace tav_engine
