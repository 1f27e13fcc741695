#include "entry.h"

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

int run_program(const std::optional<std::vector<std::string>>& arguments,
                std::span<const std::string_view> update_keys) {
  if (!arguments || arguments->empty()) return EXIT_USAGE_CODE;
  const std::string& flag = arguments->front();
  const std::vector<std::string> rest(arguments->begin() + 1, arguments->end());

  if (equals_ignore_ascii_case(flag, HELPER_FLAG)) {
    const Status status = helper::run_helper(rest);
    if (status) return EXIT_SUCCESS_CODE;
    write_failure_log(HELPER_FAILURE_LOG, status.error().message);
    return EXIT_FAILURE_CODE;
  }
  if (equals_ignore_ascii_case(flag, UPDATE_FLAG)) {
    const Status status = updater::run_update(rest, update_keys);
    if (status) return EXIT_SUCCESS_CODE;
    write_failure_log(UPDATE_FAILURE_LOG, status.error().message);
    return EXIT_FAILURE_CODE;
  }
  return EXIT_USAGE_CODE;
}

}  // namespace quarry
