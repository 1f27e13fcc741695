// The regular files this process created through Directory::create_file(),
// by volume and file ID (device and inode on POSIX): the only files
// Directory::take_file() takes into place. A file swapped in at a staged
// name, or a name linked to another file, is neither.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace quarry::platform {

// A file ID is given again once its file is gone; with the creation time
// (0 where the file system keeps none) a later file is not taken for one
// made here.
struct FileKey {
  std::uint64_t volume = 0;
  std::uint64_t id = 0;
  std::uint64_t born = 0;
  auto operator<=>(const FileKey&) const = default;
};

void remember_made_file(FileKey key);
bool made_by_this_process(FileKey key);
// Taken into place: never taken again.
void forget_made_file(FileKey key);

// Whether a file opened as `key` with `links` names may be taken into
// place: only one this process made, with no other name (a hard link
// shares the file and its access list with a name elsewhere).
bool may_take(FileKey key, std::uint64_t links);

// take_file()'s failure for a file it may not take, naming it.
Error not_made_here(const std::string& path);

}  // namespace quarry::platform
