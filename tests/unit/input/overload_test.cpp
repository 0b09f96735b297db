// A peer that sends faster than the desktop takes events: what the injector's queue sheds, and
// that no key or button stays pressed that the peer let go of.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include "tav_engine/input/inject.h"
#include "tav_engine/input/input_queue.h"

using namespace tav_engine;
using namespace tav_engine::input;

namespace {

// What reaches the desktop, as lines; the first event can be held inside the back end so that
// everything after it waits in the queue.
struct Desk {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool holding = true, entered = false;
  std::promise<void> gone;

  void add(std::string line) {
    std::unique_lock lock(mu);
    lines.push_back(std::move(line));
    cv.notify_all();
    if (lines.size() == 1) {
      entered = true;
      cv.wait(lock, [&] { return !holding; });
    }
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void let_go() {
    std::lock_guard lock(mu);
    holding = false;
    cv.notify_all();
  }
  bool wait_line(const std::string& line) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return !lines.empty() && lines.back() == line; });
  }
  // The lines so far (the injector's thread may still add to them).
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return lines;
  }
  // What the lines leave pressed.
  std::set<std::string> pressed() {
    std::lock_guard lock(mu);
    std::set<std::string> down;
    for (const auto& l : lines) {
      auto blank = l.rfind(' ');
      std::string what = l.substr(0, blank), state = l.substr(blank + 1);
      if (state == "down") down.insert(what);
      if (state == "up") down.erase(what);
    }
    return down;
  }
};

class DeskBackend : public win::InputBackend {
 public:
  explicit DeskBackend(std::shared_ptr<Desk> d) : d_(std::move(d)) {}
  ~DeskBackend() override { d_->gone.set_value(); }
  win::DesktopRect desktop() override { return {0, 0, 1000, 1000}; }
  void move(int64_t x, int64_t y) override { d_->add(fmt::format("move {} {}", x, y)); }
  void button(win::PointerButton b, bool down) override {
    static const char* names[] = {"left",       "middle",     "right",      "wheel-up",
                                  "wheel-down", "wheel-left", "wheel-right"};
    d_->add(fmt::format("{} {}", names[static_cast<int>(b)], down ? "down" : "up"));
  }
  void key(WinScan code, bool down) override {
    d_->add(fmt::format("key {:#x}{} {}", code.scan, code.extended ? "e" : "", down ? "down" : "up"));
  }
  uint64_t commit() override { return 0; }
  std::optional<bool> cursor_hidden() override { return false; }

 private:
  std::shared_ptr<Desk> d_;
};

constexpr uint16_t kShift = 0xE1, kCtrl = 0xE0, kA = 0x04;

std::vector<RemoteInput> alternating(uint16_t usage, size_t n) {
  std::vector<RemoteInput> v;
  for (size_t i = 0; i < n; ++i) v.push_back(Key{usage, i % 2 == 0});
  return v;
}
std::vector<RemoteInput> moves(size_t n) {
  std::vector<RemoteInput> v;
  for (size_t i = 0; i < n; ++i) v.push_back(Move{static_cast<uint16_t>(i), static_cast<uint16_t>(i)});
  return v;
}
std::vector<RemoteInput> operator+(std::vector<RemoteInput> a, const std::vector<RemoteInput>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Random events of every kind, then a release of every button and of each key used.
std::vector<RemoteInput> fuzz(size_t n) {
  std::mt19937 rng(7);
  std::vector<RemoteInput> v;
  const uint16_t keys[] = {kShift, kCtrl, kA, 0x2C, 0x48, 0x31, 0x32};
  for (size_t i = 0; i < n; ++i) {
    auto r = [&](uint32_t m) { return static_cast<uint16_t>(rng() % m); };
    switch (rng() % 4) {
      case 0:
        v.push_back(Move{r(30000), r(30000)});  // never the final move's position
        break;
      case 1:
        v.push_back(Button{static_cast<uint8_t>(r(256)), r(2) == 1, r(30000), r(30000)});
        break;
      case 2:
        v.push_back(Wheel{static_cast<int16_t>(r(65536)), static_cast<int16_t>(r(65536))});
        break;
      default:
        v.push_back(Key{keys[r(std::size(keys))], r(2) == 1});
    }
  }
  for (uint8_t b : {0, 1, 2}) v.push_back(Button{b, false, 0, 0});
  for (uint16_t k : keys) v.push_back(Key{k, false});
  return v;
}

}  // namespace

// Each case is sent whole while the injector is held inside its first event, so that the queue
// overflows the same way every time; then the injector goes on and the desktop's state is read.
TEST(InjectorOverload, NoReleaseIsLostAndMovesGoFirst) {
  struct Case {
    const char* name;
    std::vector<RemoteInput> events;
    std::set<std::string> pressed;     // left pressed on the desktop once all is injected
    std::vector<std::string> present;  // lines that must reach the desktop
  };
  const size_t over = InjectorTx::MAX_QUEUED * 3;
  const Case cases[] = {
      {"Shift pressed and released 25,100 times", alternating(kShift, 25'100), {}, {}},
      {"a button held over a flood of moves",
       std::vector<RemoteInput>{Button{0, true, 0, 0}} + moves(over) +
           std::vector<RemoteInput>{Button{0, false, 65535, 65535}},
       {},
       {"move 999 999", "left up"}},
      // A press that comes after the queue filled with moves takes a move's place.
      {"a key pressed after a flood of moves",
       moves(over) + std::vector<RemoteInput>{Key{kCtrl, true}},
       {"key 0x1d"},
       {}},
      {"random events, then everything let go", fuzz(20'000), {}, {}},
      // The last release finds the queue full of presses and releases: it lets go of everything.
      {"Control held under a flood of a key",
       std::vector<RemoteInput>{Key{kCtrl, true}} + alternating(kA, over) +
           std::vector<RemoteInput>{Key{kA, true}, Key{kA, false}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desk = std::make_shared<Desk>();
    auto tx = spawn_injector([desk]() -> Result<std::unique_ptr<win::InputBackend>> {
      return std::make_unique<DeskBackend>(desk);
    });
    ASSERT_TRUE(tx);
    tx->send(Move{0, 0});
    desk->wait_entered();
    size_t shed = 0;
    for (const auto& e : c.events) shed += tx->send(e) == Sent::Full;
    EXPECT_GT(shed, 0u);  // the case does overflow the queue
    desk->let_go();
    // A last move once the flood is through: when it arrives, everything before it is injected.
    while (tx->send(Move{32768, 32768}) == Sent::Full) std::this_thread::yield();
    ASSERT_TRUE(desk->wait_line("move 500 500"));
    EXPECT_EQ(desk->pressed(), c.pressed);
    const auto lines = desk->seen();
    for (const auto& line : c.present)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    auto gone = desk->gone.get_future();
    *tx = InjectorTx();
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(desk->pressed(), std::set<std::string>{});  // the end lets go of the rest
  }
}

// However a peer mixes its events, the queue holds at most its limit and one request to let go.
TEST(InputQueue, StaysWithinItsLimit) {
  struct Case {
    const char* name;
    std::function<RemoteInput(size_t)> event;
  };
  const Case cases[] = {
      {"releases only",
       [](size_t i) {
         return Key{static_cast<uint16_t>(i % 200), false};
       }},
      {"press, release",
       [](size_t i) {
         return Key{kShift, i % 2 == 0};
       }},
      {"move, release, release",
       [](size_t i) -> RemoteInput {
         if (i % 3 == 0) return Move{1, 2};
         return Button{static_cast<uint8_t>(i % 5), false, 0, 0};
       }},
      {"moves, then releases",
       [](size_t i) -> RemoteInput {
         if (i < 3000) return Move{static_cast<uint16_t>(i), 0};
         return Key{kA, false};
       }},
  };
  for (const auto& c : cases) {
    InputQueue q(100);
    size_t most = 0;
    for (size_t i = 0; i < 10'000; ++i) {
      q.push(c.event(i));
      most = std::max(most, q.size());
    }
    EXPECT_LE(most, 101u) << c.name;
  }
}

// Below its limit the queue keeps every event as it came; at the limit a newer move replaces the
// last queued one, and a release takes the oldest move's place.
TEST(InputQueue, ShedsInOrder) {
  InputQueue q(3);
  EXPECT_EQ(q.push(Move{1, 1}), Sent::Queued);
  EXPECT_EQ(q.push(Key{kA, true}), Sent::Queued);
  EXPECT_EQ(q.push(Move{2, 2}), Sent::Queued);
  EXPECT_EQ(q.push(Move{3, 3}), Sent::Full);          // replaces Move{2, 2}
  EXPECT_EQ(q.push(Key{kA, false}), Sent::Full);      // takes Move{1, 1}'s place
  EXPECT_EQ(q.push(Key{kShift, true}), Sent::Full);   // takes Move{3, 3}'s place
  EXPECT_EQ(q.push(Key{kCtrl, true}), Sent::Full);    // no move left: the press is given up
  EXPECT_EQ(q.push(Key{kShift, false}), Sent::Full);  // becomes a request to let go of everything
  EXPECT_EQ(q.push(Key{kCtrl, false}), Sent::Full);   // which stands for this one too
  EXPECT_EQ(q.push(Move{4, 4}), Sent::Full);
  q.push_release_held();
  const std::deque<input::InjectorMsg> want = {RemoteInput{Key{kA, true}}, RemoteInput{Key{kA, false}},
                                               RemoteInput{Key{kShift, true}}, input::ReleaseHeld{}};
  EXPECT_EQ(q.take(), want);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.push(Key{kShift, false}), Sent::Queued);
}
