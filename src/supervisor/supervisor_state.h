// Everything the helper knows about the supervised sing-box, behind one lock.
//
// Threads: the service loop (start, status, stop), the watchdog (stop) and
// the capture threads (storing lines) use it. Every field is read and
// changed with `lock` held, only for short sections: never while a process
// is launched or killed, a probe runs, a file is opened or a thread sleeps.
// The log file has its own lock; no thread holds both at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "supervisor/startup_log_buffer.h"

namespace quarry::supervisor {

// The output log file of one launch, shared by the launch's capture threads
// and the state; it closes when the last of them lets go.
struct LogFile {
  std::mutex lock;
  platform::File file;
};

struct SupervisorState {
  std::mutex lock;

  // The process slot. Its stdout and stderr pipes belong to the capture
  // threads; its stdin pipe stays open (nothing is written) while it is here.
  std::optional<platform::ChildProcess> child;
  StartupLogBuffer startup_logs;
  std::optional<std::string> last_error;
  std::optional<std::string> api_address;
  std::optional<std::string> api_secret;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::shared_ptr<LogFile> log_file;
  std::uint64_t generation = 0;
  bool capturing = false;
  // Output pipes of launch `generation` whose capture has not reached their
  // end yet; `pipes_ended` is notified as each one does.
  int open_pipes = 0;
  std::condition_variable pipes_ended;
};

// "sing-box exited with code <C>".
std::string exit_message(std::int32_t code);

}  // namespace quarry::supervisor
