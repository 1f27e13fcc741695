/*
 * Gives the tests private directories, plain file access and child processes that run with a
 * temporary directory of their own. The temporary directory the process began with is cached on
 * first use; new directories are made below it, and the environment is put back to it after a
 * program starts. Since the environment belongs to the whole process, starting programs from
 * several threads at once would mix up their directories. Failures to set up throw, while a failed
 * read or listing does not.
 */
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/path.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quarry::test {

namespace {

// The temporary directory this test process started with; children get
// directories of their own below it, never nested in each other's.
const std::string& base_temp_directory() {
  // Initialised once, at the first call, so later changes to the environment do not move it;
  // without a usable temporary directory it falls back to the current one.
  static const std::string base = platform::temp_directory().value_or(".");
  return base;
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  const std::string& base = base_temp_directory();
  // The process id separates test programs running at once, the counter separates directories
  // within one process, and the random part guards against a reused id.
  path_ = join_path(base, "quarry-test-" + std::to_string(platform::current_process_id()) + "-" +
                              std::to_string(counter++) + "-" + std::to_string(random() % 100000));
  (void)platform::remove_tree(path_);
  if (!platform::create_directories(path_)) throw std::runtime_error("cannot create " + path_);
}

TempDir::~TempDir() { (void)platform::remove_tree(path_); }

std::string TempDir::operator/(const std::string& name) const {
  std::string native = name;
  // Tests can write '/' on every platform; here it becomes the native separator.
  std::replace(native.begin(), native.end(), '/', kPathSeparator);
  return join_path(path_, native);
}

void write_test_file(const std::string& path, const std::string& data) {
  (void)platform::create_directories(parent_path(path));
  if (!platform::write_file(path, data)) throw std::runtime_error("cannot write " + path);
}

std::string read_test_file(const std::string& path) {
  Result<std::string> data = platform::read_file(path);
  return data ? *data : "<missing>";
}

bool exists(const std::string& path) { return platform::file_kind(path) != platform::FileKind::missing; }

namespace {
// Depth-first listing that gives directories a trailing '/', which snapshot() uses to tell them
// from files. Only entries listed as directories are entered, and a directory that cannot be
// listed adds nothing below it.
void walk(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  Result<std::vector<platform::DirectoryEntry>> children = platform::list_directory(dir);
  if (!children) return;
  for (const auto& child : *children) {
    const std::string relative = prefix.empty() ? child.name : prefix + "/" + child.name;
    if (child.kind == platform::FileKind::directory) {
      out.push_back(relative + "/");
      walk(join_path(dir, child.name), relative, out);
    } else {
      out.push_back(relative);
    }
  }
}
}  // namespace

std::vector<std::string> list_tree(const std::string& root) {
  std::vector<std::string> out;
  walk(root, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

std::string built_program(const std::string& name) {
  return join_path(platform::executable_directory(), executable_file_name(name));
}

void set_temp_environment(const std::string& dir) {
  (void)base_temp_directory();  // taken before the first change
#ifdef _WIN32
  platform::set_environment_variable("TMP", dir);
  platform::set_environment_variable("TEMP", dir);
#else
  platform::set_environment_variable("TMPDIR", dir);
#endif
}

void restore_temp_environment() { set_temp_environment(base_temp_directory()); }

Result<platform::ChildProcess> start_program(const std::string& program, const std::vector<std::string>& arguments,
                                             const std::string& temp_dir, const std::string& working_directory) {
  // The child inherits our environment: point it at `temp_dir` for the
  // start only.
  set_temp_environment(temp_dir);
  // The child takes its environment at the spawn, so ours can be restored while it runs; a failed
  // spawn is returned only after the restore.
  Result<platform::ChildProcess> child = platform::spawn_with_pipes(program, arguments, working_directory);
  restore_temp_environment();
  return child;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& temp_dir, const std::string& working_directory) {
  RunResult result;
  Result<platform::ChildProcess> child = start_program(program, arguments, temp_dir, working_directory);
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error().message);
  // A child that reads its input sees the end at once instead of waiting.
  child->standard_input().close();
  std::string err;
  // Standard error is emptied on its own thread, since a child blocked on a full pipe there would
  // never finish its standard output, and the loop below would wait for ever.
  std::thread drain([&] {
    char buffer[4096];
    for (;;) {
      Result<std::size_t> n = child->standard_error().read(buffer, sizeof buffer);
      if (!n || *n == 0) return;
      err.append(buffer, *n);
    }
  });
  char buffer[4096];
  for (;;) {
    Result<std::size_t> n = child->standard_output().read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    result.standard_output.append(buffer, *n);
  }
  drain.join();
  Result<int> code = child->wait();
  result.exit_code = code ? *code : -1;
  return result;
}

void remake_as_staged(const std::string& dir) {
  Result<platform::Directory> held = platform::Directory::open(dir);
  if (!held) throw std::runtime_error("cannot open " + dir + ": " + held.error().message);
  Result<std::vector<platform::DirectoryEntry>> entries = held->list();
  if (!entries) throw std::runtime_error("cannot list " + dir + ": " + entries.error().message);
  for (const platform::DirectoryEntry& entry : *entries) {
    const std::string path = join_path(dir, entry.name);
    if (entry.kind == platform::FileKind::directory) {
      remake_as_staged(path);
      continue;
    }
    if (entry.kind != platform::FileKind::regular) continue;
    // The contents and mode are taken before the removal, since the new file is made under the
    // same name.
    const std::string data = read_test_file(path);
    std::uint32_t mode = 0644;
#ifndef _WIN32
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
#endif
    Result<platform::File> made = held->remove(entry.name) ? held->create_file(entry.name, mode)
                                                           : Result<platform::File>(make_error("not removed"));
    if (!made || !made->write_all(data)) throw std::runtime_error("cannot make " + path + " again");
  }
}

void sleep_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace quarry::test
