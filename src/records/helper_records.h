// The JSON answer records of the control API, and their compact writers:
// fixed key order, unset fields left out, never null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarry::records {

// The body of the start command.
struct WindowsHelperStartRequest {
  std::string sing_box_path;
  std::string config_path;
  std::string working_directory;
  std::string log_path;
  std::string result_file_path;
  std::string api_address;
  std::optional<std::string> api_secret;
};

// One captured output line of a starting sing-box, numbered from 1.
struct StartupLogEntry {
  std::uint64_t sequence = 0;
  std::string message;
  bool operator==(const StartupLogEntry&) const = default;
};

// The answer of start, stop and shutdown, and the content of the result file.
struct CommandResult {
  bool success = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;

  static CommandResult ok() { return {true, std::nullopt, std::nullopt}; }
  static CommandResult started(std::uint32_t pid) { return {true, pid, std::nullopt}; }
  static CommandResult failed(std::string error) { return {false, std::nullopt, std::move(error)}; }
  bool operator==(const CommandResult&) const = default;
};

// The answer of status.
struct HelperStatus {
  bool has_process = false;
  bool is_running = false;
  bool api_ready = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  bool startup_log_gap = false;
  std::optional<std::vector<StartupLogEntry>> startup_logs;
  bool operator==(const HelperStatus&) const = default;
};

// {"success":true,"pid":812} and the like.
std::string write_command_result(const CommandResult& result);
// {"hasProcess":..,"isRunning":..,"apiReady":..,"pid":..,"exitCode":..,
//  "error":..,"startupLogGap":..,"startupLogs":[{"sequence":..,"message":..}]}
std::string write_helper_status(const HelperStatus& status);

}  // namespace quarry::records
