#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "held_events.h"

namespace {

tav_engine::UiEvent ready(std::string id) {
  return {tav_engine::UiEvent::Ready{std::move(id)}};
}

TEST(HeldEvents, EventsBeforeTheStateExistsArriveAfterItInTheirOrder) {
  auto held = std::make_shared<tav::HeldEvents>();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  held->push(ready("1"));
  held->push(ready("2"));
  EXPECT_TRUE(got.empty());
  // Events that come from another thread while the held ones are handed on queue behind them.
  held->open([&](tav_engine::UiEvent e) {
    std::lock_guard lock(m);
    got.push_back(std::get<tav_engine::UiEvent::Ready>(e.v).id);
    cv.notify_all();
  });
  std::thread late([&] {
    for (int i = 3; i <= 50; ++i) held->push(ready(std::to_string(i)));
  });
  late.join();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i + 1));
}

// A handler may wait for the window system's event loop for seconds; the engine's thread that
// reported the event must go on meanwhile (a session thread that waits sends nothing, and its peer
// takes that for a lost connection), and what it reports meanwhile follows in order.
TEST(HeldEvents, AHandlerThatWaitsNeverHoldsTheThreadThatReports) {
  auto held = std::make_shared<tav::HeldEvents>();
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> got;
  held->open([&](tav_engine::UiEvent e) {
    std::unique_lock lock(m);
    got.push_back(std::get<tav_engine::UiEvent::Ready>(e.v).id);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });  // the busy event loop
  });
  auto reporting = std::async(std::launch::async, [&] {
    held->push(ready("1"));
    held->push(ready("2"));
  });
  const bool went_on = reporting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !got.empty(); }));
    released = true;
    cv.notify_all();
  }
  EXPECT_TRUE(went_on) << "the reporting thread waited for the handler";
  reporting.wait();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
