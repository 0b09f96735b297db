#include "injected.h"

namespace tav_engine::viewer_win::detail {

void InjectedInput::raw(Kind kind, unsigned detail, int source) {
  latest_ = Raw{kind, detail, injecting_ && xtest_.count(source) > 0, false};
}

bool InjectedInput::user(Kind kind, unsigned detail) {
  if (blind_) return true;
  // The injector's pointer events all come with raw events; a pointer event without one (a
  // warp, say) is taken as whoever's the latest raw event was.
  if (kind != Kind::KeyDown && kind != Kind::KeyUp) return !latest_ || !latest_->injected;
  // A key repeat (and, where repeats are not detectable, the release the server puts before each)
  // passes when the key's press did; the key stays passed until its release with a raw event.
  if (!latest_ || latest_->used || latest_->kind != kind || latest_->detail != detail)
    return passed_keys_.count(detail) > 0;
  latest_->used = true;  // a raw event becomes one key event: a repeat after it has none
  if (latest_->injected) return false;
  if (kind == Kind::KeyDown)
    passed_keys_.insert(detail);
  else
    passed_keys_.erase(detail);
  return true;
}

}  // namespace tav_engine::viewer_win::detail
