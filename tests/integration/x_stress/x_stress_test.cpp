// Every part of the program that uses X at once, started and ended over and over against one
// Xvfb: screen capture (with monitor switches), the injector, the viewer window fed with
// pictures, the clipboard, monitor queries from other threads and a program drawing on the
// screen. Each round is one session: its parts start in turn and end in a random order. Run
// under AddressSanitizer, UndefinedBehaviorSanitizer or ThreadSanitizer it shows whether any X
// connection or thread outlives its owner. TAV_STRESS_SECONDS sets the length (default 8 s).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "tav_engine/clipboard/system.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/memory.h"
#include "tav_engine/input/inject.h"
#include "tav_engine/service/hooks.h"
#include "tav_engine/viewer_win/viewer.h"
#include "tav_engine/win/capture.h"
#include "tav_engine/win/grab.h"

// Xlib's macros clash with other names: it comes last.
#include "support/x_desk.h"

namespace {

using namespace tav_engine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process's memory in KiB: resident and peak resident, the address space of malloc's arenas
// and its own mappings (resident or given back), and what malloc hands out. Resident memory that
// grows while the memory handed out stays flat is kept free by malloc, not leaked.
struct Memory {
  long rss = 0, hwm = 0, arenas = 0, in_use = 0;
};
Memory memory() {
  Memory m;
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> m.rss;
    if (key == "VmHWM:") in >> m.hwm;
  }
  const struct mallinfo2 mi = mallinfo2();
  m.arenas = static_cast<long>((mi.arena + mi.hblkhd) / 1024);
  m.in_use = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
  return m;
}
std::string text(const Memory& m) {
  std::string t = "resident " + std::to_string(m.rss);
  // A sanitizer's allocator replaces malloc's arenas: they show nothing then.
  if (m.arenas > 0)
    t += ", malloc's arenas " + std::to_string(m.arenas) + ", in use " + std::to_string(m.in_use);
  return t;
}

// A thread that runs `step` until the round ends; the handle joins it.
class Busy {
 public:
  template <class F>
  explicit Busy(F step)
      : thread_([this, step]() mutable {
          while (!stop_.load()) step();
        }) {}
  ~Busy() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Totals {
  std::atomic<uint64_t> frames{0}, inputs{0}, pictures{0}, monitor_queries{0}, placements{0};
};

// When the injector works: a batch runs from its first event to the end of its commit (the server
// has then carried out all of it). Every key it holds pressed is known, as a key held long
// enough repeats without any further request of ours.
struct Injecting {
  std::atomic<bool> batch{false};
  std::atomic<uint64_t> batch_end_us{0};
  std::atomic<uint32_t> held_keys{0};
};

// The XTest back end, watched: what the session's injector does and when.
class WatchedBackend final : public win::InputBackend {
 public:
  WatchedBackend(std::unique_ptr<win::InputBackend> inner, Injecting& at)
      : inner_(std::move(inner)), at_(at) {}
  win::DesktopRect desktop() override { return inner_->desktop(); }
  void move(int64_t x, int64_t y) override {
    at_.batch.store(true);
    inner_->move(x, y);
  }
  void button(win::PointerButton b, bool down) override {
    at_.batch.store(true);
    inner_->button(b, down);
  }
  void key(input::WinScan code, bool down) override {
    at_.batch.store(true);
    if (down ? held_.insert(code.scan).second : held_.erase(code.scan) > 0)
      at_.held_keys.fetch_add(down ? 1 : -1);
    inner_->key(code, down);
  }
  uint64_t commit() override {
    const uint64_t refused = inner_->commit();
    at_.batch_end_us.store(common::now_us());
    at_.batch.store(false);
    return refused;
  }
  std::optional<bool> cursor_hidden() override { return inner_->cursor_hidden(); }

 private:
  std::unique_ptr<win::InputBackend> inner_;
  Injecting& at_;
  std::set<uint16_t> held_;
};

// What the viewer sent back, by kind (move, button, wheel, key) and by when it came: while a batch
// of the injector ran, shortly after one, or with no batch near (a key then only repeats when the
// injector holds one).
struct SentBack {
  static constexpr const char* kKinds[] = {"move", "button", "wheel", "key"};
  static constexpr const char* kWhen[] = {"during a batch", "within 50 ms after a batch",
                                          "no batch near, a key held by the injector", "no batch near"};
  std::atomic<uint64_t> counts[4][4] = {};

  void note(const input::RemoteInput& in, const Injecting& at) {
    const uint64_t now = common::now_us();
    size_t when = 3;
    if (at.batch.load())
      when = 0;
    else if (now - at.batch_end_us.load() < 50'000)
      when = 1;
    else if (at.held_keys.load() > 0)
      when = 2;
    counts[in.index()][when].fetch_add(1);
  }
  std::string text() const {
    std::string t;
    for (size_t k = 0; k < 4; ++k)
      for (size_t w = 0; w < 4; ++w)
        if (uint64_t n = counts[k][w].load())
          t += std::string(t.empty() ? "" : ", ") + kKinds[k] + " " + kWhen[w] + ": " + std::to_string(n);
    return t.empty() ? "none" : t;
  }
};

TEST(XStress, EveryXUserStartsAndEndsCleanly) {
  auto xvfb = tav_test::Xvfb::start(640, 480);
  ASSERT_TRUE(xvfb);
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  const char* env = std::getenv("TAV_STRESS_SECONDS");
  const auto length = std::chrono::seconds(env ? std::max(1, std::atoi(env)) : 8);
  // Quiet: the parts print their start-up lines every round.
  common::set_diag_sink([](std::string_view) {});

  std::mt19937 rng(12345);
  Totals totals;
  Injecting injecting;
  SentBack sent_back;
  const auto start = Clock::now();
  const Memory at_start = memory();
  Memory after_first;
  uint64_t rounds = 0;
  auto next_line = start + std::chrono::minutes(1);
  // At least two rounds, however slow the machine: the second shows what the first one left.
  while (rounds < 2 || Clock::now() - start < length) {
    ++rounds;
    const int round_ms = std::uniform_int_distribution<int>(150, 600)(rng);
    const auto round_end = Clock::now() + std::chrono::milliseconds(round_ms);

    // The host's side: capture (the monitor index sometimes beyond the list), injector.
    common::MONITOR = rng() % 2;
    auto frame_sink = [&totals](common::EncodedFrame) { totals.frames.fetch_add(1); };
    auto capture = win::Capture::start(1920, 1920, 30, 1'000'000, frame_sink);
    ASSERT_TRUE(capture) << capture.error();
    auto injector = spawn_injector([&injecting]() -> Result<std::unique_ptr<win::InputBackend>> {
      auto inner = win::open_input_backend();
      if (!inner) return fail(inner.error());
      return std::make_unique<WatchedBackend>(std::move(*inner), injecting);
    });
    ASSERT_TRUE(injector) << injector.error();

    // The operator's side: the viewer window with its thread, fed with pictures.
    auto viewer = service::product_hooks().viewer.open(
        "Tavro — stress",
        [&](const input::RemoteInput& in) {
          totals.inputs.fetch_add(1);
          sent_back.note(in, injecting);
        },
        [](viewer_win::WindowEnd) {});
    ASSERT_TRUE(viewer);

    {
      std::vector<std::unique_ptr<Busy>> busy;
      // Someone draws on the screen, on a connection of its own thread.
      busy.push_back(std::make_unique<Busy>([seed = rng()]() mutable {
        tav_test::Desk desk(std::getenv("DISPLAY"));
        std::mt19937 r(seed);
        for (int i = 0; i < 20 && desk.d; ++i)
          desk.paint(static_cast<int>(r() % 600), static_cast<int>(r() % 440), 40, 40, r() & 0xFFFFFF);
        std::this_thread::sleep_for(5ms);
      }));
      // The operator's input reaches the injector.
      auto input = std::make_unique<Busy>([&injector, seed = rng()]() mutable {
        std::mt19937 r(seed);
        const uint16_t x = static_cast<uint16_t>(r()), y = static_cast<uint16_t>(r());
        switch (r() % 4) {
          case 0:
            injector->send(input::Move{x, y});
            break;
          case 1:
            injector->send(input::Button{static_cast<uint8_t>(r() % 3), (r() % 2) == 0, x, y});
            break;
          case 2:
            injector->send(input::Wheel{static_cast<int16_t>(static_cast<int>(r() % 480) - 240), 0});
            break;
          default:
            injector->send(input::Key{static_cast<uint16_t>(0x04 + r() % 26), (r() % 2) == 0});
            break;
        }
        std::this_thread::sleep_for(2ms);
      });
      // The decoder hands pictures to the viewer.
      busy.push_back(std::make_unique<Busy>([&totals, id = uint64_t{0}]() mutable {
        const uint64_t w = 320, h = 240;
        auto buf = viewer_win::take_buffer(w * h * 3 / 2);
        std::fill(buf.begin(), buf.end(), static_cast<uint8_t>(id * 7));
        viewer_win::present(w, h, std::move(buf), ++id);
        totals.pictures.fetch_add(1);
        std::this_thread::sleep_for(15ms);
      }));
      // The session asks for the monitor list and changes the view.
      busy.push_back(std::make_unique<Busy>([&totals, seed = rng()]() mutable {
        std::mt19937 r(seed);
        win::monitors();
        totals.monitor_queries.fetch_add(1);
        viewer_win::FULLSCREEN = r() % 2;
        viewer_win::apply_view();
        std::this_thread::sleep_for(20ms);
      }));
      // Clipboard text placed now and then, served by the clipboard's own thread.
      busy.push_back(std::make_unique<Busy>([&totals, n = 0]() mutable {
        if (auto c = clipboard::system_clipboard()) {
          clipboard::Content content;
          auto bytes = std::make_shared<const Bytes>(Bytes(100, static_cast<uint8_t>('a' + n++ % 26)));
          content.formats.push_back({"UTF8_STRING", bytes, {}});
          if (c->place(std::move(content))) totals.placements.fetch_add(1);
        }
        std::this_thread::sleep_for(50ms);
      }));

      // A monitor switch halfway: the capture is replaced as the session does it.
      std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(round_ms / 2));
      common::MONITOR = (common::MONITOR.load() + 1) % 2;
      (*capture)->stop();
      capture = win::Capture::start(1920, 1920, 30, 1'000'000, frame_sink);
      ASSERT_TRUE(capture) << capture.error();
      std::this_thread::sleep_until(round_end);
      // The session ends while everything runs: its parts go in a random order.
      std::vector<int> order{0, 1, 2};
      std::shuffle(order.begin(), order.end(), rng);
      for (int part : order) {
        if (part == 0) (*capture)->stop();
        if (part == 1) {
          input.reset();
          *injector = InjectorTx();
        }
        if (part == 2) viewer.reset();
      }
    }
    capture->reset();
    // As the service does when a session's threads have ended.
    common::return_free_memory();
    if (rounds == 1) after_first = memory();
    if (Clock::now() >= next_line) {
      next_line += std::chrono::minutes(1);
      std::printf("x stress: after %llu rounds, memory (KiB): %s\n", static_cast<unsigned long long>(rounds),
                  text(memory()).c_str());
      std::fflush(stdout);
    }
  }
  common::set_diag_sink({});
  const Memory at_end = memory();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "x stress: %llu rounds in %.1f s; frames encoded %llu, pictures handed to the viewer %llu, input "
      "events from the viewer %llu, monitor queries %llu, clipboard placements %llu\n"
      "x stress: input events from the viewer by kind and time: %s\n"
      "x stress: memory (KiB) at start: %s\nx stress: after the first round: %s\nx stress: at the end: %s, "
      "peak resident %ld\n",
      static_cast<unsigned long long>(rounds), seconds, static_cast<unsigned long long>(totals.frames.load()),
      static_cast<unsigned long long>(totals.pictures.load()),
      static_cast<unsigned long long>(totals.inputs.load()),
      static_cast<unsigned long long>(totals.monitor_queries.load()),
      static_cast<unsigned long long>(totals.placements.load()), sent_back.text().c_str(),
      text(at_start).c_str(), text(after_first).c_str(), text(at_end).c_str(), at_end.hwm);
  EXPECT_GT(rounds, 1u);
  EXPECT_GT(totals.frames.load(), 0u);
  EXPECT_GT(totals.placements.load(), 0u);
  // The only input on the display is the injector's: none of it may come back.
  EXPECT_EQ(totals.inputs.load(), 0u) << sent_back.text();
}

}  // namespace
