// A crash-simulating file system for the power-cut sweep
// (tests/crash/crash_sweep.py): a FUSE file system that passes every
// operation through to a backing directory and keeps, for each file, its
// content as of its last flush (fsync or fdatasync). At its K-th changing
// operation (--cut K) the power goes: that operation and every one after
// it fail with EIO, and each file written since its last flush gets its
// last flushed content back (a file never flushed comes back empty), as a
// disk that keeps metadata in order and file data only as flushed would
// leave it. Names (creations, renames, removals) made before the cut stay.
//
//   quarry-crashfs <backing> <mount point> [--cut K] [--counts FILE]
//
// Prints "ready" once mounted; on unmount writes the number of changing
// operations it saw to FILE. Run single-threaded, so that K is the same
// operation from run to run.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

struct State {
  int backing = -1;
  long cut_at = 0;  // 0: never
  long operations = 0;
  bool cut = false;
  std::string counts;
  // The content each file had at its last flush; nothing: never flushed.
  std::map<ino_t, std::optional<std::string>> flushed;
  std::set<ino_t> written;  // since their last flush
};

State g;

std::string relative(const char* path) {
  while (*path == '/') ++path;
  return *path == '\0' ? std::string(".") : std::string(path);
}

std::optional<std::string> read_all(int fd) {
  std::string data;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// Files written since their last flush get their flushed content back.
std::set<ino_t>* g_dropping = nullptr;
int drop_one(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F || g_dropping->count(st->st_ino) == 0) return 0;
  const std::optional<std::string>& kept = g.flushed[st->st_ino];
  const int fd = ::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  if (kept && !kept->empty()) {
    if (::write(fd, kept->data(), kept->size()) != static_cast<ssize_t>(kept->size())) std::perror("drop");
  }
  ::close(fd);
  return 0;
}

void power_cut() {
  g.cut = true;
  char root[64];
  std::snprintf(root, sizeof root, "/proc/self/fd/%d", g.backing);
  char real[4096];
  const ssize_t n = ::readlink(root, real, sizeof real - 1);
  if (n <= 0) return;
  real[n] = '\0';
  g_dropping = &g.written;
  ::nftw(real, drop_one, 16, FTW_PHYS);
  g.written.clear();
}

// Counts a changing operation; true when it (and every later one) fails.
bool changing() {
  if (g.cut) return true;
  if (++g.operations == g.cut_at) {
    power_cut();
    return true;
  }
  return false;
}

int fail() { return -errno; }

// Notes that the open file `fd` is about to be written: its flushed
// content is what it holds now, unless it is new (`fresh`) or noted before.
void about_to_write(int fd, bool fresh) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  // A new file's inode may be an old one's number: its past is not kept.
  if (fresh) {
    g.flushed[st.st_ino] = std::nullopt;
  } else if (g.flushed.count(st.st_ino) == 0) {
    g.flushed[st.st_ino] = read_all(fd);
  }
  g.written.insert(st.st_ino);
}

void* on_init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 1;
  config->direct_io = 1;  // every write reaches us
  config->kernel_cache = 0;
  config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
  config->hard_remove = 1;  // no .fuse_hidden names for removed open files
  std::printf("ready\n");
  std::fflush(stdout);
  return nullptr;
}

void on_destroy(void*) {
  if (g.counts.empty()) return;
  if (FILE* f = std::fopen(g.counts.c_str(), "w")) {
    std::fprintf(f, "%ld\n", g.operations);
    std::fclose(f);
  }
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (g.cut) return -EIO;
  if (fi != nullptr) return ::fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : fail();
  return ::fstatat(g.backing, relative(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int on_readlink(const char* path, char* buffer, size_t size) {
  if (g.cut) return -EIO;
  const ssize_t n = ::readlinkat(g.backing, relative(path).c_str(), buffer, size - 1);
  if (n < 0) return fail();
  buffer[n] = '\0';
  return 0;
}

int on_mkdir(const char* path, mode_t mode) {
  if (changing()) return -EIO;
  return ::mkdirat(g.backing, relative(path).c_str(), mode) == 0 ? 0 : fail();
}

int on_unlink(const char* path) {
  if (changing()) return -EIO;
  return ::unlinkat(g.backing, relative(path).c_str(), 0) == 0 ? 0 : fail();
}

int on_rmdir(const char* path) {
  if (changing()) return -EIO;
  return ::unlinkat(g.backing, relative(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int on_symlink(const char* target, const char* path) {
  if (changing()) return -EIO;
  return ::symlinkat(target, g.backing, relative(path).c_str()) == 0 ? 0 : fail();
}

int on_rename(const char* from, const char* to, unsigned int flags) {
  if (changing()) return -EIO;
  return ::renameat2(g.backing, relative(from).c_str(), g.backing, relative(to).c_str(), flags) == 0 ? 0 : fail();
}

int on_link(const char* from, const char* to) {
  if (changing()) return -EIO;
  return ::linkat(g.backing, relative(from).c_str(), g.backing, relative(to).c_str(), 0) == 0 ? 0 : fail();
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (changing()) return -EIO;
  if (fi != nullptr) return ::fchmod(static_cast<int>(fi->fh), mode) == 0 ? 0 : fail();
  return ::fchmodat(g.backing, relative(path).c_str(), mode, 0) == 0 ? 0 : fail();
}

int on_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (changing()) return -EIO;
  if (fi != nullptr) return ::fchown(static_cast<int>(fi->fh), uid, gid) == 0 ? 0 : fail();
  return ::fchownat(g.backing, relative(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (changing()) return -EIO;
  int fd = fi != nullptr ? static_cast<int>(fi->fh) : ::openat(g.backing, relative(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  about_to_write(fd, false);
  const int result = ::ftruncate(fd, size) == 0 ? 0 : fail();
  if (fi == nullptr) ::close(fd);
  return result;
}

int on_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  if (changing()) return -EIO;
  if (fi != nullptr) return ::futimens(static_cast<int>(fi->fh), times) == 0 ? 0 : fail();
  return ::utimensat(g.backing, relative(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int on_open(const char* path, fuse_file_info* fi) {
  const bool truncating = (fi->flags & O_TRUNC) != 0;
  if (truncating ? changing() : g.cut) return -EIO;
  const int fd = ::openat(g.backing, relative(path).c_str(), (fi->flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail();
  if (truncating) {
    about_to_write(fd, false);
    if (::ftruncate(fd, 0) != 0) {
      const int e = errno;
      ::close(fd);
      return -e;
    }
  }
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (changing()) return -EIO;
  const int fd = ::openat(g.backing, relative(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail();
  about_to_write(fd, true);
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (g.cut) return -EIO;
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int on_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (changing()) return -EIO;
  about_to_write(static_cast<int>(fi->fh), false);
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int on_statfs(const char*, struct statvfs* st) {
  if (g.cut) return -EIO;
  return ::fstatvfs(g.backing, st) == 0 ? 0 : fail();
}

int on_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int on_fsync(const char*, int, fuse_file_info* fi) {
  if (changing()) return -EIO;
  const int fd = static_cast<int>(fi->fh);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  g.flushed[st.st_ino] = read_all(fd);
  g.written.erase(st.st_ino);
  return 0;
}

int on_fsyncdir(const char*, int, fuse_file_info*) { return changing() ? -EIO : 0; }

int on_readdir(const char* path, void* out, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (g.cut) return -EIO;
  const int fd = ::openat(g.backing, relative(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return fail();
  }
  while (dirent* e = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(out, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int on_access(const char* path, int mask) {
  if (g.cut) return -EIO;
  return ::faccessat(g.backing, relative(path).c_str(), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cut" && i + 1 < argc) {
      g.cut_at = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--counts" && i + 1 < argc) {
      g.counts = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: quarry-crashfs <backing> <mount point> [--cut K] [--counts FILE]\n");
    return 2;
  }
  g.backing = ::open(positional[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g.backing < 0) {
    std::perror(positional[0].c_str());
    return 1;
  }
  fuse_operations ops{};
  ops.init = on_init;
  ops.destroy = on_destroy;
  ops.getattr = on_getattr;
  ops.readlink = on_readlink;
  ops.mkdir = on_mkdir;
  ops.unlink = on_unlink;
  ops.rmdir = on_rmdir;
  ops.symlink = on_symlink;
  ops.rename = on_rename;
  ops.link = on_link;
  ops.chmod = on_chmod;
  ops.chown = on_chown;
  ops.truncate = on_truncate;
  ops.utimens = on_utimens;
  ops.open = on_open;
  ops.create = on_create;
  ops.read = on_read;
  ops.write = on_write;
  ops.statfs = on_statfs;
  ops.release = on_release;
  ops.fsync = on_fsync;
  ops.fsyncdir = on_fsyncdir;
  ops.readdir = on_readdir;
  ops.access = on_access;
  std::string mount = positional[1];
  std::vector<char*> args = {argv[0],
                             const_cast<char*>("-f"),
                             const_cast<char*>("-s"),
                             const_cast<char*>("-o"),
                             const_cast<char*>("fsname=quarry-crashfs,subtype=crash"),
                             mount.data()};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
