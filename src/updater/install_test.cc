#include "updater/install.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/text.h"
#include "platform/platform.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quarry::updater {
namespace {

using test::list_tree;
using test::read_test_file;
using test::TempDir;
using test::write_test_file;

// The error a locked destination gives: a sharing violation on Windows,
// EBUSY on POSIX.
int is_locked_code() {
#ifdef _WIN32
  return ERROR_SHARING_VIOLATION;
#else
  return 16;
#endif
}

TEST(InstallTest, CopiesOverTheInstallationInPlace) {
  TempDir source, target;
  write_test_file(source / "app.exe", "new app");
  write_test_file(source / "lib/core.dll", "new core");
  ASSERT_TRUE(platform::create_directories(source / "plugins/empty"));
  write_test_file(target / "app.exe", "old app");
  write_test_file(target / "settings.json", "user settings");

  ASSERT_TRUE(copy_dir_recursive(source.path(), target.path()));
  EXPECT_EQ(list_tree(target.path()),
            (std::vector<std::string>{"app.exe", "lib/", "lib/core.dll", "plugins/", "plugins/empty/",
                                      "settings.json"}));
  EXPECT_EQ(read_test_file(target / "app.exe"), "new app");
  EXPECT_EQ(read_test_file(target / "settings.json"), "user settings");
}

#ifndef _WIN32
TEST(InstallTest, LinksAreNotCopied) {
  TempDir source, target, outside;
  write_test_file(outside / "secret", "s");
  write_test_file(source / "real.txt", "r");
  ASSERT_EQ(symlink((outside / "secret").c_str(), (source / "link").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (source / "dirlink").c_str()), 0);
  ASSERT_TRUE(copy_dir_recursive(source.path(), target.path()));
  EXPECT_EQ(list_tree(target.path()), (std::vector<std::string>{"real.txt"}));
}
#endif

TEST(InstallTest, RetriesLockedFileThenSucceeds) {
  TempDir source, target;
  write_test_file(source / "a.txt", "a");
  int attempts = 0;
  CopyPolicy policy{[&](const std::string& from, const platform::Directory& into, const std::string& name) -> Status {
                      if (++attempts < 4) return platform::system_error(is_locked_code());
                      return into.install_copy(from, name);
                    },
                    std::chrono::milliseconds(5000), std::chrono::milliseconds(10)};
  ASSERT_TRUE(copy_dir_recursive(source.path(), target.path(), policy));
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(read_test_file(target / "a.txt"), "a");
}

TEST(InstallTest, GivesUpAfterTheRetryWindowWithTheLastError) {
  TempDir source, target;
  write_test_file(source / "a.txt", "a");
  int attempts = 0;
  CopyPolicy policy{[&](const std::string&, const platform::Directory&, const std::string&) -> Status {
                      ++attempts;
                      return platform::system_error(is_locked_code());
                    },
                    std::chrono::milliseconds(200), std::chrono::milliseconds(20)};
  Status s = copy_dir_recursive(source.path(), target.path(), policy);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Failed to copy '" + source / "a.txt" + "' to '" + target / "a.txt" +
                                   "': " + platform::system_error(is_locked_code()).message);
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 40);
}

TEST(InstallTest, OtherErrorsFailAtOnceAndKeepWhatWasCopied) {
  TempDir source, target;
  write_test_file(source / "a/1.txt", "1");
  write_test_file(source / "b/2.txt", "2");
  write_test_file(target / "b/2.txt", "old 2");
  int attempts = 0;
  CopyPolicy policy{[&](const std::string& from, const platform::Directory& into, const std::string& name) -> Status {
                      ++attempts;
                      if (from.find("2.txt") != std::string::npos) return platform::system_error(2);
                      return into.install_copy(from, name);
                    }};
  Status s = copy_dir_recursive(source.path(), target.path(), policy);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find(platform::system_error(2).message), std::string::npos);
  EXPECT_EQ(read_test_file(target / "b/2.txt"), "old 2");
  // 1.txt was copied when a/ came before b/ in the listing.
  EXPECT_LE(attempts, 2);
}

#ifdef _WIN32
TEST(InstallTest, RealSharingViolationIsRetriedUntilReleased) {
  TempDir source, target;
  write_test_file(source / "app.exe", "new");
  write_test_file(target / "app.exe", "old");
  const std::u16string wide_path = utf8_to_utf16(target / "app.exe");
  // Held open without sharing: copying onto it is a sharing violation.
  HANDLE locked = CreateFileW(reinterpret_cast<const wchar_t*>(wide_path.c_str()), GENERIC_READ, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  std::thread release([&] {
    test::sleep_ms(600);
    CloseHandle(locked);
  });
  const Status s = copy_dir_recursive(source.path(), target.path());
  release.join();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(read_test_file(target / "app.exe"), "new");
}
#endif

TEST(RestartClientTest, StartsOnlyAnExistingFileInTheInstallation) {
  TempDir install;
  const std::string program = test::built_program("quarry-test-child");
  ASSERT_TRUE(platform::copy_file(program, install / "client.bin"));
  restart_client(install.path(), "client.bin");
  for (int i = 0; i < 500 && !test::exists(install / "restarted.txt"); ++i) test::sleep_ms(20);  // written whole
  EXPECT_NE(read_test_file(install / "restarted.txt").find("args=0"), std::string::npos);

  TempDir other;
  restart_client(other.path(), "missing");  // nothing happens
  ASSERT_TRUE(platform::create_directories(other / "dir"));
  restart_client(other.path(), "dir");
  test::sleep_ms(200);
  EXPECT_FALSE(test::exists(other / "restarted.txt"));
}

}  // namespace
}  // namespace quarry::updater
