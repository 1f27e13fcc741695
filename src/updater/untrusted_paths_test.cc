// What the elevated updater meets at paths other programs of the user can
// change: its staging directory swapped after extraction, staged files
// turned into FIFOs or devices, hostile entries in a backup directory.
// Each case must end in the archive installed exactly, or in one failure
// with the old installation whole: never a hang, a crash or a stranger's
// files installed.
#include <gtest/gtest.h>

#include <functional>

#include "common/path.h"
#include "common/text.h"
#include "platform/platform.h"
#include "support/archive_file.h"
#include "support/planted_link.h"
#include "support/test_support.h"
#include "support/zip_builder.h"
#include "updater/install.h"
#include "updater/install_record.h"
#include "updater/install_transaction.h"
#include "updater/stage_archive.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace quarry::updater {
namespace {

using test::build_zip;
using test::read_test_file;
using test::TempDir;
using test::write_test_file;

class StagingSwapTest : public ::testing::Test {
 public:
  void SetUp() override {
    write_test_file(target_ / "quarry.exe", "old program");
    write_test_file(target_ / "data/rules.db", "old rules");
    write_test_file(downloads_ / "portable.zip",
                    build_zip({{"app/", ""}, {"app/quarry.exe", "new program"}, {"app/data/rules.db", "new rules"}}));
    write_test_file(stranger_ / "quarry.exe", "a stranger's program");
    write_test_file(stranger_ / "secret.txt", "only root may read this");
    old_ = test::snapshot(target_.path());
  }

  // Stages the archive, lets `tamper` act on the staging path, then installs
  // from the held staging directory as the update does.
  Status update(const std::function<void(const std::string& staging)>& tamper) {
    StageOutcome staged = test::stage_archive_file(downloads_ / "portable.zip", staging_);
    if (!staged.status) return staged.status;
    tamper(staging_);
    Result<platform::Directory> installation = platform::Directory::open(target_.path());
    if (!installation) return installation.error();
    Result<InstallTransaction> transaction = InstallTransaction::begin(*installation, 4242);
    if (!transaction) return transaction.error();
    Status status;
    {
      Result<platform::Directory> source = pick_install_source(staged.staging);
      status = source ? install_tree(*source, *transaction) : Status(source.error());
    }
    removed_ = platform::remove_held_tree(std::move(staged.staging));
    return finish_install(status, *transaction);
  }

  // Renames the staging directory aside, as another program of the user
  // can in its own temporary directory; false where the system refuses:
  // Windows does, as long as the updater holds it open without delete
  // sharing.
  bool move_aside(const std::string& staging) {
#ifdef _WIN32
    const std::u16string from = utf8_to_utf16(staging), to = utf8_to_utf16(aside_);
    return MoveFileExW(reinterpret_cast<const wchar_t*>(from.c_str()), reinterpret_cast<const wchar_t*>(to.c_str()),
                       0) != 0;
#else
    return ::rename(staging.c_str(), aside_.c_str()) == 0;
#endif
  }

  TempDir tmp_, target_, downloads_, stranger_;
  std::string staging_ = tmp_ / "quarry-update-stage-4242";
  std::string aside_ = tmp_ / "moved-aside";
  std::map<std::string, std::string> old_;
  Status removed_;
};

TEST_F(StagingSwapTest, WhatIsPutAtTheStagingPathIsNeverInstalled) {
  const struct {
    const char* name;
    std::function<void(StagingSwapTest&, const std::string&)> replace;
    bool replace_is_link;
  } cases[] = {
      {"a plain directory of a stranger's",
       [](StagingSwapTest&, const std::string& staging) {
         write_test_file(join_path(staging, "app/quarry.exe"), "a stranger's program");
         write_test_file(join_path(staging, "app/extra.dll"), "a stranger's library");
       },
       false},
      {"a link to a directory only root may read",
       [](StagingSwapTest& t, const std::string& staging) { (void)test::plant_link(t.stranger_.path(), staging); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::remove_tree(aside_);
    bool swapped = false;
    const Status status = update([&](const std::string& staging) {
      swapped = move_aside(staging);
      if (swapped) c.replace(*this, staging);
    });
    ASSERT_TRUE(status) << status.error().message;
    // Exactly the archive: what was staged, read through the held handle.
    EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
    EXPECT_EQ(read_test_file(target_ / "data/rules.db"), "new rules");
    EXPECT_EQ(test::list_tree(target_.path()), (std::vector<std::string>{"data/", "data/rules.db", "quarry.exe"}));
    EXPECT_EQ(read_test_file(stranger_ / "secret.txt"), "only root may read this");
#ifdef _WIN32
    EXPECT_FALSE(swapped);  // a held directory is not renamed away
#endif
    EXPECT_TRUE(removed_) << removed_.error().message;
    if (swapped && c.replace_is_link) test::remove_planted_link(staging_);
    (void)platform::remove_tree(staging_);
    write_test_file(target_ / "quarry.exe", "old program");
    write_test_file(target_ / "data/rules.db", "old rules");
  }
}

#ifndef _WIN32
// Inside the staging directory itself (which only a process of ours can
// write): a staged file turned into a FIFO, a device or a link to one.
TEST_F(StagingSwapTest, StagedFilesThatAreNoLongerFilesAreNeverWaitedOnOrCopied) {
  const struct {
    const char* name;
    std::function<bool(const std::string& path)> replace;
    bool fails;  // else the name is skipped, as every link in the staged tree
  } cases[] = {
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, true},
      {"a device", [](const std::string& path) { return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       true},
      {"a link to a device", [](const std::string& path) { return ::symlink("/dev/zero", path.c_str()) == 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool made = false;
    const std::string staged = join_path(staging_, "app/data/rules.db");
    const Status status = update([&](const std::string&) {
      ASSERT_EQ(::unlink(staged.c_str()), 0);
      made = c.replace(staged);
    });
    if (!made) continue;  // no devices can be made here
    if (c.fails) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, "Failed to copy '" + staged + "' to '" + target_ / "data/rules.db" +
                                            "': " + std::string(platform::NOT_A_REGULAR_FILE));
      EXPECT_EQ(test::snapshot(target_.path()), old_);
    } else {
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
      EXPECT_EQ(read_test_file(target_ / "data/rules.db"), "old rules");
      write_test_file(target_ / "quarry.exe", "old program");
    }
  }
}

// Entries of a backup directory that another program put there: recovery
// refuses a record it cannot read safely with one message, and removes a
// tree of any depth, whatever the descriptor limit, without a crash.
TEST(RecoveryTest, HostileBackupEntriesFailWithAMessageOrGo) {
  const auto deep_tree = [](const std::string& at, int depth) {
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
      ::mkdirat(fd, "d", 0700);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  const std::string complete = record_header(999999) + std::string(RECORD_COMPLETE_LINE);
  const struct {
    const char* name;
    std::function<void(const std::string& backup)> plant;
    rlim_t descriptors;  // 0: unchanged
    std::string error;   // after "<record>: "; empty: recovered and removed
  } cases[] = {
      {"a FIFO as the record", [](const std::string& b) { ASSERT_EQ(::mkfifo((b + "/record").c_str(), 0600), 0); }, 0,
       std::string(platform::NOT_A_REGULAR_FILE)},
      {"a sparse 8 GiB record",
       [](const std::string& b) {
         const int fd = ::open((b + "/record").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
         ::close(fd);
       },
       0, "the record is too large"},
      {"a tree deeper than the stack allows",
       [&](const std::string& b) {
         write_test_file(b + "/record", complete);
         deep_tree(b, 15000);
       },
       0, ""},
      {"a tree deeper than the descriptor limit",
       [&](const std::string& b) {
         write_test_file(b + "/record", complete);
         deep_tree(b, 5000);
       },
       64, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir installation, tmp;
    write_test_file(installation / "quarry.exe", "program");
    const std::string backup = installation / ".quarry-update-backup-999999";
    ASSERT_TRUE(platform::create_directories(backup));
    c.plant(backup);
    Result<platform::Directory> held = platform::Directory::open(installation.path());
    ASSERT_TRUE(held);
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    if (c.descriptors != 0) {
      rlimit low = before;
      low.rlim_cur = c.descriptors;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    const Status status =
        recover_interrupted_updates(*held, tmp.path(), std::chrono::milliseconds(100), std::chrono::milliseconds(10));
    ::setrlimit(RLIMIT_NOFILE, &before);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message;
      EXPECT_EQ(test::list_tree(installation.path()), (std::vector<std::string>{"quarry.exe"}));
    } else {
      ASSERT_FALSE(status);
      // Nothing was changed: nothing is said to be unrestored.
      EXPECT_EQ(status.error().message, "An interrupted update could not be undone: " + backup + "/record: " + c.error);
      EXPECT_TRUE(test::exists(backup + "/record"));
    }
    EXPECT_EQ(read_test_file(installation / "quarry.exe"), "program");
  }
}
#endif

// A record another process holds locked may be a running updater's (one
// that takes no installation lock, or one whose lock the system has not let
// go yet): waited for, then the update fails and nothing is touched; once
// its lock is gone, the next recovery undoes it.
TEST(RecoveryTest, ARecordLockedByARunningUpdaterIsWaitedForThenFails) {
  TempDir installation, tmp;
  write_test_file(installation / "quarry.exe", "new program, being installed");
  const std::string backup = installation / ".quarry-update-backup-999999";
  write_test_file(join_path(backup, "record"),
                  record_header(999999) + record_line({RecordedChange::Kind::placed_file, "quarry.exe", ""}));
  Result<platform::Directory> held_backup = platform::Directory::open(backup);
  ASSERT_TRUE(held_backup);
  Result<platform::File> record = held_backup->open_file("record");
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->try_lock());
  Result<platform::Directory> held = platform::Directory::open(installation.path());
  ASSERT_TRUE(held);
  const auto recover = [&](std::chrono::milliseconds wait) {
    return recover_interrupted_updates(*held, tmp.path(), std::chrono::milliseconds(100), std::chrono::milliseconds(10),
                                       wait);
  };
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    SCOPED_TRACE(wait.count());
    const Status status = recover(wait);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "Another update of '" + installation.path() + "' is still running.");
    EXPECT_EQ(read_test_file(installation / "quarry.exe"), "new program, being installed");
    EXPECT_TRUE(test::exists(join_path(backup, "record")));
  }
  record->close();
  *held_backup = platform::Directory();
  ASSERT_TRUE(recover(std::chrono::milliseconds(0)));
  EXPECT_EQ(test::list_tree(installation.path()), std::vector<std::string>{});
}

// A directory an interrupted update made stays when it now holds another
// program's files; the rest of the undo goes on.
TEST(RecoveryTest, ADirectoryItMadeThatNowHoldsOthersFilesStays) {
  TempDir installation, tmp;
  write_test_file(installation / "plugins/mine.txt", "the user's");
  write_test_file(installation / "quarry.exe", "new program");
  write_test_file(join_path(installation / ".quarry-update-backup-999999", "record"),
                  record_header(999999) + record_line({RecordedChange::Kind::created_directory, "plugins", ""}) +
                      record_line({RecordedChange::Kind::placed_file, "quarry.exe", ""}));
  Result<platform::Directory> held = platform::Directory::open(installation.path());
  ASSERT_TRUE(held);
  const Status status =
      recover_interrupted_updates(*held, tmp.path(), std::chrono::milliseconds(100), std::chrono::milliseconds(10));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(test::list_tree(installation.path()), (std::vector<std::string>{"plugins/", "plugins/mine.txt"}));
}

}  // namespace
}  // namespace quarry::updater
