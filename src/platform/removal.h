// What both platform families' removals share. Included by the platform
// files only.
#pragma once

#include <functional>

#include "common/result.h"

namespace quarry::platform {

// Runs `removal` up to three times, 20 ms apart, until it succeeds: a
// failure of a removal (a file held open for a moment, a passing I/O error)
// often clears soon. Returns the last outcome.
Status with_removal_retries(const std::function<Status()>& removal);

}  // namespace quarry::platform
