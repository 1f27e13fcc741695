#include <string>
#include <vector>

#include "supervisor/output_lines.h"
#include "supervisor/supervisor.h"

namespace quarry::supervisor {

std::string exit_message(std::int32_t code) {
  return "sing-box exited with code " + std::to_string(code);
}

void capture_output(std::shared_ptr<SupervisorState> state, platform::File pipe,
                    std::shared_ptr<LogFile> log_file, std::uint64_t generation) {
  // The lines of one read go to the log file in one write and to the startup
  // buffer under one lock: a flood costs a write per read, not per line.
  LineSplitter splitter;
  std::string log_lines;
  std::vector<std::string> lines;
  const auto handle_line = [&](std::string_view raw) {
    std::string text = clean_output_line(raw);
    if (text.empty()) return;
    if (log_file) {
      log_lines += text;
      log_lines += '\n';
    }
    lines.push_back(std::move(text));
  };
  const auto hand_over = [&] {
    if (lines.empty()) return;
    if (log_file) {
      std::lock_guard<std::mutex> file_lock(log_file->lock);
      (void)log_file->file.write_all(log_lines);  // a failed write loses only these log lines
    }
    {
      std::lock_guard<std::mutex> lock(state->lock);
      if (state->capturing && state->generation == generation) {
        state->startup_logs.store_all(lines);
      }
    }
    log_lines.clear();
    lines.clear();
  };
  char buffer[CAPTURE_READ_BUFFER];
  for (;;) {
    Result<std::size_t> n = pipe.read(buffer, sizeof buffer);
    if (!n) return;  // a broken pipe: the partial line is dropped
    if (*n == 0) break;
    splitter.feed(std::string_view(buffer, *n), handle_line);
    hand_over();
  }
  splitter.finish(handle_line);
  hand_over();
}

}  // namespace quarry::supervisor
