// quarry-test-child: a small program the tests start to have a process whose
// behaviour they control. A test tool; never shipped.
//
//   (no arguments)   writes restarted.txt into the current directory, holding
//                    the directory, the argument count, its user, groups and
//                    ignored signals (Linux: the Uid, Gid, Groups and SigIgn
//                    lines of /proc/self/status) and its HOME; 500 ms later it
//                    writes "alive" into alive.txt beside it, then exits 0
//   sleep <ms>       sleeps, then exits 0
//   exit <code>      exits with that code at once
//   tree <ms>        starts "sleep <ms>" as a child of its own, prints
//                    "child <pid>" and a line feed, then sleeps <ms> itself
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/path.h"
#include "platform/platform.h"

namespace {

std::string self_path() {
  return quarry::join_path(quarry::platform::executable_directory(), quarry::executable_file_name("quarry-test-child"));
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> args =
      quarry::platform::program_arguments(argc, argv).value_or(std::vector<std::string>{});
  if (args.empty()) {
    const std::string cwd = std::filesystem::current_path().string();
    // Who it runs as and which signals it ignores, where the system shows
    // it (Linux: the Uid, Gid, Groups and SigIgn lines of /proc/self/status),
    // and the home it was given.
    std::string identity;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0 ||
          line.rfind("SigIgn:", 0) == 0) {
        identity += line + "\n";
      }
    }
    const char* home = std::getenv("HOME");
    identity += std::string("home=") + (home != nullptr ? home : "") + "\n";
    (void)quarry::platform::replace_file_contents("restarted.txt", cwd + "\nargs=0\n" + identity);
    // Still running well after whoever started it has ended.
    sleep_ms(500);
    (void)quarry::platform::replace_file_contents("alive.txt", "alive");
    return 0;
  }
  const std::string& mode = args[0];
  const long value = args.size() > 1 ? std::strtol(args[1].c_str(), nullptr, 10) : 0;
  if (mode == "sleep") {
    sleep_ms(value);
    return 0;
  }
  if (mode == "exit") return static_cast<int>(value);
  if (mode == "tree") {
    quarry::Result<quarry::platform::ChildProcess> child =
        quarry::platform::spawn_with_pipes(self_path(), {"sleep", std::to_string(value)}, "");
    if (!child) return 3;
    quarry::platform::write_standard_output("child " + std::to_string(child->pid()) + "\n");
    sleep_ms(value);
    return 0;
  }
  return 64;
}

#ifdef _WIN32
int wmain(int, wchar_t**) { return run(0, nullptr); }  // arguments come from GetCommandLineW
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
