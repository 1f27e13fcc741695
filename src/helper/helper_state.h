// The helper service's state: fixed settings, the supervisor, the stop flag.
// Shared by the request loop and the watchdog; the first four fields never
// change after start, the supervisor has its own lock, the flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "supervisor/supervisor_state.h"

namespace quarry::helper {

inline constexpr std::string_view STOP_SIGNAL_FILE = ".quarry-stop-signal";

struct HelperState {
  std::string token;  // compared byte for byte, untrimmed
  std::uint32_t parent_pid = 0;
  std::uint16_t port = 0;
  std::string stop_signal_path;
  std::shared_ptr<supervisor::SupervisorState> supervisor = std::make_shared<supervisor::SupervisorState>();
  std::atomic<bool> stop_requested{false};
};

}  // namespace quarry::helper
