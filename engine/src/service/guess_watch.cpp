#include "tav_engine/service/guess_watch.h"

namespace tav_engine::service {

namespace {

// The key under which every source beyond the tracked ones counts.
const std::string kOthers = "*";

}  // namespace

GuessWatch::Seen GuessWatch::wrong(const std::string& source) {
  Seen seen;
  const std::string& key = in_a_row_.contains(source) || in_a_row_.size() < kTracked ? source : kOthers;
  seen.together = &key == &kOthers;
  Count& n = in_a_row_[key];
  seen.in_a_row = ++n.in_a_row;
  // The server's rule for one source; the old rule, and the sources counted together, go by five.
  const bool after = n.paused_before && !source.empty() && !seen.together;
  if (n.in_a_row >= (after ? kInARowAfterPause : kInARow)) {
    n.in_a_row = 0;
    n.paused_before = true;
    seen.paused = true;
  }
  if (source.empty()) {
    seen.pause_host = seen.paused;
    seen.renew = seen.paused;
  } else {
    seen.renew = ++for_code_ >= kRenewAfter;
  }
  if (seen.renew) code_renewed();
  return seen;
}

void GuessWatch::code_renewed() {
  for_code_ = 0;
}

}  // namespace tav_engine::service
