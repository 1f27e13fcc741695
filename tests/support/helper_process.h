// The built helper as a child process of a test, and what its end-to-end
// tests say to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace quarry::test {

// The token every test helper runs with, and the header that carries it.
inline const std::vector<std::pair<std::string, std::string>> kAuth = {{"X-Quarry-Helper-Token", "t0ken"}};

// A running helper (`--quarry-elevated-helper` and `args`); killed on
// destruction when still there.
class HelperProcess {
 public:
  HelperProcess(const std::vector<std::string>& args, const std::string& temp_dir, const std::string& program = "");
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // The exit code, or -1 when it still runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit);
  std::uint32_t pid() const { return child_.pid(); }

 private:
  platform::ChildProcess child_;
  bool exited_ = false;
};

// Waits up to 20 s for an authorised ping on `port` to answer 200.
bool wait_ready(std::uint16_t port);

// `s` as the inside of a JSON string (backslashes and quotes escaped).
std::string json_escape(const std::string& s);

// A `start` body in the named form for the sing-box stand-in running
// `config` in `work_dir`; empty log and result paths leave them out.
std::string start_body(const std::string& config, const std::string& work_dir, const std::string& log_path = "",
                       const std::string& result_path = "", const std::string& api_address = "http://127.0.0.1:1");

}  // namespace quarry::test
