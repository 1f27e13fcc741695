// The directories below a held root that one walk keeps coming back to (an
// extraction worker's entries, a rollback's changes), a bounded number of
// them held open: a file's parent is walked to and made once while it is
// held, not once per file, and any number of directories takes no more than
// HELD_DIRECTORIES_MAX descriptors. The least recently used one is closed
// first; a directory no longer held is reached again from its parent,
// itself reached the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/result.h"
#include "platform/platform.h"

namespace quarry::updater {

// Directories one StagedDirectories holds open at most (an extraction has
// up to EXTRACT_WORKERS_MAX of them, so at most 16 x 32 descriptors, well
// below the usual limit of 1,024).
inline constexpr std::size_t HELD_DIRECTORIES_MAX = 32;

class StagedDirectories {
 public:
  explicit StagedDirectories(const platform::Directory& root) : root_(root) {}
  StagedDirectories(StagedDirectories&&) noexcept = default;

  // The directory `relative` below the root (empty: the root), made with
  // its missing parents when missing, and held from then on. The pointer is
  // good until the next call.
  Result<const platform::Directory*> directory(const std::string& relative);

  // The same for an existing directory: nothing is made (a missing one
  // fails with the system's error).
  Result<const platform::Directory*> existing(const std::string& relative);

  const platform::Directory& root() const { return root_; }

  // Directory::create_file of `relative`, in its held parent.
  Result<platform::File> create_file(const std::string& relative, std::uint32_t unix_mode);

  // Lets go of `relative` and of every directory held below it (a
  // directory that was removed: a new one of that name is opened afresh).
  void forget(const std::string& relative);

 private:
  Result<const platform::Directory*> reach(const std::string& relative, bool create);

  const platform::Directory& root_;
  using Held = std::list<std::pair<std::string, platform::Directory>>;  // by path_identity, most recent first
  Held held_;
  std::unordered_map<std::string, Held::iterator> index_;
};

}  // namespace quarry::updater
