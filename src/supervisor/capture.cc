
#include "supervisor/output_lines.h"
#include "supervisor/supervisor.h"

namespace quarry::supervisor {

std::string exit_message(std::int32_t code) {
  return "sing-box exited with code " + std::to_string(code);
}

void capture_output(std::shared_ptr<SupervisorState> state, platform::File pipe,
                    std::shared_ptr<LogFile> log_file, std::uint64_t generation) {
  LineSplitter splitter;
  const auto handle_line = [&](std::string_view raw) {
    const std::string text = clean_output_line(raw);
    if (text.empty()) return;
    if (log_file) {
      std::lock_guard<std::mutex> file_lock(log_file->lock);
      (void)log_file->file.write_all(text + "\n");  // a failed write loses only the log line
    }
    std::lock_guard<std::mutex> lock(state->lock);
    if (state->capturing && state->generation == generation) state->startup_logs.store(text);
  };
  char buffer[CAPTURE_READ_BUFFER];
  for (;;) {
    Result<std::size_t> n = pipe.read(buffer, sizeof buffer);
    if (!n) return;  // a broken pipe: the partial line is dropped
    if (*n == 0) break;
    splitter.feed(std::string_view(buffer, *n), handle_line);
  }
  splitter.finish(handle_line);
}

}  // namespace quarry::supervisor
