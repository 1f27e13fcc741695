#include "updater/install.h"

#include <thread>

#include "common/path.h"
#include "platform/platform.h"

namespace quarry::updater {
namespace {

Status copy_with_retries(const std::string& source, const platform::Directory& into, const std::string& name,
                         const CopyPolicy& policy) {
  const auto deadline = std::chrono::steady_clock::now() + policy.retry_window;
  for (;;) {
    Status status = policy.copy_file(source, into, name);
    if (status) return status;
    if (platform::is_retryable_copy_error(status.error()) &&
        std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(policy.retry_delay);
      continue;
    }
    return make_error("Failed to copy '" + source + "' to '" + join_path(into.path(), name) +
                      "': " + status.error().message);
  }
}

// Copies the children of `source` into the held directory `into`.
Status copy_children(const std::string& source, const platform::Directory& into, const CopyPolicy& policy) {
  Result<std::vector<platform::DirectoryEntry>> children = platform::list_directory(source);
  if (!children) return children.error();
  for (const platform::DirectoryEntry& child : *children) {
    const std::string from = join_path(source, child.name);
    switch (child.kind) {
      case platform::FileKind::directory: {
        Result<platform::Directory> sub = into.create_directories(child.name);
        if (!sub) return sub.error();
        if (Status s = copy_children(from, *sub, policy); !s) return s;
        break;
      }
      case platform::FileKind::regular:
        if (Status s = copy_with_retries(from, into, child.name, policy); !s) return s;
        break;
      default:
        break;  // links (and anything else) are not installed
    }
  }
  return {};
}

}  // namespace

CopyPolicy default_copy_policy() {
  return CopyPolicy{[](const std::string& source, const platform::Directory& into, const std::string& name) {
    return into.install_copy(source, name);
  }};
}

Status copy_dir_recursive(const std::string& source, const std::string& destination,
                          const CopyPolicy& policy) {
  if (Status s = platform::create_directories(destination); !s) return s;
  // The installation itself as the client named it; everything below it is
  // reached from the held directory, never through a link.
  Result<platform::Directory> into = platform::Directory::open(destination);
  if (!into) return into.error();
  return copy_children(source, *into, policy);
}

void restart_client(const std::string& installation_directory, const std::string& restart_name) {
  const std::string program = join_path(installation_directory, restart_name);
  if (!platform::is_regular_file(program)) return;
  // At the user's own level: an updater elevated for the installation must
  // not hand its token on to the client it restarts.
  (void)platform::spawn_detached_at_user_level(program, installation_directory);
}

}  // namespace quarry::updater
