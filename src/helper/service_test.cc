#include "helper/service.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "supervisor/supervisor.h"
#include "support/test_support.h"

namespace quarry::helper {
namespace {

TEST(ServiceTest, BackoffDoublesUpToOneSecond) {
  std::vector<long> pauses;
  std::chrono::milliseconds backoff = BACKOFF_START;
  for (int i = 0; i < 8; ++i) {
    pauses.push_back(static_cast<long>(backoff.count()));
    backoff = next_backoff(backoff);
  }
  EXPECT_EQ(pauses, (std::vector<long>{50, 100, 200, 400, 800, 1000, 1000, 1000}));
}

TEST(WatchdogTest, ClientGoneStopsTheService) {
  auto state = std::make_shared<HelperState>();
  state->parent_pid = 0;  // no client: counts as gone at the first pass
  test::TempDir dir;
  state->stop_signal_path = dir / ".quarry-stop-signal";
  platform::ChangeWatch watch(state->parent_pid, dir.path());
  int woken = 0;
  run_watchdog(state, watch, [&] { ++woken; });
  EXPECT_TRUE(state->stop_requested);
  EXPECT_EQ(woken, 1);  // the request loop hears of it at once
}

TEST(WatchdogTest, StopSignalIsConsumedWhileTheClientRuns) {
  auto state = std::make_shared<HelperState>();
  state->parent_pid = platform::current_process_id();
  test::TempDir dir;
  state->stop_signal_path = dir / ".quarry-stop-signal";
  platform::ChangeWatch watch(state->parent_pid, dir.path());
  // One left before the watchdog starts, and one made while it sleeps.
  test::write_test_file(state->stop_signal_path, "");
  std::thread watchdog([state, &watch] { run_watchdog(state, watch); });
  for (int i = 0; i < 500 && test::exists(state->stop_signal_path); ++i) test::sleep_ms(10);
  EXPECT_FALSE(test::exists(state->stop_signal_path));
  test::sleep_ms(200);
  test::write_test_file(state->stop_signal_path, "");
  for (int i = 0; i < 500 && test::exists(state->stop_signal_path); ++i) test::sleep_ms(10);
  EXPECT_FALSE(test::exists(state->stop_signal_path));
  EXPECT_FALSE(state->stop_requested);
  state->stop_requested.exchange(true);  // as a shutdown would, which then wakes it
  watch.wake();
  watchdog.join();
}

// A stop-signal directory cannot be removed and never changes: sing-box is
// stopped in every pass while it exists, also one started after it appeared.
TEST(WatchdogTest, StopSignalDirectoryStopsSingBoxInEveryPass) {
  auto state = std::make_shared<HelperState>();
  state->parent_pid = platform::current_process_id();
  test::TempDir dir, work;
  state->stop_signal_path = dir / ".quarry-stop-signal";
  ASSERT_TRUE(platform::create_directories(state->stop_signal_path));
  platform::ChangeWatch watch(state->parent_pid, dir.path());
  std::thread watchdog([state, &watch] { run_watchdog(state, watch); });
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    test::write_test_file(work / "config", "wait\n");
    supervisor::WindowsHelperStartRequest request{
        test::built_program("quarry-sing-box-standin"), work / "config", work.path(), "", "", "", std::nullopt};
    (void)supervisor::start_sing_box(state->supervisor, request);
    bool stopped = false;
    for (int i = 0; i < 1000 && !stopped; ++i) {
      Result<records::HelperStatus> status = supervisor::query_status(*state->supervisor, std::nullopt);
      stopped = status && !status->is_running;
      if (!stopped) test::sleep_ms(10);
    }
    EXPECT_TRUE(stopped);
  }
  state->stop_requested.exchange(true);
  watch.wake();
  watchdog.join();
  (void)supervisor::stop_sing_box(*state->supervisor, true, std::nullopt);
}

}  // namespace
}  // namespace quarry::helper
