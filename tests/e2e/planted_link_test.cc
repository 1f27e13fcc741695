// Links planted by another program of the same user where the elevated
// updater and helper create, remove or write: none is ever followed. Each
// link points at a victim directory or file that must come out unchanged.
// The temporary directories here have no sticky bit, so the kernel's own
// protection of links in /tmp does not apply.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/path.h"
#include "platform/platform.h"
#include "support/helper_process.h"
#include "support/http_client.h"
#include "support/planted_link.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

namespace quarry {
namespace {

using test::read_test_file;
using test::TempDir;
using test::write_test_file;

class PlantedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_file(victim_ / "keep.txt", "precious");
    write_test_file(victim_ / "sub/inner.txt", "also precious");
    write_test_file(target_ / "quarry.exe", "old program");
    write_test_file(archive_, test::build_zip({{"quarry.exe", "new program"}, {"data/rules.db", "rules"}}));
    before_ = test::snapshot(victim_.path());
    // Where links cannot be planted (Windows proper), these tests skip.
    const std::string probe = tmp_ / "probe-link";
    if (!test::plant_link(victim_ / "keep.txt", probe)) GTEST_SKIP() << "cannot plant a link here";
    test::remove_planted_link(probe);
  }
  std::vector<std::string> update_args() {
    return {"--quarry-update", "--archive", archive_, "--target", target_.path()};
  }
  std::string log() { return read_test_file(tmp_ / "quarry-helper-update-error.log"); }
  // The update either installed the new files or failed with one line and
  // left the old ones.
  void expect_whole_outcome(int exit_code) {
    if (exit_code == 0) {
      EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
    } else {
      EXPECT_EQ(exit_code, 1);
      EXPECT_EQ(log().find('\n'), std::string::npos) << log();
      EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "old program");
    }
  }
  // No directory of the updater's is left in the temporary directory (a
  // link the test planted may be).
  void expect_no_staging_left() {
    Result<std::vector<platform::DirectoryEntry>> children = platform::list_directory(tmp_.path());
    ASSERT_TRUE(children);
    for (const platform::DirectoryEntry& child : *children) {
      EXPECT_NE(child.kind, platform::FileKind::directory) << child.name;
    }
  }

  TempDir tmp_, target_, victim_, downloads_;
  std::string archive_ = downloads_ / "portable.zip";
  std::map<std::string, std::string> before_;
};

TEST_F(PlantedLinkTest, StagingPathPlantedWhileTheUpdaterWaits) {
  const struct {
    const char* name;
    std::string target;
  } cases[] = {{"to a directory", victim_.path()}, {"to a file", victim_ / "keep.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<platform::ChildProcess> client =
        platform::spawn_with_pipes(test::built_program("quarry-test-child"), {"sleep", "600000"}, "");
    ASSERT_TRUE(client);
    std::vector<std::string> args = update_args();
    args.insert(args.end(), {"--pid", std::to_string(client->pid()), "--wait-seconds", "600"});
    Result<platform::ChildProcess> updater =
        test::start_program(test::built_program("quarry-helper"), args, tmp_.path());
    ASSERT_TRUE(updater);
    // The updater's process id is all it takes to know the staging path.
    const std::string staging = tmp_ / ("quarry-update-stage-" + std::to_string(updater->pid()));
    ASSERT_TRUE(test::plant_link(c.target, staging));
    platform::kill_process_tree(client->pid());
    Result<int> code = updater->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(test::snapshot(victim_.path()), before_);
    expect_whole_outcome(*code);
    expect_no_staging_left();
    test::remove_planted_link(staging);
  }
}

#ifndef _WIN32
TEST_F(PlantedLinkTest, StagingPathRelinkedThroughoutTheUpdate) {
  Result<platform::ChildProcess> updater =
      test::start_program(test::built_program("quarry-helper"), update_args(), tmp_.path());
  ASSERT_TRUE(updater);
  const std::string staging = tmp_ / ("quarry-update-stage-" + std::to_string(updater->pid()));
  // Whenever the name is free, a link takes it: before the first removal,
  // between the removal and the creation, after the last removal.
  std::atomic<bool> done{false};
  std::thread planter([&] {
    while (!done.load()) {
      (void)test::plant_link(victim_.path(), staging);
      std::this_thread::yield();
    }
  });
  Result<int> code = updater->wait();
  done = true;
  planter.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(test::snapshot(victim_.path()), before_);
  expect_whole_outcome(*code);
  expect_no_staging_left();
}
#endif

TEST_F(PlantedLinkTest, FailureLogsReplaceALinkAtTheirName) {
  const std::uint16_t port = test::free_port();
  const struct {
    const char* log;
    std::vector<std::string> args;
  } cases[] = {
      {"quarry-helper-update-error.log", {"--quarry-update", "--target", target_.path()}},
      // Another listener holds the port: the helper fails without any token.
      {"quarry-helper-error.log", {"--quarry-elevated-helper", "--port", std::to_string(port), "--token", "x"}},
  };
  test::HelperProcess listener({"--port", std::to_string(port), "--token", "t0ken"}, tmp_.path());
  ASSERT_TRUE(test::wait_ready(port));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    const std::string log = tmp_ / c.log;
    ASSERT_TRUE(test::plant_link(victim_ / "keep.txt", log));
    EXPECT_EQ(test::run_program(test::built_program("quarry-helper"), c.args, tmp_.path()).exit_code, 1);
    EXPECT_EQ(test::snapshot(victim_.path()), before_);
    EXPECT_NE(read_test_file(log), "precious");
    EXPECT_NE(read_test_file(log), "<missing>");
  }
}

// Linux and Windows set the link aside as a link and put the new file in
// its place. Wine cannot open a link to a file as itself, only follow it
// (its handle's name gives that away): there the set-aside is refused and
// the update fails whole, never moving or writing the link's target.
TEST_F(PlantedLinkTest, InstallationFileNameLinkIsReplacedNotWrittenThrough) {
  ASSERT_TRUE(platform::remove_file(target_ / "quarry.exe"));
  ASSERT_TRUE(test::plant_link(victim_ / "keep.txt", target_ / "quarry.exe"));
  const int exit_code = test::run_program(test::built_program("quarry-helper"), update_args(), tmp_.path()).exit_code;
#ifdef _WIN32
  if (exit_code == 1) {
    EXPECT_EQ(log().find('\n'), std::string::npos) << log();
    EXPECT_EQ(test::snapshot(victim_.path()), before_);
    return;
  }
#endif
  EXPECT_EQ(exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
  EXPECT_EQ(test::snapshot(victim_.path()), before_);
}

#ifndef _WIN32
// Wine shows no link on an open handle, so only Linux shows this one; on
// Windows the handle opened with FILE_OPEN_REPARSE_POINT is the link itself.
TEST_F(PlantedLinkTest, InstallationDirectoryLinkIsRefused) {
  ASSERT_TRUE(test::plant_link(victim_.path(), target_ / "data"));
  EXPECT_EQ(test::run_program(test::built_program("quarry-helper"), update_args(), tmp_.path()).exit_code, 1);
  EXPECT_EQ(log(), "Failed to create the directory '" + target_ / "data" +
                       "': Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(test::snapshot(victim_.path()), before_);
  expect_no_staging_left();
}
#endif

}  // namespace
}  // namespace quarry
