/*
 * Runs wait_for_client_exit against real child processes and judges it by elapsed time and exit
 * code. Lower time bounds show that it waited, upper ones that it came back without using up a
 * long limit or hanging.
 */
#include "updater/wait_for_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/platform.h"
#include "support/test_support.h"

namespace quarry::updater {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

platform::ChildProcess start_child(const std::vector<std::string>& args) {
  Result<platform::ChildProcess> child = platform::spawn_with_pipes(test::built_program("quarry-test-child"), args, "");
  EXPECT_TRUE(child);
  return std::move(*child);
}

TEST(WaitForClientTest, ProcessNotRunningEndsAtOnce) {
  platform::ChildProcess child = start_child({"exit", "0"});
  (void)child.wait();
  const auto start = Clock::now();
  wait_for_client_exit(child.pid(), 30);
  // A limit too large for the clock means no deadline, never a crash.
  wait_for_client_exit(child.pid(), UINT64_MAX);
  EXPECT_LT(seconds_since(start), 5.0);
}

TEST(WaitForClientTest, ClientThatExitsIsNotKilled) {
  platform::ChildProcess child = start_child({"sleep", "1500"});
  const auto start = Clock::now();
  wait_for_client_exit(child.pid(), 30);
  // At least a second shows the call waited for the running child; under 15, half the limit, that
  // it noticed the exit.
  EXPECT_GE(seconds_since(start), 1.0);
  EXPECT_LT(seconds_since(start), 15.0);
  EXPECT_EQ(*child.wait(), 0);  // it ended by itself
}

TEST(WaitForClientTest, ZeroSecondsStillWaitsOneThenKillsTheTree) {
  platform::ChildProcess child = start_child({"sleep", "600000"});
  const auto start = Clock::now();
  wait_for_client_exit(child.pid(), 0);
  EXPECT_GE(seconds_since(start), 0.9);
  // One second of waiting and at most five of grace after the kill make about six, well within 15.
  EXPECT_LT(seconds_since(start), 15.0);
  const int code = *child.wait();
  EXPECT_NE(code, 0);  // killed, not ended by itself
}

}  // namespace
}  // namespace quarry::updater
