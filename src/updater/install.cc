#include "updater/install.h"

#include <thread>

#include "common/path.h"
#include "platform/platform.h"

namespace quarry::updater {
namespace {

Status copy_with_retries(const std::string& source, const std::string& destination,
                         const CopyPolicy& policy) {
  const auto deadline = std::chrono::steady_clock::now() + policy.retry_window;
  for (;;) {
    Status status = policy.copy_file(source, destination);
    if (status) return status;
    if (platform::is_retryable_copy_error(status.error()) &&
        std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(policy.retry_delay);
      continue;
    }
    return make_error("Failed to copy '" + source + "' to '" + destination +
                      "': " + status.error().message);
  }
}

}  // namespace

CopyPolicy default_copy_policy() { return CopyPolicy{&platform::copy_file}; }

Status copy_dir_recursive(const std::string& source, const std::string& destination,
                          const CopyPolicy& policy) {
  if (Status s = platform::create_directories(destination); !s) return s;
  Result<std::vector<platform::DirectoryEntry>> children = platform::list_directory(source);
  if (!children) return children.error();
  for (const platform::DirectoryEntry& child : *children) {
    const std::string from = join_path(source, child.name);
    const std::string to = join_path(destination, child.name);
    switch (child.kind) {
      case platform::FileKind::directory:
        if (Status s = copy_dir_recursive(from, to, policy); !s) return s;
        break;
      case platform::FileKind::regular:
        if (Status s = platform::create_directories(parent_path(to)); !s) return s;
        if (Status s = copy_with_retries(from, to, policy); !s) return s;
        break;
      default:
        break;  // links (and anything else) are not installed
    }
  }
  return {};
}

void restart_client(const std::string& installation_directory, const std::string& restart_name) {
  const std::string program = join_path(installation_directory, restart_name);
  if (!platform::is_regular_file(program)) return;
  (void)platform::spawn_detached(program, {}, installation_directory);
}

}  // namespace quarry::updater
