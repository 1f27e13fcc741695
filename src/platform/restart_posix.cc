// POSIX: restarting the client an update replaced, as the user whose client
// it was (platform.h: client_user, start_client).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_io.h"
#include "platform/posix_rules.h"

extern char** environ;

namespace quarry::platform {
namespace {

using posix::UniqueFd;

// The real user of a live process, from /proc/<pid>/status ("Uid:" real,
// effective, saved, file system): opened as every file of an elevated
// process is, following no link and never waiting, and read once, bounded.
std::optional<std::uint32_t> process_owner(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  File file = posix::adopt_file(fd.release());
  Result<std::string> text = read_at_most(file, 64 * 1024);
  if (!text) return std::nullopt;
  const std::size_t line = text->find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  const char* digits = text->c_str() + line + 5;
  while (*digits == '\t' || *digits == ' ') ++digits;
  char* end = nullptr;
  errno = 0;
  const unsigned long real = std::strtoul(digits, &end, 10);
  if (end == digits || errno != 0 || real > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(real);
}

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// What the started program becomes: another user's identity, or none
// (this process's own, with its environment and standard streams).
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
};

Result<Identity> identity_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return system_error(rc);
  if (found == nullptr) return make_error("The user " + std::to_string(uid) + " is not known to the system.");
  Identity id;
  id.uid = uid;
  id.gid = entry.pw_gid;
  int count = 64;
  for (;;) {
    id.groups.resize(static_cast<std::size_t>(count));
    const int before = count;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, id.groups.data(), &count) >= 0) break;
    if (count <= before) count = before * 2;  // some systems do not say how many
    if (count > 65536) return system_error(EINVAL);
  }
  id.groups.resize(static_cast<std::size_t>(count));
  const std::string shell = entry.pw_shell != nullptr && *entry.pw_shell != '\0' ? entry.pw_shell : "/bin/sh";
  id.environment = {std::string("HOME=") + entry.pw_dir, std::string("USER=") + entry.pw_name,
                    std::string("LOGNAME=") + entry.pw_name, "SHELL=" + shell, "PATH=/usr/local/bin:/usr/bin:/bin"};
  // The desktop session the client shows itself in.
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LANG", "LANGUAGE", "LC_ALL"}) {
    if (const char* value = std::getenv(name)) id.environment.push_back(std::string(name) + "=" + value);
  }
  return id;
}

[[noreturn]] void report_and_exit(int report) {
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// Between fork and exec (async-signal-safe calls only): the grandchild
// becomes `id` (when given), in the installation, and executes `program`.
[[noreturn]] void become_and_exec(int directory, int program, const Identity* id, int null_device, char* const* argv,
                                  char* const* envp, bool script, int report) {
  sigset_t none;
  sigemptyset(&none);
  // Every disposition back to the default: nothing this process (or whoever
  // started it) ignored is handed on to the client.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &standard, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) report_and_exit(report);
  if (::fchdir(directory) != 0) report_and_exit(report);
  if (id != nullptr) {
    for (int target = 0; target < 3; ++target) {
      if (::dup2(null_device, target) < 0) report_and_exit(report);
    }
    // Groups and group first: once the user is set, they cannot be.
    if (::setgroups(id->groups.size(), id->groups.data()) != 0) report_and_exit(report);
    if (::setgid(id->gid) != 0 || ::setuid(id->uid) != 0) report_and_exit(report);
    if (::getuid() != id->uid || ::geteuid() != id->uid) {
      errno = EPERM;
      report_and_exit(report);
    }
  }
  // Nothing of ours reaches the program but what is said here; a script's
  // interpreter reads it through /dev/fd, so that one stays open.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (script) ::fcntl(program, F_SETFD, 0);
  ::fexecve(program, argv, envp);
  report_and_exit(report);
}

}  // namespace

ClientUser client_user(std::uint32_t client_pid) {
  return ClientUser{restart_user(process_owner(client_pid), environment("PKEXEC_UID"), environment("SUDO_UID"),
                                 static_cast<std::uint32_t>(::geteuid()))};
}

Status start_client(const Directory& directory, const std::string& name, const ClientUser& user) {
  Result<File> opened = directory.open_file(name);
  if (!opened) return opened.error();
  const int program = posix::descriptor(*opened);
  char head[2] = {};
  const bool script = ::pread(program, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';

  // Another user's only when there is one to become and we may.
  std::optional<Identity> other;
  const uid_t wanted = static_cast<uid_t>(user.uid.value_or(::geteuid()));
  if (::geteuid() == 0 && wanted != 0) {
    Result<Identity> id = identity_of(wanted);
    if (!id) return id.error();
    other = std::move(*id);
  }
  std::vector<char*> envp;
  if (other) {
    for (std::string& entry : other->environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  UniqueFd null_device(other ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1);
  if (other && !null_device) return system_error(errno);
  std::string program_name = name;
  char* argv[] = {program_name.data(), nullptr};

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return system_error(errno);
  UniqueFd report_in(ends[0]), report_out(ends[1]);
  // Twice forked: the program is nobody's child here, and no zombie stays.
  const pid_t child = ::fork();
  if (child < 0) return system_error(errno);
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(report_out.get());
    if (grandchild > 0) ::_exit(0);
    become_and_exec(posix::directory_descriptor(directory), program, other ? &*other : nullptr, null_device.get(), argv,
                    other ? envp.data() : environ, script, report_out.get());
  }
  report_out.reset();
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report_in.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) return system_error(code);
  return {};
}

}  // namespace quarry::platform
