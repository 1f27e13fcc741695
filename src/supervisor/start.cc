#include <system_error>
#include <thread>

#include "common/path.h"
#include "common/text.h"
#include "supervisor/supervisor.h"

namespace quarry::supervisor {
namespace {

using Clock = std::chrono::steady_clock;

void record_start_failure(SupervisorState& state, const WindowsHelperStartRequest& request,
                          const std::string& message) {
  state.api_address = request.api_address;
  state.api_secret = request.api_secret;
  state.pid.reset();
  state.exit_code.reset();
  state.last_error = message;
  state.capturing = false;
}

// Opens the launch's log file; nothing for a blank path.
Result<std::shared_ptr<LogFile>> open_log_file(const std::string& log_path) {
  if (trim_unicode_whitespace(log_path).empty()) return std::shared_ptr<LogFile>();
  (void)platform::create_directories(parent_path(log_path));  // opening decides
  Result<platform::File> file = platform::open_for_appending(log_path);
  if (!file) return file.error();
  // Only a file of our own: never a FIFO or device (whose writes could
  // block the capture), never a file with another name somewhere else (a
  // hard link to a file the helper must not write).
  Result<platform::File::Identity> identity = file->identity();
  if (!identity) return identity.error();
  if (identity->kind != platform::FileKind::regular) {
    return make_error("The log file is not a regular file: " + log_path);
  }
  if (identity->links > 1) return make_error("The log file has other hard links: " + log_path);
  auto log = std::make_shared<LogFile>();
  log->file = std::move(*file);
  return log;
}

records::CommandResult launch(const std::shared_ptr<SupervisorState>& state, const WindowsHelperStartRequest& request,
                              std::uint64_t generation) {
  (void)stop_sing_box(*state, /*force=*/true, std::nullopt);

  Result<std::shared_ptr<LogFile>> log_file = open_log_file(request.log_path);
  if (!log_file) return records::CommandResult::failed(log_file.error().message);

  Result<platform::ChildProcess> child =
      platform::spawn_with_pipes(request.sing_box_path, {"run", "-c", request.config_path}, request.working_directory,
                                 platform::ChildLifetime::ends_with_this_process);
  if (!child) return records::CommandResult::failed(child.error().message);
  const std::uint32_t pid = child->pid();

  platform::File out = std::move(child->standard_output());
  platform::File err = std::move(child->standard_error());
  {
    std::lock_guard<std::mutex> lock(state->lock);
    state->child = std::move(*child);
    state->log_file = *log_file;
    state->generation = generation;
    state->pid = pid;
    state->exit_code.reset();
    state->last_error.reset();
    state->api_address = request.api_address;
    state->api_secret = request.api_secret;
    state->capturing = true;
    state->open_pipes = (out.is_open() ? 1 : 0) + (err.is_open() ? 1 : 0);
  }
  // The capture threads start once the launch is installed, so that even the
  // very first lines find capturing on and reach the startup buffer.
  // Standard output first, then standard error; nobody waits for them.
  for (platform::File* pipe : {&out, &err}) {
    if (!pipe->is_open()) continue;
    try {
      std::thread(capture_output, state, std::move(*pipe), *log_file, generation).detach();
    } catch (const std::system_error&) {
      // No thread to read it: the pipe closes, and the child's writes to it
      // fail instead of blocking it for ever.
      std::lock_guard<std::mutex> lock(state->lock);
      if (state->generation == generation && state->open_pipes > 0) --state->open_pipes;
    }
  }

  // The settling time: a sing-box that dies at once (bad configuration, port
  // in use) is reported by the start itself, with its last lines.
  const auto deadline = Clock::now() + STARTUP_SETTLE_TIME;
  for (;;) {
    if (Clock::now() >= deadline) return records::CommandResult::started(pid);
    std::optional<std::int32_t> ended;
    {
      std::lock_guard<std::mutex> lock(state->lock);
      if (state->child) {
        Result<std::optional<int>> check = state->child->try_wait();
        if (check && *check) {
          ended = static_cast<std::int32_t>(**check);
          state->exit_code = ended;
          state->child.reset();
        }
      }
    }
    if (ended) {
      // Its last lines may still be in the pipes (a loaded machine runs the
      // capture threads late): they are waited for, a bounded time, and
      // quoted too. The pipes end when the last process holding them does.
      std::optional<std::string> tail;
      {
        std::unique_lock<std::mutex> lock(state->lock);
        state->pipes_ended.wait_for(lock, CAPTURE_DRAIN_LIMIT,
                                    [&] { return state->open_pipes == 0 || state->generation != generation; });
        tail = state->startup_logs.tail(START_TAIL_LINES);
        if (state->generation == generation) state->last_error = tail.value_or(exit_message(*ended));
      }
      return records::CommandResult::failed(tail.value_or(exit_message(*ended)));
    }
    std::this_thread::sleep_for(STARTUP_POLL_INTERVAL);
  }
}

}  // namespace

void write_result_file(const std::string& path, const records::CommandResult& result) {
  if (trim_unicode_whitespace(path).empty()) return;
  if (!platform::create_directories(parent_path(path))) return;
  // Written into a new file beside the target and renamed over it, so that
  // the client never reads a half-written result and a link planted at
  // either name is never written through.
  (void)platform::replace_file_contents(path, records::write_command_result(result));
}

records::CommandResult start_sing_box(const std::shared_ptr<SupervisorState>& state,
                                      const WindowsHelperStartRequest& request) {
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    generation = ++state->generation;
    state->startup_logs.reset();
  }
  std::optional<std::string> check_failure;
  if (!platform::is_regular_file(request.sing_box_path)) {
    check_failure = "sing-box binary not found: " + request.sing_box_path;
  } else if (!platform::is_regular_file(request.config_path)) {
    check_failure = "config file not found: " + request.config_path;
  }
  records::CommandResult result;
  if (check_failure) {
    std::lock_guard<std::mutex> lock(state->lock);
    record_start_failure(*state, request, *check_failure);
    result = records::CommandResult::failed(*check_failure);
  } else {
    result = launch(state, request, generation);
  }
  write_result_file(request.result_file_path, result);
  return result;
}

}  // namespace quarry::supervisor
