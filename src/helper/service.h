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
#include "platform/platform.h"

namespace quarry::helper {

inline constexpr std::chrono::milliseconds BACKOFF_START{50};
inline constexpr std::chrono::milliseconds BACKOFF_MAX{1000};
// How often the watchdog looks where an event source is missing.
inline constexpr std::chrono::milliseconds WATCHDOG_INTERVAL{500};

// Runs the helper with the arguments after --quarry-elevated-helper. Without
// usable settings: success at once. Fails when the launch request file is
// not a valid record or the endpoint cannot be opened.
Status run_helper(const std::vector<std::string>& arguments);

// The watchdog thread's body: a stop-signal file stops sing-box; a client
// that is gone stops sing-box and ends the service, and `wake_loop` (when
// given) tells the request loop. It looks at the start and whenever `watch`
// (on the client's process and the stop-signal file's directory) reports a
// change, or every 500 ms where the watch lacks a source or a stop-signal
// object stays (a directory, a file that could not be removed); it ends once
// `stop_requested` is set and `watch` is woken.
void run_watchdog(std::shared_ptr<HelperState> state, platform::ChangeWatch& watch,
                  std::function<void()> wake_loop = {});

// The next pause after an endpoint error.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);

}  // namespace quarry::helper
