// Fault controller for the sweep (tests/fault/sweep.py): loaded with
// LD_PRELOAD after libfiu's POSIX preload library, it makes the N-th call of
// one family of system calls fail with a chosen errno, in the quarry-helper
// process only (its children, sing-box and the restarted client, are left
// alone). libfiu's wrappers decide for the calls they cover; the few calls
// libfiu 1.1 does not wrap (mkdir, mkdirat, openat, renameat, rmdir,
// unlinkat, pipe2, posix_spawn,
// accept4, and the fortified __read_chk and __pread_chk) are wrapped here
// through libfiu's own failure points.
//
// Environment:
//   QUARRY_FAULT_FAMILY  open | read | write | rename | mkdir | unlink | dir |
//                        process | socket
//   QUARRY_FAULT_N       which call of the family fails (1 = the first)
//   QUARRY_FAULT_ERRNO   the errno it fails with
//   QUARRY_FAULT_MARK    a file created when the failure is injected
//   QUARRY_FAULT_KILL    when set, the N-th call ends the process with
//                        SIGKILL instead (family "file": every file call)
#include <dlfcn.h>
#include <fcntl.h>
#define FIU_ENABLE 1  // fiu_fail() as a function, not a no-op
#include <fiu-control.h>
#include <fiu.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<long> g_calls{0};
long g_target = 0;
int g_errno = EIO;
const char* g_mark = nullptr;
bool g_kill = false;

const std::vector<std::string>& family_points(const std::string& family) {
  static const std::vector<std::string> none;
  static const std::vector<std::pair<std::string, std::vector<std::string>>> families = {
      {"open", {"posix/io/oc/open", "quarry/openat"}},
      {"read", {"posix/io/rw/read", "posix/io/rw/pread"}},
      {"write", {"posix/io/rw/write", "posix/io/rw/pwrite"}},
      {"rename", {"posix/io/dir/rename", "quarry/renameat"}},
      {"mkdir", {"quarry/mkdir", "quarry/mkdirat"}},
      {"unlink", {"posix/io/dir/unlink", "quarry/rmdir", "quarry/unlinkat"}},
      {"dir", {"posix/io/dir/opendir", "posix/io/dir/fdopendir", "posix/io/dir/readdir"}},
      {"process", {"posix/proc/fork", "quarry/pipe2", "quarry/posix_spawn"}},
      {"socket", {"posix/io/net/socket", "posix/io/net/accept", "quarry/accept4"}},
      {"file",
       {"posix/io/oc/open", "quarry/openat", "posix/io/rw/read", "posix/io/rw/pread", "posix/io/rw/write",
        "posix/io/rw/pwrite", "posix/io/dir/rename", "quarry/renameat", "quarry/mkdir", "quarry/mkdirat",
        "posix/io/dir/unlink", "quarry/rmdir", "quarry/unlinkat", "posix/io/dir/opendir", "posix/io/dir/fdopendir",
        "posix/io/dir/readdir"}},
  };
  for (const auto& [name, points] : families) {
    if (name == family) return points;
  }
  return none;
}

// Counts the family's calls; fails the N-th one.
int decide(const char*, int*, void** failinfo, unsigned int*) {
  if (g_calls.fetch_add(1) + 1 != g_target) return 0;
  *failinfo = reinterpret_cast<void*>(static_cast<std::intptr_t>(g_errno));
  if (g_mark != nullptr) {
    // A raw system call: the wrapped open() must not count itself.
    const long fd = ::syscall(SYS_openat, AT_FDCWD, g_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::syscall(SYS_close, fd);
  }
  if (g_kill) ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGKILL);
  return 1;
}

bool is_quarry_helper() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* base = std::strrchr(path, '/');
  return std::strcmp(base == nullptr ? path : base + 1, "quarry-helper") == 0;
}

__attribute__((constructor)) void start() {
  const char* family = std::getenv("QUARRY_FAULT_FAMILY");
  const char* n = std::getenv("QUARRY_FAULT_N");
  if (family == nullptr || n == nullptr || !is_quarry_helper()) return;
  g_target = std::atol(n);
  if (const char* e = std::getenv("QUARRY_FAULT_ERRNO")) g_errno = std::atoi(e);
  g_mark = std::getenv("QUARRY_FAULT_MARK");
  g_kill = std::getenv("QUARRY_FAULT_KILL") != nullptr;
  fiu_init(0);
  for (const std::string& point : family_points(family)) {
    fiu_enable_external(point.c_str(), 1, nullptr, 0, decide);
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Fails with the injected errno when libfiu says so.
bool injected(const char* point) {
  if (fiu_fail(point) == 0) return false;
  errno = static_cast<int>(reinterpret_cast<std::intptr_t>(fiu_failinfo()));
  return true;
}

}  // namespace

extern "C" {

int mkdir(const char* path, mode_t mode) {
  if (injected("quarry/mkdir")) return -1;
  return next<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  if (injected("quarry/mkdirat")) return -1;
  return next<int (*)(int, const char*, mode_t)>("mkdirat")(dir, path, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (injected("quarry/openat")) return -1;
  return next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (injected("quarry/renameat")) return -1;
  return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

int rmdir(const char* path) {
  if (injected("quarry/rmdir")) return -1;
  return next<int (*)(const char*)>("rmdir")(path);
}

int unlinkat(int dir, const char* path, int flags) {
  if (injected("quarry/unlinkat")) return -1;
  return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int pipe2(int fds[2], int flags) {
  if (injected("quarry/pipe2")) return -1;
  return next<int (*)(int*, int)>("pipe2")(fds, flags);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (injected("quarry/posix_spawn")) return errno;  // returns the error, sets no errno
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                        char* const[]);
  return next<Spawn>("posix_spawn")(pid, path, actions, attributes, argv, envp);
}

// With _FORTIFY_SOURCE the program calls these instead of read and pread.
ssize_t __read_chk(int fd, void* buffer, size_t size, size_t buffer_size) {
  if (injected("posix/io/rw/read")) return -1;
  return next<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk")(fd, buffer, size, buffer_size);
}

ssize_t __pread_chk(int fd, void* buffer, size_t size, off_t offset, size_t buffer_size) {
  if (injected("posix/io/rw/pread")) return -1;
  return next<ssize_t (*)(int, void*, size_t, off_t, size_t)>("__pread_chk")(fd, buffer, size, offset, buffer_size);
}

int accept4(int socket, sockaddr* address, socklen_t* length, int flags) {
  if (injected("quarry/accept4")) return -1;
  return next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4")(socket, address, length, flags);
}

}  // extern "C"
