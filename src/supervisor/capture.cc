#include <string>
#include <string_view>
#include <vector>

#include "supervisor/output_lines.h"
#include "supervisor/supervisor.h"

namespace quarry::supervisor {

std::string exit_message(std::int32_t code) { return "sing-box exited with code " + std::to_string(code); }

void capture_output(std::shared_ptr<SupervisorState> state, platform::File pipe, std::shared_ptr<LogFile> log_file,
                    std::uint64_t generation) {
  // The lines of one read go to the log file in one write and to the startup
  // buffer under one lock: a flood costs a write per read, not per line.
  // A cleaned line holds no LF (the splitter cuts there), so the lines are
  // the LF-ended pieces of `batch`.
  // However the capture ends, a start waiting for the last lines hears of it.
  struct PipeEnd {
    SupervisorState& state;
    std::uint64_t generation;
    ~PipeEnd() {
      std::lock_guard<std::mutex> lock(state.lock);
      if (state.generation == generation && state.open_pipes > 0) --state.open_pipes;
      state.pipes_ended.notify_all();
    }
  } pipe_end{*state, generation};
  LineSplitter splitter;
  std::string batch;  // the cleaned lines of one read, each with its LF: what the log file gets
  std::vector<std::string_view> lines;
  const auto handle_line = [&](std::string_view raw) {
    if (append_clean_output_line(raw, batch) != 0) batch += '\n';
  };
  const auto hand_over = [&] {
    if (batch.empty()) return;
    if (log_file) {
      std::lock_guard<std::mutex> file_lock(log_file->lock);
      (void)log_file->file.write_all(batch);  // a failed write loses only these log lines
    }
    lines.clear();
    for (std::size_t at = 0; at < batch.size();) {
      const std::size_t lf = batch.find('\n', at);
      lines.push_back(std::string_view(batch).substr(at, lf - at));
      at = lf + 1;
    }
    {
      std::lock_guard<std::mutex> lock(state->lock);
      if (state->capturing && state->generation == generation) state->startup_logs.store_all(lines);
    }
    batch.clear();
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
