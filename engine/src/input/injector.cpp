// The host's injector thread: feeds the operator's input to the desktop in arrival order and
// remembers what it holds pressed, so that nothing stays pressed when the operator goes away.
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tav_engine/common/sys_error.h"
#include "tav_engine/input/inject.h"

namespace tav_engine {
namespace {

using input::InjectorMsg;
using input::ReleaseHeld;
using input::RemoteInput;

class Held {
 public:
  void note(const RemoteInput& in) {
    if (auto* k = std::get_if<input::Key>(&in)) {
      if (k->down)
        keys_.insert(k->usage);
      else
        keys_.erase(k->usage);
    } else if (auto* b = std::get_if<input::Button>(&in)) {
      // Every value above 1 is the middle button.
      uint8_t which = b->button <= 1 ? b->button : 2;
      if (b->down)
        buttons_[which] = {b->x, b->y};
      else
        buttons_.erase(which);
    }
  }
  // Keys first, then buttons at the position of their press.
  void release(win::Injector& out) {
    for (uint16_t k : std::exchange(keys_, {})) out.add(input::Key{k, false});
    for (auto [b, at] : std::exchange(buttons_, {})) out.add(input::Button{b, false, at.first, at.second});
  }

 private:
  std::set<uint16_t> keys_;
  std::map<uint8_t, std::pair<uint16_t, uint16_t>> buttons_;
};

}  // namespace

// The queue between the session and the injector thread.
struct InjectorTx::Inbox {
  std::mutex mu;
  std::condition_variable cv;
  input::InputQueue queue{MAX_QUEUED};
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  // Everything waiting; empty once the queue is closed and drained.
  std::deque<InjectorMsg> wait_take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !queue.empty(); });
    return queue.take();
  }
};

namespace {

void run_injector(InjectorTx::Inbox& inbox, std::unique_ptr<win::InputBackend> backend) {
  win::Injector out(std::move(backend));
  Held held;
  for (auto batch = inbox.wait_take(); !batch.empty(); batch = inbox.wait_take()) {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (std::holds_alternative<ReleaseHeld>(batch[i])) {
        held.release(out);
        continue;
      }
      const auto& in = std::get<RemoteInput>(batch[i]);
      // Of a run of queued moves only the last one matters.
      bool superseded = std::holds_alternative<input::Move>(in) && i + 1 < batch.size() &&
                        std::holds_alternative<RemoteInput>(batch[i + 1]) &&
                        std::holds_alternative<input::Move>(std::get<RemoteInput>(batch[i + 1]));
      if (superseded) continue;
      out.add(in);
      held.note(in);
    }
    // One round trip to the desktop per batch: a peer's burst costs the injector as little as
    // one event does, and what it queued gets through at once.
    out.commit();
  }
  held.release(out);
  out.commit();
}

}  // namespace

Sent InjectorTx::send(const input::RemoteInput& in) const {
  if (!thread_) return Sent::Gone;
  Sent sent;
  {
    std::lock_guard lock(thread_->inbox->mu);
    sent = thread_->inbox->queue.push(in);
  }
  thread_->inbox->cv.notify_one();
  return sent;
}

void InjectorTx::release_held() const {
  if (!thread_) return;
  {
    std::lock_guard lock(thread_->inbox->mu);
    thread_->inbox->queue.push_release_held();
  }
  thread_->inbox->cv.notify_one();
}

InjectorTx::Thread::~Thread() {
  if (inbox) inbox->close();  // the thread sees the end once it has injected what is queued
  if (thread.joinable()) thread.join();
}

Result<InjectorTx> spawn_injector(InputBackendFactory open) {
  auto t = std::make_shared<InjectorTx::Thread>();
  t->inbox = std::make_shared<InjectorTx::Inbox>();
  // The back end is opened on the injector thread, which alone uses it and closes it; the start
  // waits to know whether it could be opened.
  std::promise<Result<void>> opened;
  auto ready = opened.get_future();
  try {
    t->thread = std::thread([inbox = t->inbox, open = std::move(open), opened = std::move(opened)]() mutable {
      auto backend = open();
      if (!backend) {
        opened.set_value(fail(backend.error()));
        return;
      }
      opened.set_value({});
      run_injector(*inbox, std::move(*backend));
    });
  } catch (const std::system_error& e) {
    return fail(std::string("поток управления не запущен: ") + common::sys_text(e.code()));
  }
  if (auto r = ready.get(); !r) return fail(r.error());  // the thread has ended: the handle joins it
  return InjectorTx(std::move(t));
}

Result<InjectorTx> spawn_injector() {
  return spawn_injector([] { return win::open_input_backend(); });
}

}  // namespace tav_engine
