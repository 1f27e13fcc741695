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

// Directories one StagedDirectories holds open at most when `walks` of them
// run side by side in a process allowed `descriptor_limit` descriptors: a
// quarter of the limit shared among them (under the usual limit of 1,024,
// 128 for each of two extraction workers), at least HELD_DIRECTORIES_MIN
// and at most HELD_DIRECTORIES_MAX. An application's files often come
// round-robin from a few hundred directories; fewer held than that and
// every file's parent is walked to again.
inline constexpr std::size_t HELD_DIRECTORIES_MIN = 8;
inline constexpr std::size_t HELD_DIRECTORIES_MAX = 1024;
std::size_t held_directories_max(std::uint64_t descriptor_limit, unsigned walks);

class StagedDirectories {
 public:
  // Holds at most `capacity` directories open.
  StagedDirectories(const platform::Directory& root, std::size_t capacity) : root_(root), capacity_(capacity) {}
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
  std::size_t capacity_;
  using Held = std::list<std::pair<std::string, platform::Directory>>;  // by path_identity, most recent first
  Held held_;
  std::unordered_map<std::string, Held::iterator> index_;
};

}  // namespace quarry::updater
