/*
 * Checks the test helper Process: wait returns a child's exit code within its timeout, and stop
 * ends a running child.
 */
#include <gtest/gtest.h>

#include "support/process.h"

using namespace tav_test;

TEST(Support, ProcessExitStatusAndStop) {
  auto p = Process::start({"sh", "-c", "exit 3"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait(std::chrono::seconds(5)), 3);
  auto q = Process::start({"sleep", "30"});
  ASSERT_TRUE(q && q->running());
  q->stop();
  EXPECT_FALSE(q->running());
}
