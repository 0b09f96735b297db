#pragma once
// The events waiting for the host's injector, with what it sheds when a peer sends faster than the
// desktop takes them. Beyond its limit the queue gives up pointer moves first (a newer move
// replaces the last queued one, or the oldest queued move makes room for the new event), then new
// presses and wheel turns; a release is never lost: it takes a move's place, or, when no move is
// left to give up, it becomes a request to let go of everything held. So the queue stays within
// its limit plus one request, and no key or button stays pressed that the peer released.
#include <cstddef>
#include <deque>
#include <variant>

#include "tav_engine/chan.h"
#include "tav_engine/input/remote_input.h"

namespace tav_engine::input {

// Let go of every key and button the injector holds pressed.
struct ReleaseHeld {
  bool operator==(const ReleaseHeld&) const = default;
};
using InjectorMsg = std::variant<RemoteInput, ReleaseHeld>;

class InputQueue {
 public:
  explicit InputQueue(size_t limit) : limit_(limit) {}

  // Queued when the event waits as it came; Full when the queue was at its limit, so that
  // something was given up (the event itself, a queued move, or what the event said, in favour of
  // letting go of everything).
  Sent push(const RemoteInput& in);
  // A request to let go of everything, after what is queued (one stands for any that follow it).
  void push_release_held();

  // Everything queued, in order; the queue is empty afterwards.
  std::deque<InjectorMsg> take();
  size_t size() const { return q_.size(); }
  bool empty() const { return q_.empty(); }

 private:
  bool tail_is_release_held() const;
  void append(InjectorMsg m);

  size_t limit_;
  std::deque<InjectorMsg> q_;
  size_t moves_ = 0;  // pointer moves among the queued events
};

// Whether the event lets go of a key or a button.
bool is_release(const RemoteInput& in);

}  // namespace tav_engine::input
