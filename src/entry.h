// The process entry: chooses the job from the first argument and turns its
// outcome into the exit code and, on failure, the job's failure log.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/run_update.h"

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
// code. `trust`: the update signing keys built in and the earliest signing
// time (none: updates are not checked). An exception that escapes a mode,
// std::bad_alloc included, ends it as a failure (exit code 1, one line in
// its failure log), never as an abort.
int run_program(const std::optional<std::vector<std::string>>& arguments, const updater::UpdateTrust& trust = {});

// Replaces `<temporary directory>/<file_name>` with `message` (no line break
// added). Failures are ignored.
void write_failure_log(std::string_view file_name, std::string_view message);

}  // namespace quarry
