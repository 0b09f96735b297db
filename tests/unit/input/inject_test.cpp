/*
 * Tests win::Injector, which turns RemoteInput into back end calls. Pointer positions are scaled
 * from 0..65535 onto the captured monitor or the desktop, each button press first moves to its
 * position, wheel deltas become whole notches, and HID keys become scan codes. spawn_injector runs
 * an injector on its own thread, fed through InjectorTx handles with a bounded queue, and releases
 * held keys and buttons on request and when the last handle goes. FakeBackend writes each call as
 * a line to a shared Log, which can block inside the first call so a test can fill the queue.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <condition_variable>
#include <future>
#include <mutex>

#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/input/inject.h"

using namespace tav_engine;
using namespace tav_engine::input;
using win::PointerButton;

namespace {

// Indexed by the enum's value, so this order must match PointerButton's enumerators.
const char* name(PointerButton b) {
  static const char* names[] = {"left", "middle", "right", "up", "down", "wheel-left", "wheel-right"};
  return names[static_cast<int>(b)];
}

// Records what reaches the desktop; can hold the injector inside its first event.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // With hold_first, the first add sets entered and blocks until release(). The test can then
  // queue events while the injector is known to be busy.
  bool hold_first = false, entered = false, released = false;
  // commit returns this as the number of events the desktop refused; 1 against a button's move and
  // press gives "1 из 2".
  uint64_t refuse = 0;
  // Set in the back end's destructor, so a test can wait until the back end has been closed.
  std::promise<void> gone;
  std::thread::id opened_on, closed_on;

  void add(std::string line) {
    std::unique_lock lock(mu);
    bool first = lines.empty();
    lines.push_back(std::move(line));
    if (first && hold_first) {
      entered = true;
      cv.notify_all();
      // cv.wait unlocks mu while blocked, so wait_entered and release can take the lock meanwhile.
      cv.wait(lock, [&] { return released; });
    }
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class FakeBackend : public win::InputBackend {
 public:
  explicit FakeBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {
    log_->opened_on = std::this_thread::get_id();
  }
  ~FakeBackend() override {
    log_->closed_on = std::this_thread::get_id();
    log_->gone.set_value();
  }
  // A 1280 by 720 desktop at the origin gives every position case its numbers.
  win::DesktopRect desktop() override { return {0, 0, 1280, 720}; }
  void move(int64_t x, int64_t y) override { log_->add(fmt::format("move {} {}", x, y)); }
  void button(PointerButton b, bool down) override {
    log_->add(fmt::format("{} {}", name(b), down ? "down" : "up"));
  }
  void key(WinScan code, bool down) override {
    log_->add(fmt::format("key {:#x}{} {}", code.scan, code.extended ? "e" : "", down ? "down" : "up"));
  }
  uint64_t commit() override { return log_->refuse; }
  // The cursor always reports as hidden, so every move also counts towards MOVES_CURSOR_HIDDEN.
  std::optional<bool> cursor_hidden() override { return true; }

 private:
  std::shared_ptr<Log> log_;
};

// The injector's back end, made on the thread that asks for it.
InputBackendFactory fake(std::shared_ptr<Log> log) {
  // Every back end the factory makes shares this one log, which outlives the injector thread.
  return [log]() -> Result<std::unique_ptr<win::InputBackend>> { return std::make_unique<FakeBackend>(log); };
}

// The return value is copied before inj is destroyed, so anything the injector does on destruction
// is left out of the result.
std::vector<std::string> run(std::initializer_list<RemoteInput> events) {
  auto log = std::make_shared<Log>();
  win::Injector inj(std::make_unique<FakeBackend>(log));
  for (const auto& e : events) inj.inject(e);
  return log->lines;
}

}  // namespace

// The results fit origin + round(v × (size − 1) / 65535). For example, 32768 on 1280 gives 639.5,
// rounded to 640, and 65535 on the monitor at x 1920 gives 1920 + 1919 = 3839.
TEST(Inject, PointerPositionsFollowTheCapturedMonitor) {
  struct Case {
    std::optional<win::CapturedMonitor> captured;
    uint16_t x, y;
    std::string want;
  };
  const win::CapturedMonitor second{7, 1920, 0, 1920, 1080, false};
  const win::CapturedMonitor first{8, 0, 0, 1920, 1080, true};
  const Case cases[] = {
      {std::nullopt, 0, 0, "move 0 0"},  // nothing captured: the whole desktop
      {std::nullopt, 65535, 65535, "move 1279 719"},
      {std::nullopt, 32768, 32768, "move 640 360"},
      {second, 0, 65535, "move 1920 1079"},
      {second, 65535, 0, "move 3839 0"},
      {first, 65535, 65535, "move 1919 1079"},
  };
  for (const auto& c : cases) {
    // CAPTURED is shared state read by the injector, so it is reset after the loop to keep later
    // tests on the whole desktop.
    win::CAPTURED.set(c.captured);
    EXPECT_EQ(run({Move{c.x, c.y}}), std::vector<std::string>{c.want}) << c.want;
  }
  win::CAPTURED.set(std::nullopt);
}

TEST(Inject, MovesAreCountedWithTheHiddenCursor) {
  // The counters are global and keep growing across tests, so only their differences are checked;
  // the key event adds to neither.
  uint64_t moves = win::MOVES, hidden = win::MOVES_CURSOR_HIDDEN;
  run({Move{1, 1}, Move{2, 2}, Key{0x04, true}});
  EXPECT_EQ(win::MOVES - moves, 2u);
  EXPECT_EQ(win::MOVES_CURSOR_HIDDEN - hidden, 2u);
  EXPECT_GT(win::LAST_MOVE.load(), 0u);
}

TEST(Inject, ButtonsWheelAndKeys) {
  struct Case {
    std::vector<RemoteInput> in;
    std::vector<std::string> want;
  };
  // Button 0 is left, 1 is right and 5 is middle. A wheel notch is 120, so -240 is two notches. 60
  // + 59 + 1 adds up to exactly one notch, while 100 then -100 drops what was kept, so the next 20
  // stays below a notch. "0x1de" is scan 0x1d followed by "e" for extended. Usages without a scan
  // code send nothing.
  const Case cases[] = {
      {{Button{0, true, 0, 0}}, {"move 0 0", "left down"}},
      {{Button{1, false, 65535, 0}}, {"move 1279 0", "right up"}},
      {{Button{5, false, 0, 65535}}, {"move 0 719", "middle up"}},
      {{Wheel{0, 0}}, {}},
      {{Wheel{120, 0}}, {"wheel-left down", "wheel-left up"}},
      {{Wheel{0, -240}}, {"down down", "down up", "down down", "down up"}},
      // Partial notches add up; a change of direction cancels what was kept.
      {{Wheel{0, 60}, Wheel{0, 59}, Wheel{0, 1}}, {"up down", "up up"}},
      {{Wheel{0, 100}, Wheel{0, -100}, Wheel{0, 20}}, {}},
      {{Key{0xE4, true}, Key{0x04, false}}, {"key 0x1de down", "key 0x1e up"}},
      {{Key{0x48, true}, Key{0x66, true}, Key{0x80, true}}, {}},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<Log>();
    win::Injector inj(std::make_unique<FakeBackend>(log));
    for (const auto& e : c.in) inj.inject(e);
    EXPECT_EQ(log->lines, c.want) << testing::PrintToString(c.want);
  }
}

TEST(Inject, ExtremeWheelMessagesStayBounded) {
  // The largest deltas a peer can send become at most ten notches per axis, and nothing of the
  // excess is left over for later messages.
  auto log = std::make_shared<Log>();
  win::Injector inj(std::make_unique<FakeBackend>(log));
  inj.inject(Wheel{-32768, -32768});
  // -32768 is over 273 notches per axis but is capped at 10; each notch is a press and a release,
  // and there are two axes, so 40 lines.
  EXPECT_EQ(log->lines.size(), 2u * 2u * 10u);
  inj.inject(Wheel{0, 0});
  // Neither the zero delta nor the small positive one adds a notch, so the count stays at 40.
  inj.inject(Wheel{0, 1});
  EXPECT_EQ(log->lines.size(), 40u);
}

TEST(Inject, RefusedEventsArePrintedWithTheCounts) {
  std::vector<std::string> printed;
  // The sink captures diagnostics. It is cleared again before the check so later tests print
  // normally.
  common::set_diag_sink([&](std::string_view l) { printed.emplace_back(l); });
  auto log = std::make_shared<Log>();
  log->refuse = 1;
  win::Injector inj(std::make_unique<FakeBackend>(log));
  inj.inject(Button{0, true, 0, 0});
  // This usage has no scan code, so nothing reaches commit and no second line is printed.
  inj.inject(Key{0x48, true});  // nothing sent, nothing to report
  common::set_diag_sink({});
  EXPECT_EQ(printed, std::vector<std::string>{
                         "управление: SendInput выполнил 1 из 2 (окно с правами администратора?)"});
}

TEST(Injector, QueuedMovesCollapseIntoTheLast) {
  auto log = std::make_shared<Log>();
  log->hold_first = true;
  // The factory runs on the injector's thread, which sends the key and then blocks inside the back
  // end until release().
  auto tx = spawn_injector(fake(log));
  ASSERT_TRUE(tx);
  tx->send(Key{0xE1, true});  // held in the back end while the rest queues up
  log->wait_entered();
  for (uint16_t i = 1; i <= 10; ++i)
    tx->send(Move{static_cast<uint16_t>(i * 1000), static_cast<uint16_t>(i * 1000)});
  tx->send(Button{0, true, 65535, 65535});
  tx->send(Button{0, false, 65535, 65535});
  tx->send(Key{0xE1, false});
  log->release();
  // The future is taken before the last handle is dropped, which ends the thread and destroys the
  // back end.
  auto gone = log->gone.get_future();
  *tx = InjectorTx();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(log->lines, (std::vector<std::string>{"key 0x2a down", "move 195 110", "move 1279 719",
                                                  "left down", "move 1279 719", "left up", "key 0x2a up"}));
}

TEST(Injector, QueueIsBounded) {
  auto log = std::make_shared<Log>();
  log->hold_first = true;
  auto tx = spawn_injector(fake(log));
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->send(Key{0xE1, true}), Sent::Queued);
  log->wait_entered();  // the injector is busy: everything else waits in the queue
  // While the thread is blocked, exactly MAX_QUEUED further sends are accepted, moves included,
  // and the next one is refused with Full.
  for (size_t i = 0; i < InjectorTx::MAX_QUEUED; ++i) ASSERT_EQ(tx->send(Move{1, 1}), Sent::Queued) << i;
  EXPECT_EQ(tx->send(Move{2, 2}), Sent::Full);
  log->release();
  auto gone = log->gone.get_future();
  *tx = InjectorTx();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Injector, ReleasesWhatIsHeldOnRequestAndAtTheEnd) {
  auto log = std::make_shared<Log>();
  auto gone = log->gone.get_future();
  auto tx = spawn_injector(fake(log));
  ASSERT_TRUE(tx);
  tx->send(Key{0xE1, true});
  tx->send(Button{1, true, 0, 65535});
  tx->send(Key{0x04, true});
  tx->send(Key{0x04, false});
  // Only what is still down is released: the held key and the right button, at its last position.
  // The 0x04 key was already up.
  tx->release_held();
  tx->send(Key{0xE0, true});
  // Button 7 presses the middle button and Button 2 releases it, so only the left button and the
  // key are still down when the channel closes.
  tx->send(Button{7, true, 65535, 0});  // any button above 1 is the middle one
  tx->send(Button{2, false, 65535, 0});
  tx->send(Button{0, true, 65535, 0});
  *tx = InjectorTx();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(log->lines, (std::vector<std::string>{
                            "key 0x2a down", "move 0 719", "right down", "key 0x1e down", "key 0x1e up",
                            // released at once when asked
                            "key 0x2a up", "move 0 719", "right up", "key 0x1d down", "move 1279 0",
                            "middle down", "move 1279 0", "middle up", "move 1279 0", "left down",
                            // released when the channel closes
                            "key 0x1d up", "move 1279 0", "left up"}));
}

// The back end is opened, used and closed on the injector thread, and dropping the last handle
// returns only once that thread has let go of it; a back end that cannot be opened is an error.
TEST(Injector, TheThreadOwnsItsBackEndAndIsJoined) {
  auto log = std::make_shared<Log>();
  auto gone = log->gone.get_future();
  auto tx = spawn_injector(fake(log));
  ASSERT_TRUE(tx);
  // A copy shares the channel, so the thread must keep running while any copy remains.
  InjectorTx copy = *tx;
  tx->send(Key{0xE1, true});
  *tx = InjectorTx();
  EXPECT_NE(gone.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);  // a copy remains
  copy = InjectorTx();
  // A zero wait succeeds only if dropping the last handle returned after the back end was
  // destroyed, so the drop joins the thread.
  ASSERT_EQ(gone.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_NE(log->opened_on, std::this_thread::get_id());
  EXPECT_EQ(log->opened_on, log->closed_on);
  // The key left down is released when the channel closes.
  EXPECT_EQ(log->lines, (std::vector<std::string>{"key 0x2a down", "key 0x2a up"}));

  // A factory that fails makes spawn_injector fail with the factory's own text.
  auto refused =
      spawn_injector([]() -> Result<std::unique_ptr<win::InputBackend>> { return fail("нет экрана"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "нет экрана");
}
