#pragma once
// Injection of the operator's input into the host's desktop, and the injector thread that feeds it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tav_engine/chan.h"
#include "tav_engine/input/input_queue.h"
#include "tav_engine/input/keys.h"
#include "tav_engine/input/remote_input.h"
#include "tav_engine/result.h"

namespace tav_engine::win {

// A rectangle of the desktop in root-window (virtual desktop) pixels.
struct DesktopRect {
  int64_t left = 0, top = 0, width = 0, height = 0;
};

enum class PointerButton { Left, Middle, Right, WheelUp, WheelDown, WheelLeft, WheelRight };

// The platform's way of feeding synthetic input into this computer's desktop. Calls queue events;
// `commit` sends them and tells how many the desktop refused.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual DesktopRect desktop() = 0;
  virtual void move(int64_t x, int64_t y) = 0;
  virtual void button(PointerButton b, bool down) = 0;
  // A key repeats only by presses that come while it is down (the operator's repeats), never by
  // the desktop's own repeat.
  virtual void key(input::WinScan code, bool down) = 0;
  virtual uint64_t commit() = 0;
  // Whether the pointer is invisible at the moment; nothing when that cannot be told.
  virtual std::optional<bool> cursor_hidden() = 0;
};

// The desktop of the X display `display` (empty: $DISPLAY), through XTest.
Result<std::unique_ptr<InputBackend>> open_input_backend(const std::string& display = {});

// Turns input events into desktop events: pointer positions over the captured monitor (the whole
// desktop while nothing is captured), buttons, wheel notches, keys by scan code.
class Injector {
 public:
  explicit Injector(std::unique_ptr<InputBackend> out) : out_(std::move(out)) {}
  // Failures are printed; nothing is retried.
  void inject(const input::RemoteInput& in) {
    add(in);
    commit();
  }
  // The same for several events at once: `add` queues each, `commit` sends them together.
  void add(const input::RemoteInput& in);
  void commit();

 private:
  std::unique_ptr<InputBackend> out_;
  uint64_t given_ = 0;  // desktop events queued since the last commit
  // Wheel motion below one notch (120), kept for the next wheel event.
  int wheel_x_ = 0, wheel_y_ = 0;
};

}  // namespace tav_engine::win

namespace tav_engine {

// The session's end of the injector thread. Copies share the thread; when the last copy is gone
// the thread injects what waits, releases every key and button it holds, closes its display
// connection and ends, and the release waits for that.
class InjectorTx {
 public:
  InjectorTx() = default;
  // Events waiting for injection at most; beyond it the queue sheds moves first and never a
  // release (input::InputQueue).
  static constexpr size_t MAX_QUEUED = 1024;
  // Full: the queue was at its limit and something was given up; Gone: the thread has ended.
  Sent send(const input::RemoteInput& in) const;
  // Releases every held key and button once what is queued before it is injected, e.g. when the
  // host's user withdraws control or the operator falls silent.
  void release_held() const;
  explicit operator bool() const { return thread_ != nullptr; }

  // The thread and the queue into it; dropping it closes the queue and joins the thread.
  struct Inbox;
  struct Thread {
    std::shared_ptr<Inbox> inbox;
    std::thread thread;
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();
  };
  explicit InjectorTx(std::shared_ptr<Thread> t) : thread_(std::move(t)) {}

 private:
  std::shared_ptr<Thread> thread_;
};

// Makes the injector's back end; it runs on the injector thread, which uses and closes what it
// opens.
using InputBackendFactory = std::function<Result<std::unique_ptr<win::InputBackend>>()>;

// Starts the injector thread on the desktop of $DISPLAY; an error text when it cannot be reached.
Result<InjectorTx> spawn_injector();
// The same with a given back end.
Result<InjectorTx> spawn_injector(InputBackendFactory open);

}  // namespace tav_engine
