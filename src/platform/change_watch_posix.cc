// POSIX: what the helper's watchdog sleeps on (platform.h ChangeWatch).
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/path.h"
#include "platform/platform.h"

namespace quarry::platform {

// Linux: a pidfd (readable once the process has ended), inotify on the
// directory (names created or moved in, files written) and on its parent
// (the directory's own name removed, moved or made), and an eventfd for
// wake(), under one poll. Elsewhere, or where one cannot be had, the
// fallback interval.
//
// The parent's watch is what notices a directory removed and made anew (an
// installer replacing the folder): a directory that something still holds
// (the running helper's own executable in it) sends no IN_DELETE_SELF until
// the last hold goes, so its watch alone would stay on the dead inode.
struct ChangeWatch::Native {
  int process = -1;
  int directory = -1;  // the inotify instance, while it watches something
  int directory_watch = -1;
  int parent_watch = -1;
  int woken = -1;
  std::string path;
  std::string name;  // of the directory, in its parent
  ~Native() {
    for (int fd : {process, directory, woken}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Watches `path` and its parent afresh; a watch is on an inode, so a
  // directory renamed or removed and made anew needs a new one. While the
  // directory is missing the parent's watch waits for its name; without
  // either: the fallback interval.
  void arm() {
#ifdef __linux__
    if (directory >= 0) ::close(directory);
    directory_watch = parent_watch = -1;
    directory = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (directory < 0) return;
    const std::string parent = parent_path(path);
    parent_watch = ::inotify_add_watch(directory, parent.empty() ? "." : parent.c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    directory_watch = ::inotify_add_watch(
        directory, path.c_str(),
        IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (directory_watch < 0 && parent_watch < 0) {
      ::close(directory);
      directory = -1;
    }
#endif
  }

  struct Drained {
    bool changed = false;  // the caller is to look
    bool lost = false;     // the directory went, or came anew: watch again
  };

  // Reads what inotify reported. Names in the parent other than the
  // directory's own are no change of ours.
  Drained drain_directory() {
    Drained out;
#ifdef __linux__
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(directory, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          out.lost = true;
        } else if (event->wd == directory_watch) {
          out.changed = true;
          if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) out.lost = true;
        } else if (event->wd == parent_watch && event->len > 0 && name == event->name) {
          out.lost = true;
        } else if (event->wd == parent_watch && (event->mask & IN_IGNORED) != 0) {
          out.lost = true;  // the parent itself went
        }
      }
    }
#endif
    out.changed = out.changed || out.lost;
    return out;
  }
};

ChangeWatch::ChangeWatch(std::uint32_t pid, const std::string& directory) : native_(std::make_unique<Native>()) {
  native_->path = directory;
  while (native_->path.size() > 1 && native_->path.back() == '/') native_->path.pop_back();
  native_->name = file_name(native_->path);
#ifdef __linux__
  if (pid != 0) native_->process = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  native_->arm();
  native_->woken = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
  (void)pid;
#endif
}

ChangeWatch::~ChangeWatch() = default;

bool ChangeWatch::complete() const { return native_->process >= 0 && native_->directory >= 0 && native_->woken >= 0; }

void ChangeWatch::wait(std::chrono::milliseconds fallback, bool poll) {
  // A directory that could not be watched is tried again at every wait.
  if (native_->directory < 0) native_->arm();
  const auto deadline = std::chrono::steady_clock::now() + fallback;
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {native_->woken, native_->process, native_->directory}) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    int timeout = -1;
    if (!complete() || poll) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      std::this_thread::sleep_for(fallback);  // the wait itself failed: poll
      return;
    }
    bool changed = ready <= 0;  // a time-out or a signal: the caller looks
    char drain[64];
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == native_->process) {
        // An ended process stays readable and would end every later wait;
        // the caller sees the end when it looks now.
        ::close(native_->process);
        native_->process = -1;
        changed = true;
      } else if (fds[i].fd == native_->directory) {
        const Native::Drained drained = native_->drain_directory();
        if (drained.lost) native_->arm();
        changed = changed || drained.changed;
      } else {
        while (::read(fds[i].fd, drain, sizeof drain) > 0) {
        }
        changed = true;
      }
    }
    // Another name in the parent changed: sleep on, without a pass.
    if (changed) return;
  }
}

void ChangeWatch::wake() {
  if (native_->woken >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(native_->woken, &one, sizeof one);
  }
}

}  // namespace quarry::platform
