// The parts of platform.h that are the same on every family, built on the
// primitives each family file provides.
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/path.h"
#include "platform/made_files.h"
#include "platform/platform.h"
#include "platform/removal.h"

namespace quarry::platform {
namespace {

// The directory holding `path` (opened, links in it followed) and the name
// of `path` in it.
Result<std::pair<Directory, std::string>> open_parent(const std::string& path) {
  const std::string parent = parent_path(path);
  // A bare file name has no parent part, and its directory is then the current one.
  Result<Directory> dir = Directory::open(parent.empty() ? "." : parent);
  if (!dir) return dir.error();
  return std::make_pair(std::move(*dir), file_name(path));
}

}  // namespace

namespace {

struct MadeFiles {
  std::mutex mutex;
  std::set<FileKey> keys;
};

// Built once, on first use, even when several threads arrive together; each access to `keys` is
// made under `mutex`.
MadeFiles& made_files() {
  static MadeFiles files;
  return files;
}

}  // namespace

void remember_made_file(FileKey key) {
  MadeFiles& files = made_files();
  std::lock_guard<std::mutex> lock(files.mutex);
  files.keys.insert(key);
}

bool made_by_this_process(FileKey key) {
  MadeFiles& files = made_files();
  std::lock_guard<std::mutex> lock(files.mutex);
  return files.keys.count(key) != 0;
}

void forget_made_file(FileKey key) {
  MadeFiles& files = made_files();
  std::lock_guard<std::mutex> lock(files.mutex);
  files.keys.erase(key);
}

// The link count is tested first, so a file with two names is refused without taking the lock.
bool may_take(FileKey key, std::uint64_t links) { return links == 1 && made_by_this_process(key); }

Error not_made_here(const std::string& path) {
  return make_error("'" + path + "' is not the file this update staged (replaced, or a hard link)");
}

// Tries up to three times, pausing 20 ms before the second and third, so a lasting failure adds
// about 40 ms. Every kind of failure is retried, and the last one is returned.
Status with_removal_retries(const std::function<Status()>& removal) {
  Status status;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = removal();
    if (status) return status;
  }
  return status;
}

Status replace_file_contents(const std::string& path, std::string_view data) {
  auto parent = open_parent(path);
  if (!parent) return parent.error();
  return parent->first.replace_contents(parent->second, data);
}

Status publish_file_contents(const std::string& path, std::string_view data) {
  auto parent = open_parent(path);
  if (!parent) return parent.error();
  return parent->first.publish_contents(parent->second, data);
}

Status copy_file(const std::string& source, const std::string& destination) {
  auto parent = open_parent(destination);
  if (!parent) return parent.error();
  return parent->first.install_copy(source, parent->second);
}

// Climbs to the nearest existing ancestor, then creates downwards as the calls return: with only
// `a` there, `a/b/c` makes `a/b`, then `a/b/c`. A failure leaves the directories already made.
Status create_directories(const std::string& path) {
  if (path.empty() || is_directory(path)) return {};
  const std::string parent = parent_path(path);
  // A path that is its own parent would otherwise recurse without end.
  if (!parent.empty() && parent != path) {
    if (Status s = create_directories(parent); !s) return s;
  }
  return create_directory(path);
}

Result<std::string> read_file(const std::string& path) {
  Result<File> file = open_for_reading(path);
  if (!file) return file.error();
  return read_to_end(*file);
}

Result<std::string> read_to_end(File& file) {
  std::string out;
  char buffer[8192];
  for (;;) {
    // A read may return less than asked, as pipes do, so only 0 ends the loop.
    Result<std::size_t> n = file.read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

Result<std::string> read_at_most(File& file, std::size_t limit) {
  // The extra byte tells a full file from a larger one: with `limit` 10, a 10-byte file gives 10
  // bytes and a 25-byte file gives 11. The whole buffer is allocated up front, whatever the file's
  // size.
  std::string out(limit + 1, '\0');
  std::size_t size = 0;
  while (size < out.size()) {
    Result<std::size_t> n = file.read(out.data() + size, out.size() - size);
    if (!n) return n.error();
    if (*n == 0) break;
    size += *n;
  }
  out.resize(size);
  return out;
}

// Writes in place, so a failure midway can leave the file empty or partly written.
Status write_file(const std::string& path, std::string_view data) {
  Result<File> file = create_file(path);
  if (!file) return file.error();
  return file->write_all(data);
}

}  // namespace quarry::platform
