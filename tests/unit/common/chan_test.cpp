/*
 * Exercises the channel made by make_chan, whose sender copies share one queue with a single
 * receiver. A send reports whether the receiver is still there. The receiver reports Disconnected
 * only once its queue is empty and every sender copy is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tav_engine/chan.h"

using namespace tav_engine;

TEST(Chan, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_chan<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(tx.connected());
}

TEST(Chan, ReceiverSeesDisconnectAfterDrainingQueue) {
  auto [tx, rx] = make_chan<int>();
  auto tx2 = tx;
  tx.send(1);
  tx2.send(2);
  tx.reset();
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // tx2 still alive
  tx2.send(3);
  tx2.reset();
  EXPECT_EQ(*rx.recv(), 3);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Chan, TimeoutAndWakeUpFromAnotherThread) {
  auto [tx, rx] = make_chan<std::string>();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)).error(), RecvError::Timeout);
  // The only sender is moved into the thread, so once the thread has finished no sender remains
  // and the receiver can see the disconnect.
  std::thread t([tx = std::move(tx)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send("x");
  });
  EXPECT_EQ(*rx.recv_for(std::chrono::seconds(5)), "x");
  t.join();
  // The thread's sender died with it: the consumer loop ends.
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Chan, ManyProducersLoseNothing) {
  auto [tx, rx] = make_chan<int>();
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p)
    threads.emplace_back([tx = tx, p] {
      for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
    });
  // Dropping the original leaves only the four thread copies, so the receive loop ends after the
  // last thread's copy is destroyed.
  tx.reset();
  long sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 4000);
  // Values p*1000+i cover 0 to 3999 exactly once, so their sum is 3999*4000/2 = 7,998,000.
  EXPECT_EQ(sum, 3999L * 4000 / 2);
}

TEST(Chan, BoundedSendKeepsTheQueueBelowItsLimit) {
  auto [tx, rx] = make_chan<int>();
  EXPECT_EQ(tx.send_bounded(1, 2), Sent::Queued);
  EXPECT_EQ(tx.send_bounded(2, 2), Sent::Queued);
  // With limit 2 and two items queued, a third is refused; after one receive there is room again
  // for 4.
  EXPECT_EQ(tx.send_bounded(3, 2), Sent::Full);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(tx.send_bounded(4, 2), Sent::Queued);
  EXPECT_EQ(rx.pending(), 2u);
  rx.close();
  EXPECT_EQ(tx.send_bounded(5, 2), Sent::Gone);
}
