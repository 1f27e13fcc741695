// Waiting for the desktop client to exit before its files are replaced.
#pragma once

#include <chrono>
#include <cstdint>

namespace quarry::updater {

inline constexpr std::chrono::milliseconds CLIENT_POLL_INTERVAL{200};
inline constexpr std::chrono::milliseconds KILL_GRACE_PERIOD{5000};
inline constexpr std::chrono::milliseconds KILL_POLL_INTERVAL{100};

// Polls until `pid` is gone; after `wait_seconds` (at least 1) kills its
// process tree and polls for the grace period. Never fails: the update goes
// on whatever happened.
void wait_for_client_exit(std::uint32_t pid, std::uint64_t wait_seconds);

}  // namespace quarry::updater
