/*
 * Runs the helper from its arguments to shutdown. The calling thread takes requests from the
 * endpoint one at a time, while a second thread, started only for a nonzero parent id, watches the
 * client process and the stop-signal file. Both share one HelperState, whose stop_requested flag
 * ends them. Each may be asleep when the flag is set, so setting it must be paired with a wake-up:
 * interrupt() for the loop, wake() for the watchdog.
 */
#include "helper/service.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/path.h"
#include "control/handle_request.h"
#include "helper/endpoint.h"
#include "helper/launch_settings.h"
#include "platform/platform.h"
#include "supervisor/supervisor.h"

namespace quarry::helper {
namespace {

Status serve(const LaunchSettings& settings) {
  auto state = std::make_shared<HelperState>();
  state->token = settings.token;
  state->parent_pid = settings.parent_pid;
  state->port = settings.port;
  state->stop_signal_path = join_path(platform::executable_directory(), STOP_SIGNAL_FILE);
  // A stop signal left by an earlier run never reaches this one.
  (void)platform::remove_file(state->stop_signal_path);

  Result<std::unique_ptr<Endpoint>> endpoint = Endpoint::open(state->port);
  if (!endpoint) return endpoint.error();

  std::thread watchdog;
  std::optional<platform::ChangeWatch> watch;
  if (state->parent_pid != 0) {
    // Watches the directory, since the signal file normally doesn't exist yet.
    watch.emplace(state->parent_pid, parent_path(state->stop_signal_path));
    try {
      // The thread borrows the watch and the endpoint, so it must be joined before serve releases
      // them.
      watchdog =
          std::thread(run_watchdog, state, std::ref(*watch), [endpoint = endpoint->get()] { endpoint->interrupt(); });
    } catch (const std::system_error& e) {
      return make_error(std::string("cannot start the watchdog: ") + e.what());
    }
  }

  const control::ControlContext context{state->token, state->supervisor, state->stop_requested};
  std::chrono::milliseconds backoff = BACKOFF_START;
  while (!state->stop_requested.load()) {
    // Sleeps until a request comes or the watchdog ends the service.
    std::optional<Endpoint::Event> event = (*endpoint)->next(std::nullopt);
    // Repeated accept failures pause 50, 100, 200, 400, 800 and then 1000 ms; any other outcome
    // resets the pause.
    if (event && event->accept_error) {
      std::this_thread::sleep_for(backoff);
      backoff = next_backoff(backoff);
      continue;
    }
    if (event) (void)control::handle_request(context, std::move(event->request));
    backoff = BACKOFF_START;
  }

  (void)supervisor::stop_sing_box(*state->supervisor, /*force=*/true, std::nullopt);
  if (watchdog.joinable()) {
    // Ends a wait in progress so the thread sees the flag; otherwise the join could be held up.
    watch->wake();
    watchdog.join();
  }
  (*endpoint)->close();
  return {};
}

}  // namespace

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) { return std::min(current * 2, BACKOFF_MAX); }

void run_watchdog(std::shared_ptr<HelperState> state, platform::ChangeWatch& watch, std::function<void()> wake_loop) {
  for (;;) {
    if (state->stop_requested.load()) return;
    bool signal_stays = false;
    if (platform::file_kind(state->stop_signal_path) != platform::FileKind::missing) {
      (void)platform::remove_file(state->stop_signal_path);
      (void)supervisor::stop_sing_box(*state->supervisor, /*force=*/true, std::nullopt);
      // One that could not be removed (a directory, a file still held open
      // by its writer) stops sing-box in every pass while it exists: no
      // event would come for it again.
      signal_stays = platform::file_kind(state->stop_signal_path) != platform::FileKind::missing;
    }
    if (state->parent_pid == 0 || !platform::is_client_process_alive(state->parent_pid)) {
      (void)supervisor::stop_sing_box(*state->supervisor, /*force=*/true, std::nullopt);
      // Set before the wake-up: a loop woken first could find the flag clear and go back to a wait
      // without a time limit.
      state->stop_requested.exchange(true);
      if (wake_loop) wake_loop();
      return;
    }
    watch.wait(WATCHDOG_INTERVAL, /*poll=*/signal_stays);
  }
}

Status run_helper(const std::vector<std::string>& arguments) {
  // The clock is read once, so expiry is judged at startup only.
  Result<std::optional<LaunchSettings>> settings = read_launch_settings(arguments, utc_now_seconds());
  if (!settings) return settings.error();
  if (!*settings) return {};
  return serve(**settings);
}

}  // namespace quarry::helper
