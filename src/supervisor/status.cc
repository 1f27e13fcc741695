#include "supervisor/probe.h"
#include "supervisor/supervisor.h"

namespace quarry::supervisor {
namespace {

// The supervised process has ended with `code`: record it and empty the slot.
// Its last lines may still be in the pipes; they are waited for (a bounded
// time, `lock` released meanwhile) before the tail is taken.
void note_exit(SupervisorState& state, std::int32_t code, std::unique_lock<std::mutex>& lock) {
  state.pid = state.child->pid();
  state.exit_code = code;
  if (!state.last_error) {
    const std::uint64_t generation = state.generation;
    state.pipes_ended.wait_for(lock, CAPTURE_DRAIN_LIMIT,
                               [&] { return state.open_pipes == 0 || state.generation != generation; });
    // Set by another thread while the lock was released: that one stands.
    if (!state.last_error) {
      state.last_error = state.startup_logs.tail(STATUS_TAIL_LINES).value_or(exit_message(code));
    }
  }
  state.child.reset();
}

// Checks the slot's process without waiting; notes its exit. Fails with the
// system's text when the check itself fails.
Result<bool> check_running(SupervisorState& state, std::unique_lock<std::mutex>& lock) {
  Result<std::optional<int>> check = state.child->try_wait();
  if (!check) return check.error();
  if (*check) {
    note_exit(state, static_cast<std::int32_t>(**check), lock);
    return false;
  }
  return true;
}

records::HelperStatus ended_snapshot(const SupervisorState& state) {
  records::HelperStatus s;
  s.has_process = state.pid.has_value() || state.last_error.has_value();
  s.pid = state.pid;
  s.exit_code = state.exit_code;
  s.error = state.last_error;
  return s;
}

}  // namespace

Result<records::HelperStatus> query_status(SupervisorState& state, std::optional<std::uint64_t> after) {
  records::HelperStatus status;
  bool running = false;
  std::optional<std::string> address, secret;
  {
    std::unique_lock<std::mutex> lock(state.lock);
    if (state.child) {
      Result<bool> alive = check_running(state, lock);
      if (!alive) return alive.error();
      running = *alive;
    }
    if (running) {
      status.has_process = true;
      status.is_running = true;
      status.pid = state.child->pid();
      status.error = state.last_error;
      address = state.api_address;
      secret = state.api_secret;
    } else {
      status = ended_snapshot(state);
    }
  }

  if (running) {
    // No lock while the probe runs: it may take a second.
    const bool ready = address && probe_api_ready(*address, secret);
    bool use_probe = true;
    {
      std::unique_lock<std::mutex> lock(state.lock);
      if (state.child) {
        Result<bool> alive = check_running(state, lock);
        if (!alive) return alive.error();
        if (!*alive) {
          status = ended_snapshot(state);
          use_probe = false;
        }
      }
      if (use_probe && ready) state.capturing = false;  // the startup phase is over
    }
    status.api_ready = use_probe && ready;
  }

  if (after) {
    std::lock_guard<std::mutex> lock(state.lock);
    StartupLogsAfter logs = state.startup_logs.after(*after);
    status.startup_log_gap = logs.gap;
    if (!logs.entries.empty()) status.startup_logs = std::move(logs.entries);
  }
  return status;
}

}  // namespace quarry::supervisor
