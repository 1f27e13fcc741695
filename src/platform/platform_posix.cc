// POSIX (Linux first) implementation of platform.h.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef __linux__
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/path.h"
#include "common/text.h"
#include "platform/platform.h"
#include "platform/posix_io.h"

extern char** environ;

namespace quarry::platform {

struct NativeFile {
  static File adopt(int fd) {
    File f;
    f.handle_ = fd;
    return f;
  }
  static int fd(const File& f) { return static_cast<int>(f.handle_); }
};

namespace {

Error last_error() { return system_error(errno); }

// Children dropped before they were reaped; swept on every spawn and check so
// that none of them stays a zombie.
std::mutex g_orphans_mutex;
std::vector<pid_t> g_orphans;

void reap_orphans() {
  std::lock_guard<std::mutex> lock(g_orphans_mutex);
  std::erase_if(g_orphans, [](pid_t pid) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads /proc/<pid>/stat: the state letter and the parent's pid.
bool read_proc_stat(pid_t pid, char* state, pid_t* parent) {
  // Through our own descriptor: close-on-exec (a child started meanwhile by
  // another thread must not get it) and never through a link.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const std::string line(buffer, static_cast<std::size_t>(n));
  // The command name may hold spaces and parentheses; it ends at the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return false;
  *state = line[close + 2];
  *parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
  return true;
}

bool process_exists_and_not_zombie(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = 0;
  pid_t parent = 0;
  if (!read_proc_stat(pid, &state, &parent)) {
    // Gone between the two looks, or a system without /proc: trust kill().
    return ::access("/proc/self/stat", F_OK) != 0;
  }
  return state != 'Z' && state != 'X';
}

std::map<pid_t, pid_t> process_parents() {
  std::map<pid_t, pid_t> parents;
  const posix::UniqueDir dir(::opendir("/proc"));
  if (!dir) return parents;
  while (dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    char state = 0;
    pid_t parent = 0;
    if (read_proc_stat(static_cast<pid_t>(pid), &state, &parent)) {
      parents[static_cast<pid_t>(pid)] = parent;
    }
  }
  return parents;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// A child gets every signal back at its default handling, whatever this
// process set or inherited (an ignored SIGPIPE, SIGIO or SIGHUP is inherited
// across exec otherwise). SIGKILL and SIGSTOP cannot be set and are left.
void default_every_signal() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
  }
}

// `program` and `arguments` as the null-terminated vector exec takes; it
// points into the strings, which must outlive it.
std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    // Own process group, so signals aimed at our terminal do not reach the
    // child; default handling of every signal and an empty mask, whatever we set or
    // inherited.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& working_directory, SpawnActions& actions) {
  // Nothing but the standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (!working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), working_directory.c_str());
  }
  std::vector<char*> argv = argument_vector(program, arguments);
  SpawnAttributes attributes;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return system_error(rc);
  return pid;
}

// Ends a forked child that could not reach its exec, telling the parent
// why through `report`.
[[noreturn]] void report_errno_and_exit(int report) {
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// The child's side of spawn_ending_with_this_process, between fork and
// exec: async-signal-safe calls only. Reports errno through `report` and
// never returns.
[[noreturn]] void exec_child_ending_with_parent(pid_t parent, const char* program, char* const* argv,
                                                const char* working_directory, const int (&streams)[3], int report) {
  auto fail = [report]() { report_errno_and_exit(report); };
#ifdef __linux__
  // SIGKILL once the thread that forked us ends, which in the helper is the
  // end of the process; a parent that is already gone left no one to tell us.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  sigset_t none;
  sigemptyset(&none);
  default_every_signal();
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) fail();
  for (int target = 0; target < 3; ++target) {
    // dup2 onto itself would keep close-on-exec set.
    if (streams[target] == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(streams[target], target) < 0) fail();
  }
  if (working_directory != nullptr && ::chdir(working_directory) != 0) fail();
    // Nothing but the standard streams reaches the program (`report` is
    // close-on-exec already): one call where the kernel has it (Linux 5.11),
    // else every descriptor the limit allows, one by one.
#ifdef __linux__
  const bool all_marked = ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#else
  const bool all_marked = false;
#endif
  if (!all_marked) {
    rlimit limit{};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                            : 1 << 16;
    for (int fd = 3; fd < highest; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(program, argv);
  report_errno_and_exit(report);
}

// Like spawn(), for a child that must not outlive this process. posix_spawn
// cannot set the parent-death signal, so this one forks.
Result<pid_t> spawn_ending_with_this_process(const std::string& program, const std::vector<std::string>& arguments,
                                             const std::string& working_directory, const int (&streams)[3]) {
  std::vector<char*> argv = argument_vector(program, arguments);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return last_error();
  posix::UniqueFd report_in(ends[0]), report_out(ends[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child_ending_with_parent(parent, program.c_str(), argv.data(),
                                  working_directory.empty() ? nullptr : working_directory.c_str(), streams,
                                  report_out.get());
  }
  const int fork_error = errno;
  // Our copy of the writing end goes first: the read below ends when the
  // child's goes too (at its exec or its exit).
  report_out.reset();
  if (pid < 0) return system_error(fork_error);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report_in.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    // The child ended before its exec: collect it and report why.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return system_error(code);
  }
  return pid;
}

}  // namespace

// ---- errors and the process itself ----------------------------------------

Error system_error(int code) {
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);  // GNU form
  return Error{std::string(text) + " (os error " + std::to_string(code) + ")", code};
}

std::optional<std::vector<std::string>> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (!is_valid_utf8(arg)) return std::nullopt;
    out.push_back(std::move(arg));
  }
  return out;
}

void conceal_option_values(int argc, char** argv, const char* option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], option) == 0) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
      ++i;
    }
  }
}

std::optional<std::string> temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir);
  return std::string("/tmp");
}

std::string executable_directory() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return ".";
  std::string dir = parent_path(std::string_view(buffer, static_cast<std::size_t>(n)));
  return dir.empty() ? "." : dir;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void write_standard_output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void set_environment_variable(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

// ---- files ------------------------------------------------------------------

File::~File() { close(); }
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
bool File::is_open() const { return handle_ >= 0; }
void File::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(NativeFile::fd(*this), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(NativeFile::fd(*this), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Status File::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(NativeFile::fd(*this), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool File::try_lock() { return ::flock(NativeFile::fd(*this), LOCK_EX | LOCK_NB) == 0; }

Status File::flush() {
  // The data and what reading it needs (its size), not its times.
  if (::fdatasync(NativeFile::fd(*this)) != 0) return last_error();
  return {};
}

Result<File::Identity> File::identity() {
  struct stat st {};
  if (::fstat(NativeFile::fd(*this), &st) != 0) return last_error();
  Identity identity;
  identity.kind = S_ISREG(st.st_mode) ? FileKind::regular : S_ISDIR(st.st_mode) ? FileKind::directory : FileKind::other;
  identity.links = static_cast<std::uint64_t>(st.st_nlink);
  return identity;
}

Result<std::uint64_t> File::size() {
  struct stat st {};
  if (::fstat(NativeFile::fd(*this), &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

FileKind file_kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileKind::missing;
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  return FileKind::other;
}

Result<std::vector<DirectoryEntry>> list_directory(const std::string& path) {
  const posix::UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return last_error();
  std::vector<DirectoryEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return last_error();
      return out;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    FileKind kind = FileKind::other;
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        kind = FileKind::link;
      else if (S_ISDIR(st.st_mode))
        kind = FileKind::directory;
      else if (S_ISREG(st.st_mode))
        kind = FileKind::regular;
    }
    out.push_back({name, kind});
  }
}

std::string path_identity(const std::string& path) { return path; }

Status create_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  const int code = errno;
  if (code == EEXIST && is_directory(path)) return {};
  return system_error(code);
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

Result<File> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return NativeFile::adopt(fd);
}

Result<File> open_regular_for_reading(const std::string& path, bool) {
  posix::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return make_error(std::string(NOT_A_REGULAR_FILE));
  return NativeFile::adopt(in.release());
}

Result<File> create_private_file(const std::string& directory) { return posix::create_private_file(directory, true); }

Result<File> create_memory_file() {
#ifdef MFD_ALLOW_SEALING
  const int fd = ::memfd_create("quarry-update-archive", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return last_error();
  return NativeFile::adopt(fd);
#else
  return system_error(ENOSYS);
#endif
}

Status seal_memory_file(File& file) {
#ifdef F_SEAL_WRITE
  if (::fcntl(NativeFile::fd(file), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return last_error();
  }
  return {};
#else
  return system_error(ENOSYS);
#endif
}

Result<File> create_file(const std::string& path, std::uint32_t unix_mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(unix_mode & 0777));
  if (fd < 0) return last_error();
  return NativeFile::adopt(fd);
}

Result<File> open_for_appending(const std::string& path) {
  // O_NONBLOCK: a FIFO at the name is never waited on (a regular file
  // writes the same either way).
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  return NativeFile::adopt(fd);
}

namespace posix {

File adopt_file(int fd) { return NativeFile::adopt(fd); }
int descriptor(const File& file) { return NativeFile::fd(file); }

Result<File> create_private_file(const std::string& directory, bool unnamed) {
  UniqueFd file;
  if (unnamed) file.reset(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!unnamed || (!file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))) {
    // No unnamed files there: a new name of ours, gone before anything is
    // written into it.
    const std::string name = join_path(directory, temporary_file_name(".quarry-private-"));
    file.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file && ::unlink(name.c_str()) != 0) return last_error();
  }
  if (!file) return last_error();
  return NativeFile::adopt(file.release());
}

// Copies from the start of `in` to the end of `out`: with the kernel's own
// copy (copy_file_range: no pass through this process, a reflink where the
// file system has them), else with reads and writes.
Status copy_contents(int in, int out) {
#ifdef __linux__
  for (bool first = true;; first = false) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not offered here (old kernel, other file systems, a seccomp filter):
    // fall back, as long as nothing went yet.
    const bool unsupported =
        errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM || errno == EBADF;
    if (!(first && unsupported)) return last_error();
    break;
  }
#endif
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return {};
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const ssize_t w = ::write(out, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return last_error();
      chunk.remove_prefix(static_cast<std::size_t>(w));
    }
  }
}

}  // namespace posix

bool is_link_refused_error(const Error& error) { return error.os_code == ELOOP; }
bool is_missing_error(const Error& error) { return error.os_code == ENOENT; }
bool is_not_empty_error(const Error& error) { return error.os_code == ENOTEMPTY || error.os_code == EEXIST; }
bool is_out_of_space_error(const Error& error) { return error.os_code == ENOSPC || error.os_code == EDQUOT; }
bool is_cross_device_error(const Error& error) { return error.os_code == EXDEV; }

bool process_is_elevated() { return ::geteuid() == 0; }

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

std::uint64_t descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(limit.rlim_cur);
}

bool is_refused_for_now_error(const Error& error) {
  return error.os_code == EACCES || error.os_code == EBUSY || error.os_code == ETXTBSY;
}

// ---- processes ----------------------------------------------------------------

struct NativeProcess {
  static ChildProcess make(pid_t pid, File in, File out, File err) {
    ChildProcess child;
    child.pid_ = static_cast<std::uint32_t>(pid);
    child.stdin_ = std::move(in);
    child.stdout_ = std::move(out);
    child.stderr_ = std::move(err);
    return child;
  }
};

ChildProcess::~ChildProcess() { reset(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, 0);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

void ChildProcess::reset() {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (pid_ != 0 && !exit_code_) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == 0) {
      std::lock_guard<std::mutex> lock(g_orphans_mutex);
      g_orphans.push_back(static_cast<pid_t>(pid_));
    }
  }
  pid_ = 0;
  exit_code_.reset();
}

Result<std::optional<int>> ChildProcess::try_wait() {
  reap_orphans();
  if (exit_code_) return exit_code_;
  int status = 0;
  const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r < 0) return last_error();
  if (r == 0) return std::optional<int>();
  exit_code_ = decode_wait_status(status);
  return exit_code_;
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, 0);
    if (r == static_cast<pid_t>(pid_)) break;
    if (r < 0 && errno != EINTR) return last_error();
  }
  exit_code_ = decode_wait_status(status);
  return *exit_code_;
}

Result<ChildProcess> spawn_with_pipes(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& working_directory, ChildLifetime lifetime) {
  reap_orphans();
  // Each pipe's reading and writing end, owned from the moment it is made.
  File ends[3][2];
  for (auto& pipe : ends) {
    int made[2];
    if (::pipe2(made, O_CLOEXEC) != 0) return last_error();
    pipe[0] = NativeFile::adopt(made[0]);
    pipe[1] = NativeFile::adopt(made[1]);
  }
  // Child ends: stdin reads from pipe 0, stdout and stderr write to 1 and 2.
  File child_in = std::move(ends[0][0]), parent_in = std::move(ends[0][1]);
  File parent_out = std::move(ends[1][0]), child_out = std::move(ends[1][1]);
  File parent_err = std::move(ends[2][0]), child_err = std::move(ends[2][1]);
  const int streams[3] = {NativeFile::fd(child_in), NativeFile::fd(child_out), NativeFile::fd(child_err)};
  auto start = [&]() -> Result<pid_t> {
    if (lifetime == ChildLifetime::ends_with_this_process) {
      return spawn_ending_with_this_process(program, arguments, working_directory, streams);
    }
    SpawnActions actions;
    for (int target = 0; target < 3; ++target) {
      posix_spawn_file_actions_adddup2(actions.get(), streams[target], target);
    }
    return spawn(program, arguments, working_directory, actions);
  };
  Result<pid_t> pid = start();
  if (!pid) return pid.error();
  return NativeProcess::make(*pid, std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& working_directory) {
  reap_orphans();
  SpawnActions actions;
  Result<pid_t> pid = spawn(program, arguments, working_directory, actions);
  if (!pid) return pid.error();
  std::lock_guard<std::mutex> lock(g_orphans_mutex);
  g_orphans.push_back(*pid);
  return {};
}

// POSIX has no desktop shell to start programs through: as ourselves.
Status spawn_detached_at_user_level(const std::string& program, const std::string& working_directory) {
  return spawn_detached(program, {}, working_directory);
}

void kill_process_tree(std::uint32_t pid) {
  const auto root = static_cast<pid_t>(pid);
  if (root <= 1 || root == ::getpid()) return;
  // Stop before killing: a stopped process cannot fork, and its children
  // keep their parent link while we look for them. Repeat until a pass finds
  // no process we have not stopped yet.
  std::set<pid_t> tree{root};
  ::kill(root, SIGSTOP);
  for (;;) {
    const std::map<pid_t, pid_t> parents = process_parents();
    bool found = false;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [child, parent] : parents) {
        if (tree.count(parent) != 0 && tree.count(child) == 0 && child != ::getpid()) {
          tree.insert(child);
          ::kill(child, SIGSTOP);
          grew = found = true;
        }
      }
    }
    if (!found) break;
  }
  for (const pid_t p : tree) ::kill(p, SIGKILL);
  reap_orphans();
}

bool is_process_running(std::uint32_t pid) { return process_exists_and_not_zombie(static_cast<pid_t>(pid)); }

bool is_client_process_alive(std::uint32_t pid) { return process_exists_and_not_zombie(static_cast<pid_t>(pid)); }

}  // namespace quarry::platform
