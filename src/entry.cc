#include "entry.h"

#include <exception>
#include <new>

#include "common/path.h"
#include "common/text.h"
#include "platform/platform.h"
#include "helper/service.h"
#include "updater/run_update.h"

namespace quarry {

void write_failure_log(std::string_view file_name, std::string_view message) {
  const std::optional<std::string> temp = platform::temp_directory();
  if (!temp) return;
  // A link planted at that name in the shared temporary directory is
  // replaced, never written through; and a kill while it is written leaves
  // no file of another name behind.
  (void)platform::publish_file_contents(join_path(*temp, file_name), message);
}

namespace {

// The one line of a failure log for an exception that escaped a mode.
std::string escaped_exception_message() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "Out of memory.";
  } catch (const std::exception& e) {
    return std::string("Unexpected failure: ") + e.what();
  } catch (...) {
    return "Unexpected failure.";
  }
}

// Runs a mode: its status, or an escaped exception, as the exit code and
// its failure log.
template <typename Mode>
int run_mode(std::string_view failure_log, Mode mode) {
  std::string message;
  try {
    const Status status = mode();
    if (status) return EXIT_SUCCESS_CODE;
    message = status.error().message;
  } catch (...) {
    message = escaped_exception_message();
  }
  write_failure_log(failure_log, message);
  return EXIT_FAILURE_CODE;
}

}  // namespace

int run_program(const std::optional<std::vector<std::string>>& arguments, const updater::UpdateTrust& trust) {
  if (!arguments || arguments->empty()) return EXIT_USAGE_CODE;
  const std::string& flag = arguments->front();
  const std::vector<std::string> rest(arguments->begin() + 1, arguments->end());

  if (equals_ignore_ascii_case(flag, HELPER_FLAG)) {
    return run_mode(HELPER_FAILURE_LOG, [&] { return helper::run_helper(rest); });
  }
  if (equals_ignore_ascii_case(flag, UPDATE_FLAG)) {
    return run_mode(UPDATE_FAILURE_LOG, [&] { return updater::run_update(rest, trust); });
  }
  return EXIT_USAGE_CODE;
}

}  // namespace quarry
