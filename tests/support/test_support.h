// Shared helpers of the tests: private temporary directories, file access,
// and running the built programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quarry::test {

// A fresh directory of its own under the system's temporary directory,
// removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// Writes (creating parents) or reads a whole file; reading a missing file
// gives "<missing>".
void write_test_file(const std::string& path, const std::string& data);

// Makes every regular file below `dir` again, with the same bytes and
// permission bits, through Directory::create_file(): as the extraction
// stages them, the only files Directory::take_file() takes into place.
void remake_as_staged(const std::string& dir);
std::string read_test_file(const std::string& path);
bool exists(const std::string& path);

// Every file below `root`, as relative paths with '/' and sorted.
std::vector<std::string> list_tree(const std::string& root);

// A program built beside the test binaries ("quarry-helper",
// "quarry-test-child"), with ".exe" on Windows.
std::string built_program(const std::string& name);

// Points this process's temporary directory (and so its children's) at
// `dir`; restore_temp_environment() goes back to the one it started with.
void set_temp_environment(const std::string& dir);
void restore_temp_environment();

// Starts a program with its temporary directory set to `temp_dir` (TMPDIR on
// POSIX; TMP and TEMP on Windows), ours unchanged afterwards.
Result<platform::ChildProcess> start_program(const std::string& program, const std::vector<std::string>& arguments,
                                             const std::string& temp_dir, const std::string& working_directory = "");

struct RunResult {
  int exit_code = -1;
  std::string standard_output;
};

// Runs a program to its end, with the temporary directory of the child set
// to `temp_dir` (TMPDIR on POSIX; TMP and TEMP on Windows).
RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& temp_dir, const std::string& working_directory = "");

void sleep_ms(int milliseconds);

}  // namespace quarry::test
