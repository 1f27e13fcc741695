/*
 * Turns relative paths into open directory handles below a root, keeping recently used ones for
 * reuse. Lookups recurse upwards until they meet a held directory or the root, then open one level
 * at a time on the way back. A recency list owns the handles and an index points into it, so both
 * must change together.
 */
#include "updater/staged_directories.h"

#include <algorithm>

#include "common/path.h"

namespace quarry::updater {

std::size_t held_directories_max(std::uint64_t descriptor_limit, unsigned walks) {
  // At least one walk is counted, so the division is never by zero; 64 descriptors and 16 walks
  // give 1, which the clamp raises to 8.
  const std::uint64_t share = descriptor_limit / 4 / std::max(1u, walks);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, HELD_DIRECTORIES_MIN, HELD_DIRECTORIES_MAX));
}

Result<const platform::Directory*> StagedDirectories::directory(const std::string& relative) {
  return reach(relative, /*create=*/true);
}

Result<const platform::Directory*> StagedDirectories::existing(const std::string& relative) {
  return reach(relative, /*create=*/false);
}

Result<const platform::Directory*> StagedDirectories::reach(const std::string& relative, bool create) {
  if (relative.empty()) return &root_;
  const std::string key = platform::path_identity(relative);
  if (auto found = index_.find(key); found != index_.end()) {
    // Splicing relinks the node without moving it, so the iterator stored in the index stays
    // valid.
    held_.splice(held_.begin(), held_, found->second);
    return &found->second->second;
  }
  // From the one above, itself held from then on: entries come in tree
  // order, so the parent is nearly always held already, and a sibling made
  // later walks one step. The depth of entries is bounded
  // (ENTRY_DEPTH_LIMIT), and so is this recursion.
  const std::string parent = parent_path(relative);
  Result<const platform::Directory*> above = reach(parent == relative ? std::string() : parent, create);
  if (!above) return above.error();
  const std::string name = file_name(relative);
  Result<platform::Directory> opened = create ? (*above)->create_directories(name) : (*above)->open_directory(name);
  if (!opened) return opened.error();
  held_.emplace_front(key, std::move(*opened));
  index_[key] = held_.begin();
  // Trimming comes after the insertion at the front, and a capacity of 0 counts as 1, so the
  // directory about to be returned is never the one closed.
  if (held_.size() > std::max<std::size_t>(capacity_, 1)) {
    index_.erase(held_.back().first);
    held_.pop_back();
  }
  return &held_.front().second;
}

Result<platform::File> StagedDirectories::create_file(const std::string& relative, std::uint32_t unix_mode) {
  const std::string parent = parent_path(relative);
  Result<const platform::Directory*> in = directory(parent == relative ? std::string() : parent);
  if (!in) return in.error();
  return (*in)->create_file(file_name(relative), unix_mode);
}

void StagedDirectories::forget(const std::string& relative) {
  const std::string key = platform::path_identity(relative);
  for (auto it = held_.begin(); it != held_.end();) {
    const std::string& held = it->first;
    // The separator check keeps mere name prefixes apart: for key "app", "app/lib" matches but
    // "apple" does not.
    const bool below =
        held.size() > key.size() && held.compare(0, key.size(), key) == 0 && is_path_separator(held[key.size()]);
    if (held == key || below) {
      // The index goes first, because the key is a reference into the list node erased next.
      index_.erase(held);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quarry::updater
