// The directories one extraction worker has opened below the staging
// directory, kept for the rest of its entries: a file's parent is walked to
// and made once per worker, not once per file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/result.h"
#include "platform/platform.h"

namespace quarry::updater {

class StagedDirectories {
 public:
  explicit StagedDirectories(const platform::Directory& root) : root_(root) {}

  // The directory `relative` below the root (empty: the root), made with
  // its missing parents when missing, and held from then on.
  Result<const platform::Directory*> directory(const std::string& relative);

  // Directory::create_file of `relative`, in its held parent.
  Result<platform::File> create_file(const std::string& relative, std::uint32_t unix_mode);

 private:
  const platform::Directory& root_;
  std::map<std::string, platform::Directory> opened_;  // by path_identity
};

}  // namespace quarry::updater
