#include "updater/wait_for_client.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/platform.h"

namespace quarry::updater {
namespace {

using Clock = std::chrono::steady_clock;

// Polls until the process is gone (true) or the deadline passes (false; no
// deadline: wait for ever). The clock is read before each test, so a test
// that starts just before the deadline still counts.
bool poll_until_gone(std::uint32_t pid, std::optional<Clock::time_point> deadline, std::chrono::milliseconds interval) {
  for (;;) {
    if (deadline && Clock::now() >= *deadline) return false;
    if (!platform::is_process_running(pid)) return true;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace

void wait_for_client_exit(std::uint32_t pid, std::uint64_t wait_seconds) {
  const std::uint64_t seconds = std::max<std::uint64_t>(wait_seconds, 1);
  // A limit the clock cannot represent means no deadline at all.
  const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
  std::optional<Clock::time_point> deadline;
  if (seconds < static_cast<std::uint64_t>(headroom.count())) {
    deadline = Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(seconds));
  }
  if (poll_until_gone(pid, deadline, CLIENT_POLL_INTERVAL)) return;
  platform::kill_process_tree(pid);
  (void)poll_until_gone(pid, Clock::now() + KILL_GRACE_PERIOD, KILL_POLL_INTERVAL);
}

}  // namespace quarry::updater
