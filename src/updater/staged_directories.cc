#include "updater/staged_directories.h"

#include "common/path.h"

namespace quarry::updater {

Result<const platform::Directory*> StagedDirectories::directory(const std::string& relative) {
  if (relative.empty()) return &root_;
  const std::string key = platform::path_identity(relative);
  if (auto found = opened_.find(key); found != opened_.end()) return &found->second;
  const std::string parent = parent_path(relative);
  // One component at a time, each from the one above it, so a parent made
  // for an earlier entry is neither made nor walked to again.
  Result<const platform::Directory*> above = directory(parent == relative ? std::string() : parent);
  if (!above) return above.error();
  Result<platform::Directory> made = (*above)->create_directories(file_name(relative));
  if (!made) return made.error();
  return &opened_.emplace(key, std::move(*made)).first->second;
}

Result<platform::File> StagedDirectories::create_file(const std::string& relative, std::uint32_t unix_mode) {
  const std::string parent = parent_path(relative);
  Result<const platform::Directory*> in = directory(parent == relative ? std::string() : parent);
  if (!in) return in.error();
  return (*in)->create_file(file_name(relative), unix_mode);
}

}  // namespace quarry::updater
