#include "updater/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "common/path.h"
#include "common/text.h"
#include "platform/platform.h"
#include "support/test_support.h"

#include "updater/install_plan.h"
#include "updater/install_transaction.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/small_tmpfs.h"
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
  EXPECT_EQ(list_tree(target.path()), (std::vector<std::string>{"app.exe", "lib/", "lib/core.dll", "plugins/",
                                                                "plugins/empty/", "settings.json"}));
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

// How the copy of one file meets a refusal: one that clears is retried
// until it does; one that lasts is given up once the window has passed,
// with its own text; any other fails at once. Each refusal for now is told
// to the policy. A failure undoes the files already in place.
TEST(InstallTest, RefusalsAreRetriedOnlyForNowAndWithinTheWindow) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    int error;
    int failures;  // of the second file, before its copy goes through
    milliseconds window;
    bool succeeds;
    int fewest, most;  // attempts at the second file
    bool for_now;      // each failure is told as a refusal for now
  } cases[] = {
      {"locked, then free", is_locked_code(), 3, milliseconds(5000), true, 4, 4, true},
      {"locked past the window", is_locked_code(), 1 << 30, milliseconds(200), false, 3, 40, true},
      {"missing: not retried", 2, 1 << 30, milliseconds(5000), false, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir source, target;
    write_test_file(source / "a/1.txt", "1");
    write_test_file(source / "b/2.txt", "2");
    write_test_file(target / "b/2.txt", "old 2");
    int attempts = 0;
    CopyPolicy policy{[&](const platform::Directory& from_dir, const std::string& from_name,
                          const platform::Directory& into, const std::string& name) -> Status {
                        if (from_name == "2.txt" && ++attempts <= c.failures) return platform::system_error(c.error);
                        return into.write_copy(from_dir, from_name, name);
                      },
                      c.window, milliseconds(10)};
    int refusals = 0;
    policy.on_refused_for_now = [&](const Error& e) {
      ++refusals;
      EXPECT_EQ(e.os_code, c.error);
    };
    const Status s = copy_dir_recursive(source.path(), target.path(), policy);
    EXPECT_GE(attempts, c.fewest);
    EXPECT_LE(attempts, c.most);
    EXPECT_EQ(refusals, c.for_now ? std::min(attempts, c.failures) : 0);
    if (c.succeeds) {
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(read_test_file(target / "a/1.txt"), "1");
      EXPECT_EQ(read_test_file(target / "b/2.txt"), "2");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Failed to copy '" + source / "b" + kPathSeparator + "2.txt" + "' to '" +
                                     target / "b" + kPathSeparator + "2.txt" +
                                     "': " + platform::system_error(c.error).message);
    EXPECT_EQ(list_tree(target.path()), (std::vector<std::string>{"b/", "b/2.txt"}));
    EXPECT_EQ(read_test_file(target / "b/2.txt"), "old 2");
  }
}

// What the next update does first: undo what interrupted ones left.
Status recover_installation(const std::string& installation, const std::string& temp_directory) {
  Result<platform::Directory> held = platform::Directory::open(installation);
  if (!held) return held.error();
  return recover_interrupted_updates(*held, temp_directory, COPY_RETRY_WINDOW, COPY_RETRY_DELAY);
}

// Everything below `root`: each file's contents and permission bits (POSIX)
// or attributes (Windows), each directory; what an installation is made of.
std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& relative : list_tree(root)) {
    std::string path = root + kPathSeparator;
    for (const char c : relative) path += c == '/' ? kPathSeparator : c;
    std::string line = relative;
#ifdef _WIN32
    const std::u16string w = utf8_to_utf16(path);
    line += " attributes=" + std::to_string(GetFileAttributesW(reinterpret_cast<const wchar_t*>(w.c_str())) &
                                            (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
#else
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) line += " mode=" + std::to_string(st.st_mode & 07777);
#endif
    if (relative.back() != '/') line += " " + read_test_file(path);
    out.push_back(line);
  }
  return out;
}

// An installation with a few old files, and a staged version that replaces
// some, adds others and a directory of its own.
class InstallTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_file(target_ / "app.exe", "old app");
    write_test_file(target_ / "lib/core.dll", "old core");
    write_test_file(target_ / "settings.json", "user settings");
    write_test_file(source_ / "app.exe", "new app");
    write_test_file(source_ / "lib/core.dll", "new core");
    write_test_file(source_ / "lib/extra.dll", "new extra");
    write_test_file(source_ / "plugins/deep/p.dll", "new plugin");
    write_test_file(source_ / "readme.txt", "new readme");
#ifndef _WIN32
    chmod((target_ / "app.exe").c_str(), 0750);
    chmod((source_ / "app.exe").c_str(), 0755);
#endif
    test::remake_as_staged(source_.path());
    old_ = snapshot(target_.path());
  }
  static constexpr int kFiles = 5;

  TempDir source_, target_;
  std::vector<std::string> old_;
};

TEST_F(InstallTransactionTest, SucceedsWholeAndLeavesNothingOfItsOwn) {
  ASSERT_TRUE(copy_dir_recursive(source_.path(), target_.path()));
  // The staged files, and settings.json (which the archive does not hold)
  // as it was before.
  std::vector<std::string> expected = snapshot(source_.path());
  for (const std::string& line : old_) {
    if (line.rfind("settings.json ", 0) == 0) expected.push_back(line);
  }
  ASSERT_EQ(expected.size(), snapshot(source_.path()).size() + 1);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(snapshot(target_.path()), expected);
}

// A failure at the last file, after the others are in place: the whole
// installation is the old one again, and the message is the copy's.
TEST_F(InstallTransactionTest, FailureInTheMiddleLeavesTheOldInstallationWhole) {
  struct Case {
    const char* what;
    int error;
    std::chrono::milliseconds window;
  };
  const Case cases[] = {
      {"refused for good", 2, std::chrono::milliseconds(5000)},
      {"locked past the window", is_locked_code(), std::chrono::milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    std::string failed_source;
    CopyPolicy policy{[&](const platform::Directory& from_dir, const std::string& from_name,
                          const platform::Directory& into, const std::string& name) -> Status {
                        if (++calls < kFiles) return into.write_copy(from_dir, from_name, name);
                        failed_source = join_path(from_dir.path(), from_name);
                        return platform::system_error(c.error);
                      },
                      c.window, std::chrono::milliseconds(20)};
    const Status s = copy_dir_recursive(source_.path(), target_.path(), policy);
    ASSERT_FALSE(s);
    const std::string relative = failed_source.substr(source_.path().size() + 1);
    EXPECT_EQ(s.error().message, "Failed to copy '" + failed_source + "' to '" + target_ / relative +
                                     "': " + platform::system_error(c.error).message);
    EXPECT_EQ(snapshot(target_.path()), old_);
  }
}

// A directory where the archive has a file: the old installation stays
// whole, whichever files came before it, and the other program's directory
// stays as it was.
TEST_F(InstallTransactionTest, DestinationThatCannotBeReplaced) {
  write_test_file(source_ / "plugins/deep/blocked", "new");
  write_test_file(target_ / "plugins/deep/blocked/inside.txt", "theirs");
  old_ = snapshot(target_.path());
  const Status s = copy_dir_recursive(
      source_.path(), target_.path(),
      {default_copy_policy().copy_file, std::chrono::milliseconds(200), std::chrono::milliseconds(20)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("Failed to copy '" + source_ / "plugins" + kPathSeparator + "deep" +
                                        kPathSeparator + "blocked' to '" + target_ / "plugins" + kPathSeparator +
                                        "deep" + kPathSeparator + "blocked': ",
                                    0),
            0u)
      << s.error().message;
  EXPECT_EQ(snapshot(target_.path()), old_);
}

// Undoing fails too (another program put a directory where an installed
// file was): the rest is undone, the message says what could not be
// restored, and the set-aside file waits in the backup for the next run,
// which finishes the job once the obstacle is gone.
TEST_F(InstallTransactionTest, FailedRestoreIsNamedAndFinishedByTheNextRun) {
  int calls = 0;
  std::string first_source;
  CopyPolicy policy{[&](const platform::Directory& from_dir, const std::string& from_name,
                        const platform::Directory& into, const std::string& name) -> Status {
                      if (++calls == 1) first_source = join_path(from_dir.path(), from_name);
                      if (calls < kFiles) return into.write_copy(from_dir, from_name, name);
                      return platform::system_error(2);
                    },
                    std::chrono::milliseconds(200), std::chrono::milliseconds(20)};
  // The first file is replaced by the time the last one fails; then the
  // obstacle takes its place.
  std::string blocked;
  CopyPolicy blocking = policy;
  blocking.copy_file = [&](const platform::Directory& from_dir, const std::string& from_name,
                           const platform::Directory& into, const std::string& name) {
    if (calls + 1 == kFiles) {
      blocked = target_ / first_source.substr(source_.path().size() + 1);
      EXPECT_TRUE(platform::remove_file(blocked));
      write_test_file(blocked + kPathSeparator + "theirs.txt", "x");
    }
    return policy.copy_file(from_dir, from_name, into, name);
  };
  const Status s = copy_dir_recursive(source_.path(), target_.path(), blocking);
  ASSERT_FALSE(s);
  const std::string message = s.error().message;
  const std::string suffix = "; the previous version could not be restored: " + blocked + ": ";
  EXPECT_EQ(message.rfind("Failed to copy '", 0), 0u) << message;
  EXPECT_NE(message.find(platform::system_error(2).message + suffix), std::string::npos) << message;

  // Once the obstacle is gone, the next run restores the old file.
  (void)platform::remove_tree(blocked);
  TempDir temp;
  ASSERT_TRUE(recover_installation(target_.path(), temp.path()));
  EXPECT_EQ(snapshot(target_.path()), old_);
}

// With a policy that moves: each staged file is the installed one (gone
// from the source), copied only when the move is refused for another
// volume; a move refused for now is retried; a move that fails leaves the
// old installation whole, with the move's message.
TEST_F(InstallTransactionTest, StagedFilesAreMovedIntoPlace) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    int error;     // what the moves from the `first`-th on give (0: none)
    int first;     // 3: the last file in listing order; 1: every file
    int failures;  // how often they give it
    bool succeeds;
    bool moved;  // the source files are gone
  } cases[] = {
      {"moved", 0, 1, 0, true, true},
      {"refused for now, then moved", is_locked_code(), 3, 2, true, true},
#ifdef _WIN32
      {"another volume: copied", ERROR_NOT_SAME_DEVICE, 1, 1 << 30, true, false},
#else
      {"another volume: copied", EXDEV, 1, 1 << 30, true, false},
#endif
      {"refused for good", 2, 3, 1 << 30, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir source, target;
    for (const auto& [name, text] : {std::pair{"app.exe", "old app"}, {"lib/core.dll", "old core"}}) {
      write_test_file(target / name, text);
    }
    for (const auto& [name, text] : {std::pair{"app.exe", "new app"}, {"lib/core.dll", "new core"}, {"new.txt", "n"}}) {
      write_test_file(source / name, text);
    }
    test::remake_as_staged(source.path());
    const std::vector<std::string> old = snapshot(target.path());
    const std::vector<std::string> staged = snapshot(source.path());
    int moves = 0, failures = 0;
    CopyPolicy policy = default_install_policy();
    policy.retry_delay = milliseconds(10);
    const auto move = policy.move_file;
    policy.move_file = [&](const platform::Directory& from, const std::string& from_name,
                           const platform::Directory& into, const std::string& name) -> Status {
      if (++moves >= c.first && failures < c.failures) {
        ++failures;
        return platform::system_error(c.error);
      }
      return move(from, from_name, into, name);
    };
    const Status s = copy_dir_recursive(source.path(), target.path(), policy);
    if (!c.succeeds) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message.rfind("Failed to copy '" + source.path(), 0), 0u) << s.error().message;
      EXPECT_NE(s.error().message.find(platform::system_error(c.error).message), std::string::npos);
      EXPECT_EQ(snapshot(target.path()), old);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(snapshot(target.path()), staged);
    using Names = std::vector<std::string>;
    const Names left = c.moved ? Names{"lib/"} : Names{"app.exe", "lib/", "lib/core.dll", "new.txt"};
    EXPECT_EQ(list_tree(source.path()), left);
  }
}

// The install's changes are planned and written to the record before the
// first is made, every line once; a run that wrote them and made none (cut
// there) is undone by the next one, which passes over every planned change.
TEST_F(InstallTransactionTest, ChangesAreWrittenAheadOnceAndUndoPassesOverThoseNeverMade) {
  Result<platform::Directory> into = platform::Directory::open(target_.path());
  ASSERT_TRUE(into);
  Result<platform::Directory> from = platform::Directory::open(source_.path());
  ASSERT_TRUE(from);
  // Records as text, in a sorted list, with '/' between names and without
  // the backup entries' numbers (they follow the listing order).
  const auto lines = [](const std::vector<RecordedChange>& changes) {
    std::vector<std::string> out;
    for (RecordedChange change : changes) {
      std::replace(change.path.begin(), change.path.end(), kPathSeparator, '/');
      if (!change.backup.empty()) change.backup = "n";
      out.push_back(record_line(change));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> expected = {
      "D plugins\n",    "D plugins/deep\n", "N lib/extra.dll\n", "N plugins/deep/p.dll\n",
      "N readme.txt\n", "S n app.exe\n",    "S n lib/core.dll\n"};
  {
    Result<InstallTransaction> t = InstallTransaction::begin(*into, 7);
    ASSERT_TRUE(t);
    const std::vector<RecordedChange> plan = plan_install(*from, *t);
    EXPECT_EQ(lines(plan), expected);
    ASSERT_TRUE(t->write_ahead(plan));
  }  // its record closed and unlocked, as a cut run's is
  ASSERT_TRUE(recover_installation(target_.path(), TempDir().path()));
  EXPECT_EQ(snapshot(target_.path()), old_);

  // Installed with the record kept: the lines are the plan's, each once.
  Result<InstallTransaction> t = InstallTransaction::begin(*into, 7);
  ASSERT_TRUE(t);
  const std::string backup = t->backup().path();
  ASSERT_TRUE(finish_install(install_tree(*from, *t, default_install_policy()), *t, default_copy_policy(),
                             /*keep_record=*/true));
  const std::string text = read_test_file(backup + kPathSeparator + "record");
  const std::optional<InstallRecord> record = parse_install_record(text);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->complete);
  EXPECT_EQ(lines(record->changes), expected) << text;
  ASSERT_TRUE(recover_installation(target_.path(), TempDir().path()));
}

TEST_F(InstallTransactionTest, ArchiveEntriesOfTheBackupDirectoryNameAreNotInstalled) {
  write_test_file(source_ / ".quarry-update-backup-1/record", "quarry-update-record 1 1\n");
  ASSERT_TRUE(copy_dir_recursive(source_.path(), target_.path()));
  EXPECT_FALSE(test::exists(target_ / ".quarry-update-backup-1"));
}

#ifndef _WIN32
// The disk fills up while the files are copied (another program writes):
// the installation is the old one again. Linux, where the test can mount a
// small file system.
TEST(InstallDiskTest, DiskFillingUpDuringTheCopyLeavesTheOldInstallation) {
  test::SmallTmpfs disk(1024);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  TempDir source;
  const std::string target = disk / "install";
  write_test_file(target + "/a.bin", "old a");
  write_test_file(target + "/b.bin", "old b");
  write_test_file(source / "a.bin", std::string(300 << 10, 'a'));
  write_test_file(source / "b.bin", std::string(300 << 10, 'b'));
  const std::vector<std::string> old = snapshot(target);
  int calls = 0;
  CopyPolicy policy{[&](const platform::Directory& from_dir, const std::string& from_name,
                        const platform::Directory& into, const std::string& name) -> Status {
    if (++calls == 2) write_test_file(disk / "filler", std::string(700 << 10, 'f'));
    return into.write_copy(from_dir, from_name, name);
  }};
  const Status s = copy_dir_recursive(source.path(), target, policy);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("No space left on device (os error 28)"), std::string::npos) << s.error().message;
  EXPECT_EQ(snapshot(target), old);
}

// Killed at each file of the copy (SIGKILL, in a child that runs the real
// copy), then recovered as the next run does: the old installation, whole,
// and nothing of the killed run left.
// Both ways a file is put in place: copied, and moved (then the source is
// made again for the next round).
TEST_F(InstallTransactionTest, KilledAtEachFileIsUndoneByTheNextRun) {
  TempDir pristine;
  ASSERT_TRUE(copy_dir_recursive(source_.path(), pristine.path()));
  for (int round = 0; round < 2 * kFiles; ++round) {
    const bool moving = round >= kFiles;
    const int kill_at = round % kFiles + 1;
    SCOPED_TRACE(std::string(moving ? "moved, " : "copied, ") + std::to_string(kill_at));
    if (moving) {
      (void)platform::remove_tree(source_.path());
      ASSERT_TRUE(copy_dir_recursive(pristine.path(), source_.path()));
      test::remake_as_staged(source_.path());
    }
    TempDir temp;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int calls = 0;
      CopyPolicy policy{[&](const platform::Directory& from_dir, const std::string& from_name,
                            const platform::Directory& into, const std::string& name) {
        const Status s = into.write_copy(from_dir, from_name, name);
        if (++calls == kill_at) raise(SIGKILL);
        return s;
      }};
      if (moving) {
        policy.move_file = [&](const platform::Directory& from_dir, const std::string& from_name,
                               const platform::Directory& into, const std::string& name) {
          const Status s = into.take_file(from_dir, from_name, name);
          if (++calls == kill_at) raise(SIGKILL);
          return s;
        };
      }
      (void)copy_dir_recursive(source_.path(), target_.path(), policy);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_NE(snapshot(target_.path()), old_);  // something of the killed run is there
    // What it would have staged from: found through the process id its
    // record names.
    const std::string staging = temp / ("quarry-update-stage-" + std::to_string(child));
    write_test_file(staging + "/leftover", "x");

    ASSERT_TRUE(recover_installation(target_.path(), temp.path()));
    EXPECT_EQ(snapshot(target_.path()), old_);
    EXPECT_FALSE(test::exists(staging));
  }
}
#endif

#ifdef _WIN32
// Windows refuses to write over a hidden or read-only file, and to delete a
// read-only one with the older call; such files (often what Explorer
// extracts) are set aside, replaced, and removed with the backup, or, on a
// failure, put back with their attributes. (Wine does not refuse them: this
// shows the attributes kept and the backup removed, not the refusal.)
TEST_F(InstallTransactionTest, HiddenAndReadOnlyDestinationsAreReplaced) {
  for (const char* name : {"app.exe", "lib\\core.dll"}) {
    const std::u16string w = utf8_to_utf16(target_ / name);
    ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<const wchar_t*>(w.c_str()),
                                   FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  }
  old_ = snapshot(target_.path());
  int calls = 0;
  CopyPolicy failing{[&](const platform::Directory& from_dir, const std::string& from_name,
                         const platform::Directory& into, const std::string& name) -> Status {
    if (++calls < kFiles) return into.write_copy(from_dir, from_name, name);
    return platform::system_error(2);
  }};
  ASSERT_FALSE(copy_dir_recursive(source_.path(), target_.path(), failing));
  EXPECT_EQ(snapshot(target_.path()), old_);

  ASSERT_TRUE(copy_dir_recursive(source_.path(), target_.path()));
  EXPECT_EQ(read_test_file(target_ / "app.exe"), "new app");
  EXPECT_EQ(read_test_file(target_ / "lib\\core.dll"), "new core");
  EXPECT_EQ(list_tree(target_.path()),
            (std::vector<std::string>{"app.exe", "lib/", "lib/core.dll", "lib/extra.dll", "plugins/", "plugins/deep/",
                                      "plugins/deep/p.dll", "readme.txt", "settings.json"}));
}
#endif

#ifdef _WIN32
// A destination another process holds without sharing: setting it aside is
// a sharing violation, retried until the holder lets go. The holder lets go
// once the copy has met the refusal, so the retry is shown, not assumed.
TEST(InstallTest, RealSharingViolationIsRetriedUntilReleased) {
  TempDir source, target;
  write_test_file(source / "app.exe", "new");
  write_test_file(target / "app.exe", "old");
  const std::u16string wide_path = utf8_to_utf16(target / "app.exe");
  std::unique_ptr<void, decltype(&CloseHandle)> locked(CreateFileW(reinterpret_cast<const wchar_t*>(wide_path.c_str()),
                                                                   GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                                                       &CloseHandle);
  ASSERT_NE(locked.get(), INVALID_HANDLE_VALUE);
  std::vector<int> refusals;  // the codes met while the file was held
  CopyPolicy policy = default_copy_policy();
  policy.retry_delay = std::chrono::milliseconds(10);
  policy.on_refused_for_now = [&](const Error& e) {
    refusals.push_back(e.os_code);
    locked.reset();
  };
  const Status s = copy_dir_recursive(source.path(), target.path(), policy);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(refusals, std::vector<int>{ERROR_SHARING_VIOLATION});
  EXPECT_EQ(read_test_file(target / "app.exe"), "new");
}
#endif

// With the updater's own starter: the program runs in the installation
// directory, with no arguments.
TEST(RestartClientTest, StartsTheProgramInTheInstallationWithoutArguments) {
  TempDir install;
  const std::string program = test::built_program("quarry-test-child");
  ASSERT_TRUE(platform::copy_file(program, install / "client.bin"));
  Result<platform::Directory> held = platform::Directory::open(install.path());
  ASSERT_TRUE(held);
  const Status started = restart_client(*held, "client.bin");
  ASSERT_TRUE(started) << started.error().message;
  for (int i = 0; i < 500 && !test::exists(install / "restarted.txt"); ++i) test::sleep_ms(20);  // written whole
  EXPECT_NE(read_test_file(install / "restarted.txt").find("args=0"), std::string::npos);
}

// Only a regular file at the name is handed to the starter, once, with the
// installation as its working directory; nothing else a name can hold.
TEST(RestartClientTest, StartsOnlyAnExistingRegularFile) {
  const struct {
    const char* what;
    std::function<void(const std::string& at)> make;
    bool started;
  } cases[] = {
      {"a program", [](const std::string& at) { write_test_file(at, "program"); }, true},
      {"nothing", [](const std::string&) {}, false},
      {"a directory", [](const std::string& at) { ASSERT_TRUE(platform::create_directories(at)); }, false},
#ifndef _WIN32
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0755), 0); }, false},
      {"a link to a directory", [](const std::string& at) { ASSERT_EQ(symlink("/", at.c_str()), 0); }, false},
      {"a link to nothing", [](const std::string& at) { ASSERT_EQ(symlink("missing", at.c_str()), 0); }, false},
      {"a link to a program",
       [](const std::string& at) {
         write_test_file(at + ".real", "program");
         ASSERT_EQ(symlink((at + ".real").c_str(), at.c_str()), 0);
       },
       false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir install;
    const std::string program = join_path(install.path(), "client");
    c.make(program);
    using Calls = std::vector<std::pair<std::string, std::string>>;  // program, working directory
    Calls started;
    Result<platform::Directory> held = platform::Directory::open(install.path());
    ASSERT_TRUE(held);
    const Status s =
        restart_client(*held, "client", [&](const platform::Directory& directory, const std::string& name) {
          started.emplace_back(join_path(directory.path(), name), directory.path());
          return Status{};
        });
    EXPECT_TRUE(s);  // nothing to start is no failure either
    const Calls expected = c.started ? Calls{{program, install.path()}} : Calls{};
    EXPECT_EQ(started, expected);
  }
}

// A start that fails is said in one line (the failure log's), as it came.
TEST(RestartClientTest, SaysWhyTheProgramWasNotStarted) {
  TempDir install;
  write_test_file(install / "client", "program");
  const std::string why = "'" + (install / "client") + "' was not restarted: no desktop shell runs in this session.";
  Result<platform::Directory> held = platform::Directory::open(install.path());
  ASSERT_TRUE(held);
  const Status s =
      restart_client(*held, "client", [&](const platform::Directory&, const std::string&) { return make_error(why); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, why);
}

}  // namespace
}  // namespace quarry::updater
