// The process entry: chooses the job from the first argument and turns its
// outcome into the exit code and, on failure, the job's failure log.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarry {

inline constexpr std::string_view HELPER_FLAG = "--quarry-elevated-helper";
inline constexpr std::string_view UPDATE_FLAG = "--quarry-update";
inline constexpr std::string_view UPDATE_FAILURE_LOG = "quarry-helper-update-error.log";
inline constexpr std::string_view HELPER_FAILURE_LOG = "quarry-helper-error.log";

inline constexpr int EXIT_SUCCESS_CODE = 0;
inline constexpr int EXIT_FAILURE_CODE = 1;
inline constexpr int EXIT_USAGE_CODE = 2;

// `arguments` are the command-line arguments after the program name, or
// nothing when the command line could not be read as text. Returns the exit
// code. `update_keys`: the update signing keys built in (minisign's base64
// public keys; none: updates are not checked).
int run_program(const std::optional<std::vector<std::string>>& arguments,
                std::span<const std::string_view> update_keys = {});

// Replaces `<temporary directory>/<file_name>` with `message` (no line break
// added). Failures are ignored.
void write_failure_log(std::string_view file_name, std::string_view message);

}  // namespace quarry
