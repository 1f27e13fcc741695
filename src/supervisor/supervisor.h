// The sing-box supervisor: starting, status, stopping. Called by the control
// API on the service loop's thread (stop also by the watchdog). Every
// failure is carried inside the returned result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/platform.h"
#include "records/helper_records.h"
#include "supervisor/supervisor_state.h"

namespace quarry::supervisor {

using records::WindowsHelperStartRequest;

inline constexpr std::chrono::milliseconds STARTUP_SETTLE_TIME{300};
inline constexpr std::chrono::milliseconds STARTUP_POLL_INTERVAL{20};
inline constexpr std::size_t START_TAIL_LINES = 10;
// How long a start that saw sing-box end waits for the capture of its last
// lines (both pipes at their end) before it quotes them.
inline constexpr std::chrono::milliseconds CAPTURE_DRAIN_LIMIT{250};
inline constexpr std::size_t STATUS_TAIL_LINES = 12;
inline constexpr std::chrono::milliseconds STOP_WAIT_FORCED{1500};
inline constexpr std::chrono::milliseconds STOP_WAIT_NORMAL{3000};
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{50};
inline constexpr std::size_t CAPTURE_READ_BUFFER = 8192;

// Checks the paths, stops the previous process, opens the log file,
// launches `singBoxPath run -c <configPath>` with its output captured,
// watches it for 300 ms and writes the result file.
records::CommandResult start_sing_box(const std::shared_ptr<SupervisorState>& state,
                                      const WindowsHelperStartRequest& request);

// Kills the supervised process tree (or, when nothing is supervised, the tree
// of `pid`), then waits 1500 ms (`force`) or 3000 ms for its end.
records::CommandResult stop_sing_box(SupervisorState& state, bool force, std::optional<std::uint32_t> pid);

// Notices an exit, probes the API while the process runs, and returns the
// startup lines after `after`. Fails only when the exit check fails.
Result<records::HelperStatus> query_status(SupervisorState& state, std::optional<std::uint64_t> after);

// Body of a capture thread: reads `pipe` line by line until it ends, writes
// each cleaned line to `log_file` and, while the launch `generation` still
// starts up, stores it in the startup log buffer.
void capture_output(std::shared_ptr<SupervisorState> state, platform::File pipe, std::shared_ptr<LogFile> log_file,
                    std::uint64_t generation);

// Writes the result through "<path>.<helper pid>.tmp" and an atomic replace.
// Blank path: nothing. Failures are silent.
void write_result_file(const std::string& path, const records::CommandResult& result);

}  // namespace quarry::supervisor
