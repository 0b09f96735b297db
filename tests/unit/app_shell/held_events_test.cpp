#include <gtest/gtest.h>

#include <condition_variable>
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

}  // namespace
