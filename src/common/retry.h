// Trying a step again while it fails for now: one loop for every place that
// waits out a file held open, a lock or a refusal that clears soon.
#pragma once

#include <chrono>
#include <thread>

#include "common/result.h"

namespace quarry {

// Calls `step` until it succeeds, fails for good (`for_now` says no), or
// `deadline` has passed, with `delay` between two attempts. Returns the
// last outcome.
template <typename Step, typename ForNow>
Status retry_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds delay, ForNow for_now,
                   Step step) {
  for (;;) {
    Status status = step();
    if (status || !for_now(status.error()) || std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(delay);
  }
}

// The same, for `window` from now.
template <typename Step, typename ForNow>
Status retry_for(std::chrono::milliseconds window, std::chrono::milliseconds delay, ForNow for_now, Step step) {
  return retry_until(std::chrono::steady_clock::now() + window, delay, for_now, step);
}

}  // namespace quarry
