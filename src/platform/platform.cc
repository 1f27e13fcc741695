// The parts of platform.h that are the same on every family, built on the
// primitives each family file provides.
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/path.h"
#include "platform/platform.h"

namespace quarry::platform {

Status create_directories(const std::string& path) {
  if (path.empty() || is_directory(path)) return {};
  const std::string parent = parent_path(path);
  if (!parent.empty() && parent != path) {
    if (Status s = create_directories(parent); !s) return s;
  }
  return create_directory(path);
}

void remove_tree(const std::string& path) {
  // UTF-8 on every family (on Windows the library converts to UTF-16).
  const std::filesystem::path native(std::u8string(path.begin(), path.end()));
  // A failure (a file held open for a moment, a passing I/O error) often
  // clears soon: the tree gets a few more tries before it is given up on.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(native, error);
    if (!error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::string> read_file(const std::string& path) {
  Result<File> file = open_for_reading(path);
  if (!file) return file.error();
  std::string out;
  char buffer[8192];
  for (;;) {
    Result<std::size_t> n = file->read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

Status write_file(const std::string& path, std::string_view data) {
  Result<File> file = create_file(path);
  if (!file) return file.error();
  return file->write_all(data);
}

}  // namespace quarry::platform
