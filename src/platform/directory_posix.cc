// POSIX: the link-safe file operations of platform.h. Every name below a
// held directory is resolved with openat/mkdirat/unlinkat/renameat relative
// to its descriptor, one component at a time, with O_NOFOLLOW or
// AT_SYMLINK_NOFOLLOW: a symbolic link planted anywhere is never entered or
// written through, and a directory swapped for a link between two calls is
// not followed either (the descriptor still names the directory we opened).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <optional>
#include <thread>

#include "common/path.h"
#include "common/retry.h"
#include "platform/flush_rules.h"
#include "platform/made_files.h"
#include "platform/platform.h"
#include "platform/posix_io.h"
#include "platform/posix_rules.h"
#include "platform/removal.h"

namespace quarry::platform {

struct NativeDirectory {
  static Directory adopt(std::string path, int fd) {
    Directory d;
    d.path_ = std::move(path);
    d.handle_ = fd;
    return d;
  }
  static int fd(const Directory& d) { return static_cast<int>(d.handle_); }
};

int posix::directory_descriptor(const Directory& directory) { return NativeDirectory::fd(directory); }

namespace {

// The open file's identity: device, inode and (where the file system keeps
// it) birth time, with its kind and number of names; one statx where the
// kernel has it.
struct Identity {
  FileKey key;
  mode_t mode = 0;
  std::uint64_t links = 0;
};

std::optional<Identity> file_identity(int fd) {
#ifdef STATX_BTIME
  struct statx x {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &x) == 0) {
    Identity id{{static_cast<std::uint64_t>(makedev(x.stx_dev_major, x.stx_dev_minor)), x.stx_ino, 0},
                static_cast<mode_t>(x.stx_mode),
                x.stx_nlink};
    if ((x.stx_mask & STATX_BTIME) != 0) {
      id.key.born = static_cast<std::uint64_t>(x.stx_btime.tv_sec) * 1000000000u + x.stx_btime.tv_nsec;
    }
    return id;
  }
#endif
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0},
                  st.st_mode,
                  static_cast<std::uint64_t>(st.st_nlink)};
}

Error last_error() { return system_error(errno); }

// The directory `name` below `at`, never through a link (ELOOP) or a file
// (ENOTDIR).
int open_directory_at(int at, const std::string& name) {
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

using posix::UniqueFd;

// Walks `count` components of `parts` down from `at` (none: a duplicate of
// `at`), never through a link; `create` makes what is missing.
Result<UniqueFd> walk(int at, const std::vector<std::string>& parts, std::size_t count, bool create) {
  if (count == 0) {
    UniqueFd again(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!again) return last_error();
    return again;
  }
  UniqueFd current;
  for (std::size_t i = 0; i < count; ++i) {
    const int from = i == 0 ? at : current.get();
    if (create && ::mkdirat(from, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return last_error();
    UniqueFd next(open_directory_at(from, parts[i]));
    if (!next) {
      int code = errno;
      if (create && code == ENOTDIR) {
        // O_DIRECTORY speaks first: a link is named as such, a file where a
        // directory is needed as what mkdir says of it.
        struct stat st {};
        const bool link = ::fstatat(from, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        code = link ? ELOOP : EEXIST;
      }
      return system_error(code);
    }
    current = std::move(next);
  }
  return current;
}

// The names in the open directory `fd` (listed through a description of its
// own, so the caller's position is untouched), each with its kind as the
// listing gives it (DT_UNKNOWN where the file system does not say).
Result<std::vector<std::pair<std::string, unsigned char>>> list_names(int fd) {
  UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return last_error();
#ifdef __linux__
  // Read straight from the kernel: no stream, so none of the checks and
  // flag changes fdopendir makes (three calls a listing, of seven).
  std::vector<std::pair<std::string, unsigned char>> names;
  alignas(8) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(listing.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return names;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(std::string(name), e->d_type);
      at += e->d_reclen;
    }
  }
#else
  const posix::UniqueDir dir(::fdopendir(listing.get()));
  if (!dir) return last_error();
  listing.release();  // the stream's now
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(std::string(name), e->d_type);
  }
  if (errno != 0) return last_error();
  return names;
#endif
}

bool is_directory_at(int at, const std::string& name, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed == DT_DIR;
  struct stat st {};
  return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// One directory of a removal in progress: its name in the level above, its
// identity (to check that ".." leads back to it), and the subdirectories
// still to be removed.
struct Level {
  std::string name;
  dev_t device;
  ino_t inode;
  std::vector<std::string> subdirectories;
};

// Opens the directory `name` of `at`, removes every file and link in it and
// notes its subdirectories. False (and nothing pushed) when it is no longer
// a directory: then the name is removed as what it is now.
Result<bool> enter(int at, const std::string& name, std::vector<Level>& levels, UniqueFd& current) {
  UniqueFd fd(open_directory_at(at, name));
  if (!fd) {
    if (errno == ENOENT) return false;
    if (errno != ELOOP && errno != ENOTDIR) return last_error();
    // Swapped for a link or a file since we looked: the name itself goes.
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  Result<std::vector<std::pair<std::string, unsigned char>>> names = list_names(fd.get());
  if (!names) return names.error();
  Level level{name, st.st_dev, st.st_ino, {}};
  for (const auto& [child, type] : *names) {
    if (is_directory_at(fd.get(), child, type)) {
      level.subdirectories.push_back(child);
    } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      // A directory after all (DT_* was stale): walked like one.
      if (errno != EISDIR) return last_error();
      level.subdirectories.push_back(child);
    }
  }
  levels.push_back(std::move(level));
  current = std::move(fd);
  return true;
}

// Removes `name` of `parent`: a file or link by its name (never what a link
// points to), a directory with everything in it. The tree is walked without
// recursion and with one descriptor open besides `parent`, so no depth
// exhausts the stack or the descriptors; a level is left through ".." only
// after checking that it leads back to the directory we came down from.
Status remove_at(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status{} : Status(last_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  std::vector<Level> levels;
  UniqueFd current;
  Result<bool> entered = enter(parent, name, levels, current);
  if (!entered) return entered.error();
  int refills = 0;
  while (!levels.empty()) {
    Level& top = levels.back();
    if (!top.subdirectories.empty()) {
      const std::string child = std::move(top.subdirectories.back());
      top.subdirectories.pop_back();
      entered = enter(current.get(), child, levels, current);
      if (!entered) return entered.error();
      continue;
    }
    // Emptied: up one level, then the directory goes.
    UniqueFd above;
    if (levels.size() > 1) {
      above.reset(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!above) return last_error();
      const Level& up = levels[levels.size() - 2];
      struct stat seen {};
      if (::fstat(above.get(), &seen) != 0) return last_error();
      // Moved elsewhere while we were inside: not followed.
      if (seen.st_dev != up.device || seen.st_ino != up.inode) return system_error(ESTALE);
    }
    const int at = levels.size() > 1 ? above.get() : parent;
    if (::unlinkat(at, top.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      // Something was put in meanwhile: once more from this level.
      if (errno != ENOTEMPTY || ++refills > 3) return last_error();
      const std::string again = top.name;
      levels.pop_back();
      current = std::move(above);
      entered = enter(at, again, levels, current);
      if (!entered) return entered.error();
      continue;
    }
    levels.pop_back();
    current = std::move(above);
  }
  return {};
}

// Removes everything inside the open directory `fd`.
Status empty_directory(int fd) {
  Result<std::vector<std::pair<std::string, unsigned char>>> names = list_names(fd);
  if (!names) return names.error();
  for (const auto& [name, type] : *names) {
    if (Status s = remove_at(fd, name); !s) return s;
  }
  return {};
}

// Runs `step(parent descriptor, name, what lstat says of it)` for the last
// component of `path`, with the removal retries: each attempt opens the
// parent anew and looks at the name without following it. A missing parent
// or name is nothing to do.
template <typename Step>
Status remove_named(const std::string& path, Step step) {
  std::string parent = parent_path(path);
  if (parent.empty()) parent = ".";
  const std::string name = file_name(path);
  return with_removal_retries([&]() -> Status {
    const UniqueFd at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return errno == ENOENT ? Status{} : Status(last_error());
    struct stat st {};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Status{} : Status(last_error());
    }
    return step(at.get(), name, st);
  });
}

// Creates a new file under a fresh temporary name in `dir`, never through a
// link; returns its descriptor and name.
Result<std::pair<UniqueFd, std::string>> create_temporary(int dir, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = temporary_file_name(".quarry-");
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return std::make_pair(std::move(fd), std::move(name));
    if (errno != EEXIST) break;
  }
  return last_error();
}

// Renames the finished temporary `temp` over `name`, or removes it.
Status rename_into_place(int dir, const std::string& temp, const std::string& name, Status status,
                         std::chrono::milliseconds retry_window = std::chrono::milliseconds(0)) {
  if (status) {
    status = retry_for(retry_window, REPLACE_RETRY_DELAY, is_refused_for_now_error, [&]() -> Status {
      if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return last_error();
      return {};
    });
  }
  if (!status) ::unlinkat(dir, temp.c_str(), 0);
  return status;
}

// The last component of a path resolved by resolve_trusted(): the
// directory holding it, and its name there (never a link).
struct Resolved {
  UniqueFd parent;
  std::string name;
};

// Resolves `path` from the root (or the current directory) one component
// at a time, each opened relative to the one before with O_NOFOLLOW. A
// symbolic link met on the way, the last component included, is read and
// its target walked in its place only when link_is_trusted() admits its
// owner and its directory's; ".." is the parent of the directory actually
// reached, as the kernel takes it. At most 40 links, as the kernel allows.
Result<Resolved> resolve_trusted(const std::string& path) {
  if (path.empty()) return system_error(ENOENT);
  std::deque<std::string> pending;
  const auto push_front = [&](const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      std::string part = text.substr(start, end - start);
      if (!part.empty() && part != ".") parts.push_back(std::move(part));
      start = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  const auto start_at = [](const std::string& text) {
    return UniqueFd(::open(text[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  UniqueFd current = start_at(path);
  if (!current) return last_error();
  std::string walked = path[0] == '/' ? "/" : "";  // the path so far, for messages
  push_front(path);
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    const std::string here = walked.empty() || walked.back() == '/' ? walked + name : walked + "/" + name;
    struct stat st {};
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (S_ISLNK(st.st_mode)) {
      struct stat directory {};
      if (::fstat(current.get(), &directory) != 0) return last_error();
      if (!link_is_trusted(st.st_uid, directory.st_uid, ::geteuid())) {
        return make_error("Refused to follow the link '" + here + "': another user could have made it.");
      }
      if (++links > 40) return system_error(ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(current.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return last_error();
      if (static_cast<std::size_t>(n) >= target.size()) return system_error(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(n));
      if (target.empty()) return system_error(ENOENT);
      if (target[0] == '/') {
        current = start_at(target);
        if (!current) return last_error();
        walked = "/";
      }
      push_front(target);
      continue;
    }
    if (pending.empty()) return Resolved{std::move(current), std::move(name)};
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return last_error();
    current = std::move(next);
    walked = here;
  }
  // Nothing left to name (the root, or "." only): the directory reached.
  return Resolved{std::move(current), "."};
}

}  // namespace

Directory::~Directory() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}
Directory::Directory(Directory&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}
Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<Directory> Directory::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  return NativeDirectory::adopt(path, fd.release());
}

Result<Directory> Directory::open_trusted(const std::string& path) {
  Result<Resolved> resolved = resolve_trusted(path);
  if (!resolved) return resolved.error();
  UniqueFd fd(
      ::openat(resolved->parent.get(), resolved->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return last_error();
  return NativeDirectory::adopt(path, fd.release());
}

Result<File> open_trusted_for_reading(const std::string& path) {
  Result<Resolved> resolved = resolve_trusted(path);
  if (!resolved) return resolved.error();
  // Never waiting (a FIFO is not waited on), and only a regular file.
  UniqueFd fd(::openat(resolved->parent.get(), resolved->name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return make_error(std::string(NOT_A_REGULAR_FILE));
  return posix::adopt_file(fd.release());
}

Result<Directory> Directory::create_private(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Made but not opened: not left behind (rmdir removes no link, and
    // only an empty directory).
    const Error e = last_error();
    ::rmdir(path.c_str());
    return e;
  }
  Result<Directory> dir = NativeDirectory::adopt(path, fd.release());
  // The directory we made, not one put in its place since: ours, private.
  struct stat st {};
  if (::fstat(NativeDirectory::fd(*dir), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return system_error(EEXIST);
  return dir;
}

Result<Directory> Directory::create_directories(const std::string& relative) const {
  const std::vector<std::string> parts = path_components(relative);
  Result<UniqueFd> fd = walk(NativeDirectory::fd(*this), parts, parts.size(), /*create=*/true);
  if (!fd) return fd.error();
  return NativeDirectory::adopt(join_path(path_, relative), fd->release());
}

Result<File> Directory::create_file(const std::string& relative, std::uint32_t unix_mode) const {
  const std::vector<std::string> parts = path_components(relative);
  if (parts.empty()) return system_error(EISDIR);
  // A name directly here is made through this directory's own descriptor.
  int at = NativeDirectory::fd(*this);
  UniqueFd parent;
  if (parts.size() > 1) {
    Result<UniqueFd> dir = walk(at, parts, parts.size() - 1, /*create=*/true);
    if (!dir) return dir.error();
    parent = std::move(*dir);
    at = parent.get();
  }
  const std::string& name = parts.back();
  UniqueFd fd;
  for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
    fd.reset(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(unix_mode & 0777)));
    if (fd || errno != EEXIST) break;
    // An earlier entry of the same name (the later one wins), or a link:
    // the name goes, whatever it pointed to stays.
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) break;
  }
  if (!fd) return last_error();
  if (const std::optional<Identity> id = file_identity(fd.get())) remember_made_file(id->key);
  return posix::adopt_file(fd.release());
}

// Copies the open file `in` into the new file `name` of `dir` with `mode`;
// on failure nothing of it stays.
Status copy_into(int dir, int in, const std::string& name, mode_t mode) {
  UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return last_error();
  Status status = posix::copy_contents(in, out.get());
  if (status && ::fchmod(out.get(), mode) != 0) status = last_error();
  // Durable before it is renamed into place.
  if (status && ::fdatasync(out.get()) != 0) status = last_error();
  if (::close(out.release()) != 0 && status) status = last_error();
  if (!status) ::unlinkat(dir, name.c_str(), 0);
  return status;
}

Status Directory::install_copy(const std::string& source, const std::string& name) const {
  // A new file beside the destination, then a rename over it: a running
  // executable cannot be written in place (ETXTBSY), but it can be replaced,
  // and a link at `name` is replaced instead of written through.
  const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  const int dir = NativeDirectory::fd(*this);
  for (int attempt = 0;; ++attempt) {
    const std::string temp_name = temporary_file_name(".quarry-");
    const Status written = copy_into(dir, in.get(), temp_name, st.st_mode & 0777);
    if (written) return rename_into_place(dir, temp_name, name, written);
    if (written.error().os_code != EEXIST || attempt == 15) return written;
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return last_error();
  }
}

Status Directory::replace_contents(const std::string& name, std::string_view data) const {
  const int dir = NativeDirectory::fd(*this);
  Result<std::pair<UniqueFd, std::string>> temp = create_temporary(dir, 0644);
  if (!temp) return temp.error();
  const std::string temp_name = temp->second;
  File file = posix::adopt_file(temp->first.release());
  const int out = posix::descriptor(file);
  Status status = file.write_all(data);
  // On disk before the rename makes it visible.
  if (status && ::fsync(out) != 0) status = last_error();
  file.close();
  status = rename_into_place(dir, temp_name, name, status, REPLACE_RETRY_WINDOW);
  if (status) ::fsync(dir);
  return status;
}

Status Directory::publish_contents(const std::string& name, std::string_view data) const {
  const int dir = NativeDirectory::fd(*this);
  UniqueFd file(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  // No unnamed files on this file system: a named one, renamed over.
  if (!file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) return replace_contents(name, data);
  if (!file) return last_error();
  File writer = posix::adopt_file(file.release());
  if (Status s = writer.write_all(data); !s) return s;
  if (::fsync(posix::descriptor(writer)) != 0) return last_error();
  const std::string proc = "/proc/self/fd/" + std::to_string(posix::descriptor(writer));
  for (int attempt = 0;; ++attempt) {
    // The old file, or a link planted there, goes first (the link itself);
    // then the finished file gets the name, or nothing does.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    if (::linkat(posix::descriptor(writer), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) break;
    // Without CAP_DAC_READ_SEARCH the descriptor is linked through /proc.
    if (errno == ENOENT || errno == EPERM) {
      if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    }
    // Something put at the name in between: once more, a few times.
    if (errno != EEXIST || attempt == 15) return last_error();
  }
  ::fsync(dir);
  return {};
}

Status Directory::remove_contents() const { return empty_directory(NativeDirectory::fd(*this)); }

FileKind Directory::kind(const std::string& name) const {
  struct stat st {};
  if (::fstatat(NativeDirectory::fd(*this), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FileKind::missing;
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  if (S_ISLNK(st.st_mode)) return FileKind::link;
  return FileKind::other;
}

bool Directory::is_own(const std::string& name) const {
  struct stat st {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  return ::fstatat(NativeDirectory::fd(*this), name.c_str(), &st, flags) == 0 && st.st_uid == ::geteuid();
}

Result<Directory> Directory::open_directory(const std::string& relative) const {
  const std::vector<std::string> parts = path_components(relative);
  Result<UniqueFd> fd = walk(NativeDirectory::fd(*this), parts, parts.size(), /*create=*/false);
  if (!fd) return fd.error();
  return NativeDirectory::adopt(join_path(path_, relative), fd->release());
}

Result<Directory> Directory::create_directory(const std::string& name, bool) const {
  const int at = NativeDirectory::fd(*this);
  if (::mkdirat(at, name.c_str(), 0755) != 0) return last_error();
  UniqueFd fd(open_directory_at(at, name));
  if (!fd) {
    const Error e = last_error();
    ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
    return e;
  }
  return NativeDirectory::adopt(join_path(path_, name), fd.release());
}

Result<File> Directory::open_file(const std::string& relative) const {
  const std::vector<std::string> parts = path_components(relative);
  if (parts.empty()) return system_error(EISDIR);
  Result<UniqueFd> dir = walk(NativeDirectory::fd(*this), parts, parts.size() - 1, /*create=*/false);
  if (!dir) return dir.error();
  // O_NONBLOCK: a FIFO put at the name is not waited on (a regular file
  // reads the same either way).
  UniqueFd fd(::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return make_error(std::string(NOT_A_REGULAR_FILE));
  return posix::adopt_file(fd.release());
}

Result<std::vector<DirectoryEntry>> Directory::list() const {
  const int fd = NativeDirectory::fd(*this);
  Result<std::vector<std::pair<std::string, unsigned char>>> names = list_names(fd);
  if (!names) return names.error();
  std::vector<DirectoryEntry> out;
  out.reserve(names->size());
  for (auto& [name, type] : *names) {
    FileKind kind = FileKind::other;
    switch (type) {
      case DT_REG:
        kind = FileKind::regular;
        break;
      case DT_DIR:
        kind = FileKind::directory;
        break;
      case DT_LNK:
        kind = FileKind::link;
        break;
      case DT_UNKNOWN:
        kind = this->kind(name);
        break;
      default:
        break;
    }
    if (kind != FileKind::missing) out.push_back({std::move(name), kind});
  }
  return out;
}

Status Directory::write_copy(const Directory& from, const std::string& from_name, const std::string& name) const {
  Result<File> source = from.open_file(from_name);
  if (!source) return source.error();
  const int in = posix::descriptor(*source);
  struct stat st {};
  if (::fstat(in, &st) != 0) return last_error();
  // What an elevated update installs is never writable by other users,
  // whatever the archive or the umask said.
  const mode_t mode = st.st_mode & (process_is_elevated() ? 0755 : 0777);
  return copy_into(NativeDirectory::fd(*this), in, name, mode);
}

Status Directory::remove_tree(const std::string& name) const {
  return with_removal_retries([&] { return remove_at(NativeDirectory::fd(*this), name); });
}

Result<std::optional<File>> Directory::try_lock(const std::string& lock_name) const {
  const int dir = NativeDirectory::fd(*this);
  const char* name = lock_name.c_str();
  for (int attempt = 0; attempt < 16; ++attempt) {
    // A device or FIFO at the name is not even opened.
    struct stat there {};
    if (::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode)) {
      if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return last_error();
      continue;
    }
    // A description of its own: flock conflicts between descriptions, so
    // two updaters (each with its own) exclude each other. Never through a
    // link, never waiting.
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = true;
    UniqueFd fd(::openat(dir, name, kFlags | O_CREAT | O_EXCL, 0600));
    if (!fd && errno == EEXIST) {
      created = false;
      fd.reset(::openat(dir, name, kFlags));
      if (!fd && errno == ENOENT) continue;  // removed meanwhile
    }
    // One this process made and could not take is not left behind.
    const auto failed = [&]() -> Error {
      const Error e = last_error();
      if (created) ::unlinkat(dir, name, 0);
      return e;
    };
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) != 0) return failed();
    if (!fd || st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
      // Not a lock of ours at the name (another user's file, a link, a
      // file with more names): it goes, and ours is made.
      if (!fd && errno != ELOOP && errno != EACCES) return last_error();
      if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return last_error();
      continue;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<File>();
      return failed();
    }
    // Removed by the updater that held it before we locked it: its name
    // holds another file now, or none; that one is the lock.
    struct stat named {};
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino) {
      return std::optional<File>(posix::adopt_file(fd.release()));
    }
  }
  return system_error(EAGAIN);
}

void Directory::unlock(File lock, const std::string& lock_name) const {
  struct stat held {};
  const int dir = NativeDirectory::fd(*this);
  if (!lock.is_open() || ::fstat(posix::descriptor(lock), &held) != 0) return;
  // Still held while its name goes; a refusal for a moment is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat named {};
    if (::fstatat(dir, lock_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return;
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    if (::unlinkat(dir, lock_name.c_str(), 0) == 0 || errno == ENOENT) return;
  }
}

Status remove_held_tree(Directory directory) {
  const int fd = NativeDirectory::fd(directory);
  if (Status s = with_removal_retries([&] { return empty_directory(fd); }); !s) return s;
  struct stat held {};
  if (::fstat(fd, &held) != 0) return last_error();
  return remove_named(directory.path(), [&](int at, const std::string& name, const struct stat& named) -> Status {
    // Only while the name still is the directory we held: one put in its
    // place is not ours to remove (ours, empty, then stays where it was
    // moved).
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return {};
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
    return {};
  });
}

Status Directory::move_file(const std::string& name, const Directory& to, const std::string& to_name) const {
  const int from = NativeDirectory::fd(*this);
  struct stat st {};
  if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (::renameat(from, name.c_str(), NativeDirectory::fd(to), to_name.c_str()) != 0) return last_error();
  return {};
}

Status Directory::take_file(const Directory& from, const std::string& from_name, const std::string& name) const {
  // One rename: the caller names a regular file it listed in a directory of
  // its own, and made it with the owner and mode it is to have here. Only
  // the file this process made there, with no other name, is taken: looked
  // at through a descriptor of the name itself (never a link's target), and
  // once more at its new name (POSIX renames by name only).
#ifdef O_PATH
  UniqueFd fd(::openat(NativeDirectory::fd(from), from_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
#else
  UniqueFd fd(::openat(NativeDirectory::fd(from), from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
#endif
  if (!fd) return last_error();
  const std::optional<Identity> id = file_identity(fd.get());
  if (!id) return last_error();
  const std::string staged = join_path(from.path(), from_name);
  if (!S_ISREG(id->mode) || !may_take(id->key, id->links)) return not_made_here(staged);
  if (::renameat(NativeDirectory::fd(from), from_name.c_str(), NativeDirectory::fd(*this), name.c_str()) != 0) {
    return last_error();
  }
  struct stat moved {};
  if (::fstatat(NativeDirectory::fd(*this), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
      static_cast<std::uint64_t>(moved.st_dev) != id->key.volume || moved.st_ino != id->key.id) {
    return not_made_here(staged);
  }
  forget_made_file(id->key);
  return {};
}

Status Directory::remove(const std::string& name) const {
  const int at = NativeDirectory::fd(*this);
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status{} : Status(last_error());
  }
  if (::unlinkat(at, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return last_error();
  }
  return {};
}

Status Directory::flush() const {
  // EINVAL: a file system that keeps no directory to flush (its entries
  // are as durable as it makes them).
  if (::fsync(NativeDirectory::fd(*this)) != 0 && errno != EINVAL) return last_error();
  return {};
}

bool Directory::flushes_volume_at_once() const {
  struct statfs fs {};
  return ::fstatfs(NativeDirectory::fd(*this), &fs) == 0 &&
         flush_rules::volume_flush_covers_files(static_cast<std::uint64_t>(fs.f_type));
}

bool Directory::on_volume_of(const Directory& other) const {
  struct stat here {};
  struct stat there {};
  return ::fstat(NativeDirectory::fd(*this), &here) == 0 && ::fstat(NativeDirectory::fd(other), &there) == 0 &&
         here.st_dev == there.st_dev;
}

Status Directory::flush_volume() const {
  if (::syncfs(NativeDirectory::fd(*this)) != 0) return last_error();
  return {};
}

Result<VolumeSpace> volume_space(const std::string& path) {
  struct statvfs fs {};
  struct stat st {};
  if (::statvfs(path.c_str(), &fs) != 0 || ::stat(path.c_str(), &st) != 0) return last_error();
  VolumeSpace space;
  space.free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  // No inode count (f_files 0): no such limit here (btrfs, many FUSE ones).
  if (fs.f_files != 0) space.free_files = static_cast<std::uint64_t>(fs.f_favail);
  space.device = std::to_string(static_cast<std::uint64_t>(st.st_dev));
  // The mount point: the last directory upwards on the same device.
  std::string volume = path;
  for (;;) {
    const std::string up = parent_path(volume);
    struct stat above {};
    if (up.empty() || up == volume || ::stat(up.c_str(), &above) != 0 || above.st_dev != st.st_dev) break;
    volume = up;
  }
  space.volume = volume;
  return space;
}

Status remove_tree(const std::string& path) {
  const std::string last = file_name(path);
  if (last.empty() || last == "." || last == "..") return {};
  return remove_named(path, [](int at, const std::string& name, const struct stat& st) -> Status {
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return {};  // a plain file: left
    return remove_at(at, name);
  });
}

}  // namespace quarry::platform
