// A small file system that fills up: a tmpfs of a given size mounted on a
// directory of the test's own (Linux, where the machine lets the test mount
// one), unmounted on destruction.
#pragma once

#include <cstddef>
#include <string>

#include "support/test_support.h"

namespace quarry::test {

class SmallTmpfs {
 public:
  // `inodes`: how many files and directories it holds (0: tmpfs's default).
  explicit SmallTmpfs(std::size_t size_kib, std::size_t inodes = 0);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace quarry::test
