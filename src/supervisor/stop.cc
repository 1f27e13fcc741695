/*
 * Ends the supervised sing-box and records its pid and exit code for later status queries. The
 * child leaves the shared slot under the lock, but killing and polling run without it, so other
 * threads can use the state meanwhile. With an empty slot the caller's pid, if given, is killed
 * instead, and its end is not awaited.
 */
#include <thread>

#include "supervisor/supervisor.h"

namespace quarry::supervisor {

records::CommandResult stop_sing_box(SupervisorState& state, bool force, std::optional<std::uint32_t> pid) {
  // Taken out in one locked step: of two concurrent stops only one gets it.
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard<std::mutex> lock(state.lock);
    // From here on, late output no longer counts as startup lines, and the state gives up its
    // share of the log file.
    state.capturing = false;
    state.log_file.reset();
    child.swap(state.child);
  }
  if (!child) {
    if (pid) {
      platform::kill_process_tree(*pid);
      std::lock_guard<std::mutex> lock(state.lock);
      state.pid = *pid;
      // No exit code is known for this process; an old one must not stand beside the new pid.
      state.exit_code.reset();
    }
    return records::CommandResult::ok();
  }

  const std::uint32_t process_id = child->pid();
  platform::kill_process_tree(process_id);
  const auto deadline = std::chrono::steady_clock::now() + (force ? STOP_WAIT_FORCED : STOP_WAIT_NORMAL);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return records::CommandResult::failed("sing-box process " + std::to_string(process_id) +
                                            " did not exit after kill");
    }
    Result<std::optional<int>> check = child->try_wait();
    if (!check) return records::CommandResult::failed(check.error().message);
    if (*check) {
      std::lock_guard<std::mutex> lock(state.lock);
      state.pid = process_id;
      state.exit_code = static_cast<std::int32_t>(**check);
      return records::CommandResult::ok();
    }
    std::this_thread::sleep_for(STOP_POLL_INTERVAL);
  }
}

}  // namespace quarry::supervisor
