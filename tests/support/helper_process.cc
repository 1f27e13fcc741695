/*
 * Starts the helper as a child, polls until it answers a ping or exits, and builds the JSON that
 * starts its work. The constructor fills the child handle, which wait_exit and the destructor then
 * use; they share exited_, so a child whose exit was already collected is not killed.
 */
#include "support/helper_process.h"

#include "support/http_client.h"
#include "support/test_support.h"

namespace quarry::test {

using Clock = std::chrono::steady_clock;

HelperProcess::HelperProcess(const std::vector<std::string>& args, const std::string& temp_dir,
                             const std::string& program) {
  std::vector<std::string> full = {"--quarry-elevated-helper"};
  full.insert(full.end(), args.begin(), args.end());
  // A failed start is not reported here; child_ keeps its default state, and the other methods
  // check for pid 0.
  Result<platform::ChildProcess> child =
      start_program(program.empty() ? built_program("quarry-helper") : program, full, temp_dir);
  if (child) child_ = std::move(*child);
}

HelperProcess::~HelperProcess() {
  // Once the exit has been collected the system may give the pid to another process, so the kill
  // must be skipped.
  if (child_.pid() != 0 && !exited_) {
    platform::kill_process_tree(child_.pid());
    (void)child_.wait();
  }
}

int HelperProcess::wait_exit(std::chrono::milliseconds limit) {
  if (child_.pid() == 0) return -1;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // An error from try_wait counts as still running and is retried until the deadline.
    Result<std::optional<int>> state = child_.try_wait();
    if (state && *state) {
      exited_ = true;
      return **state;
    }
    sleep_ms(20);
  }
  return -1;
}

bool wait_ready(std::uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    // Each ping has its own 500 ms limit, so a silent server can't use up the whole wait in one
    // attempt.
    if (http_request(port, "GET", "/ping", kAuth, "", std::chrono::milliseconds(500)).status == 200) return true;
    sleep_ms(50);
  }
  return false;
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string start_body(const std::string& config, const std::string& work_dir, const std::string& log_path,
                       const std::string& result_path, const std::string& api_address) {
  return "{\"singBoxPath\":\"" + json_escape(built_program("quarry-sing-box-standin")) + "\",\"configPath\":\"" +
         json_escape(config) + "\",\"workingDirectory\":\"" + json_escape(work_dir) + "\",\"logPath\":\"" +
         json_escape(log_path) + "\",\"resultFilePath\":\"" + json_escape(result_path) + "\",\"apiAddress\":\"" +
         json_escape(api_address) + "\",\"apiSecret\":null}";
}

}  // namespace quarry::test
