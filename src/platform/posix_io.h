// What the POSIX platform files share: descriptors made into Files, and the
// kernel's file copy. Included by *_posix.cc files only.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "common/result.h"
#include "platform/platform.h"

namespace quarry::platform::posix {

// Owner of a bare descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Owner of a directory stream (and of the descriptor it reads).
struct DirectoryStreamCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirectoryStreamCloser>;

// The descriptor a Directory holds (still owned by it).
int directory_descriptor(const Directory& directory);

File adopt_file(int fd);
// The descriptor a File holds (still owned by it).
int descriptor(const File& file);

// create_private_file(); `unnamed` false goes straight to the fallback of
// file systems without O_TMPFILE (a fresh name, unlinked at once).
Result<File> create_private_file(const std::string& directory, bool unnamed);

// Copies from the start of `in` to the end of `out` (copy_file_range where
// the kernel offers it, else reads and writes).
Status copy_contents(int in, int out);

}  // namespace quarry::platform::posix
