/*
 * Mounts a size-limited tmpfs over a temporary directory and records whether that worked, so that
 * only a real mount is undone; off Linux nothing is mounted.
 */
#include "support/small_tmpfs.h"

#ifdef __linux__
#include <sys/mount.h>
#endif

namespace quarry::test {

SmallTmpfs::SmallTmpfs(std::size_t size_kib, std::size_t inodes) {
#ifdef __linux__
  std::string options = "size=" + std::to_string(size_kib) + "k,mode=0700";
  if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
  mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
#else
  (void)size_kib;
  (void)inodes;
#endif
}

SmallTmpfs::~SmallTmpfs() {
#ifdef __linux__
  // Runs before dir_ is destroyed; MNT_DETACH works even with files open.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
#endif
}

}  // namespace quarry::test
