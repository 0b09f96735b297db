#include "tav_engine/input/input_queue.h"

#include <algorithm>
#include <utility>

namespace tav_engine::input {
namespace {

bool is_move(const InjectorMsg& m) {
  auto* in = std::get_if<RemoteInput>(&m);
  return in && std::holds_alternative<Move>(*in);
}

}  // namespace

bool is_release(const RemoteInput& in) {
  if (auto* k = std::get_if<Key>(&in)) return !k->down;
  if (auto* b = std::get_if<Button>(&in)) return !b->down;
  return false;
}

Sent InputQueue::push(const RemoteInput& in) {
  if (q_.size() < limit_) {
    append(in);
    return Sent::Queued;
  }
  if (moves_ > 0) {
    if (std::holds_alternative<Move>(in) && is_move(q_.back())) {
      q_.back() = in;  // the newer position wins
      return Sent::Full;
    }
    // The oldest move makes room: a later move or button puts the pointer somewhere anyway.
    q_.erase(std::find_if(q_.begin(), q_.end(), is_move));
    --moves_;
    append(in);
    return Sent::Full;
  }
  // Nothing left that matters less: a press or a turn of the wheel is given up, a release becomes
  // a request to let go of everything (which the last one queued already is).
  if (is_release(in) && !tail_is_release_held()) q_.emplace_back(ReleaseHeld{});
  return Sent::Full;
}

void InputQueue::push_release_held() {
  if (!tail_is_release_held()) q_.emplace_back(ReleaseHeld{});
}

std::deque<InjectorMsg> InputQueue::take() {
  moves_ = 0;
  return std::exchange(q_, {});
}

bool InputQueue::tail_is_release_held() const {
  return !q_.empty() && std::holds_alternative<ReleaseHeld>(q_.back());
}

void InputQueue::append(InjectorMsg m) {
  if (is_move(m)) ++moves_;
  q_.push_back(std::move(m));
}

}  // namespace tav_engine::input
