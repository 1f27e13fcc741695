// The helper job: launch settings, the control endpoint, the request loop,
// the parent watchdog and the shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "helper/helper_state.h"

namespace quarry::helper {

// How long the request loop sleeps with nothing to do. A request is taken
// the moment it arrives and a stop from the watchdog wakes the loop at once,
// so the wait only decides how often an idle helper wakes up.
inline constexpr std::chrono::milliseconds REQUEST_WAIT{1000};
inline constexpr std::chrono::milliseconds BACKOFF_START{50};
inline constexpr std::chrono::milliseconds BACKOFF_MAX{1000};
inline constexpr std::chrono::milliseconds WATCHDOG_INTERVAL{500};

// Runs the helper with the arguments after --quarry-elevated-helper. Without
// usable settings: success at once. Fails when the launch request file is
// not a valid record or the endpoint cannot be opened.
Status run_helper(const std::vector<std::string>& arguments);

// The watchdog thread's body: every 500 ms, a stop-signal file stops
// sing-box; a client that is gone stops sing-box and ends the service, and
// `wake_loop` (when given) tells the request loop.
void run_watchdog(std::shared_ptr<HelperState> state, std::function<void()> wake_loop = {});

// The next pause after an endpoint error.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);

}  // namespace quarry::helper
