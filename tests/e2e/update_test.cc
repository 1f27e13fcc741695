// The update mode end to end: the built executable over archives made here.
#include <gtest/gtest.h>

#include <chrono>

#include "common/path.h"
#include "platform/platform.h"
#include "support/planted_link.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quarry {
namespace {

using test::build_zip;
using test::list_tree;
using test::noise;
using test::read_test_file;
using test::TempDir;
using test::write_test_file;
using test::ZipTestEntry;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_file(target_ / "quarry.exe", "old program");
    write_test_file(target_ / "user.cfg", "kept");
  }
  test::RunResult update(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--quarry-update"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_program(test::built_program("quarry-helper"), args, tmp_.path());
  }
  test::RunResult update_with(const std::string& zip, std::vector<std::string> extra = {}) {
    write_test_file(archive_, zip);
    std::vector<std::string> args = {"--archive", archive_, "--target", target_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return update(args);
  }
  std::string log() { return read_test_file(tmp_ / "quarry-helper-update-error.log"); }
  // Nothing but the failure log may remain in the temporary directory: the
  // staging directory is always removed.
  std::vector<std::string> temp_contents() { return list_tree(tmp_.path()); }

  TempDir tmp_, target_, downloads_;
  std::string archive_ = downloads_ / "portable.zip";
};

TEST_F(UpdateTest, InstallsTheSingleTopFolderAndRestarts) {
  const std::string client = read_test_file(test::built_program("quarry-test-child"));
  ZipTestEntry program{"quarry-1.2/client", client};
  program.unix_mode = 0755;
  const test::RunResult r = update_with(build_zip({{"quarry-1.2/", ""},
                                                   program,
                                                   {"quarry-1.2/quarry.exe", "new program"},
                                                   {"quarry-1.2/data/rules.db", std::string(20000, 'r')}}),
                                        {"--restart", "client", "--pid", "0"});
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
  EXPECT_EQ(read_test_file(target_ / "user.cfg"), "kept");
  EXPECT_EQ(read_test_file(target_ / "data/rules.db"), std::string(20000, 'r'));
  EXPECT_TRUE(temp_contents().empty());
  // The restarted client runs in the installation directory, with no arguments.
  // The tools write their files whole (a new file renamed into place).
  for (int i = 0; i < 500 && !test::exists(target_ / "restarted.txt"); ++i) test::sleep_ms(20);
  EXPECT_NE(read_test_file(target_ / "restarted.txt").find("args=0"), std::string::npos);
  // The updater has ended; the client it started lives on.
  for (int i = 0; i < 500 && !test::exists(target_ / "alive.txt"); ++i) test::sleep_ms(20);
  EXPECT_EQ(read_test_file(target_ / "alive.txt"), "alive");
}

// The updater run from inside the installation, its own program in the
// archive: Windows lets a running program be renamed but not written over,
// so it is set aside, and what could not be removed while it ran goes with
// the next update.
TEST_F(UpdateTest, ReplacesTheRunningUpdatersOwnProgram) {
  const std::string name = executable_file_name("quarry-helper");
  const std::string self = target_ / name;
  ASSERT_TRUE(platform::copy_file(test::built_program("quarry-helper"), self));
  write_test_file(archive_, build_zip({{name, "new updater"}, {"quarry.exe", "new program"}}));
  test::RunResult r =
      test::run_program(self, {"--quarry-update", "--archive", archive_, "--target", target_.path()}, tmp_.path());
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_EQ(read_test_file(self), "new updater");
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");

  r = update_with(build_zip({{"quarry.exe", "newer program"}}));
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_EQ(list_tree(target_.path()), (std::vector<std::string>{name, "quarry.exe", "user.cfg"}));
  EXPECT_EQ(read_test_file(self), "new updater");
}

TEST_F(UpdateTest, SeveralTopLevelEntriesInstallTheStagingDirectory) {
  ASSERT_EQ(update_with(build_zip({{"app/x.exe", "x"}, {"readme.txt", "r"}})).exit_code, 0) << log();
  EXPECT_EQ(list_tree(target_.path()),
            (std::vector<std::string>{"app/", "app/x.exe", "quarry.exe", "readme.txt", "user.cfg"}));
}

TEST_F(UpdateTest, ValidationMessages) {
  TempDir dir;
  write_test_file(dir / "file", "not a directory");
  write_test_file(archive_, build_zip({{"a", "a"}}));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "Archive path is missing."},
      {{"--archive", archive_}, "Target directory is missing."},
      {{"--archive", dir / "missing.zip", "--target", target_.path()},
       "Archive path does not exist: " + dir / "missing.zip"},
      {{"--archive", dir.path(), "--target", target_.path()}, "Archive path does not exist: " + dir.path()},
      {{"--archive", archive_, "--target", dir / "file"}, "Target directory does not exist: " + dir / "file"},
      {{"--pid", "--archive", archive_}, "invalid digit found in string"},
      {{"--target"}, "Missing value for --target."},
      {{"--archive", archive_, "--target", target_.path(), "--signature", archive_ + ".minisig"},
       "This build checks no signatures: --signature cannot be used."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(update(c.args).exit_code, 1);
    EXPECT_EQ(log(), c.message);
  }
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "old program");
}

TEST_F(UpdateTest, HelpDoesNothingElse) {
  write_test_file(archive_, build_zip({{"quarry.exe", "new"}}));
  const test::RunResult r = update({"--archive", archive_, "--target", target_.path(), "--pid", "1", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.standard_output.back(), '\n');
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "old program");
}

TEST_F(UpdateTest, BadArchivesLeaveTheInstallationUntouched) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"tar.gz", test::gzip(std::string(4000, 't')), "invalid Zip archive: "},
      {"checksum", build_zip({{"quarry.exe", "new"}, {"z", "data", 0, 0, {}, false, 7}}), "Invalid checksum"},
      {"encrypted", build_zip({{"quarry.exe", "new"}, {"secret", "xxxxxxxxxxxxdata", 0, 1}}),
       "unsupported Zip archive: Password required to decrypt file"},
      {"truncated",
       [] {
         std::string z = build_zip({{"quarry.exe", noise(30000)}});
         return z.substr(0, z.size() / 2);
       }(),
       "invalid Zip archive: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_with(c.bytes).exit_code, 1);
    EXPECT_EQ(log().rfind(c.message_prefix, 0), 0u) << log();
    EXPECT_TRUE(read_test_file(target_ / "quarry.exe") == "old program");
    EXPECT_EQ(temp_contents(), (std::vector<std::string>{"quarry-helper-update-error.log"}));
  }
}

// 40 entries sharing one 2 MB kernel: 11 KB that would write 80 MB.
TEST_F(UpdateTest, ZipBombOfOverlappingEntriesIsRefusedBeforeExtraction) {
  const test::RunResult r = update_with(test::build_quoted_overlap_zip(40, 2'000'000));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(log(), "invalid Zip archive: overlapping entries");
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "old program");
  EXPECT_EQ(list_tree(target_.path()), (std::vector<std::string>{"quarry.exe", "user.cfg"}));
  EXPECT_EQ(temp_contents(), (std::vector<std::string>{"quarry-helper-update-error.log"}));
}

// Staging is on the installation's volume: too little room there is said
// before anything is written, naming the volume and both figures (a block
// for the small file, and the 2 MiB one); a small temporary directory's
// volume takes nothing of the update and does not stop it.
TEST_F(UpdateTest, TooLittleFreeSpaceIsReportedBeforeAnythingIsTouched) {
  for (const bool installation_on_it : {false, true}) {
    SCOPED_TRACE(installation_on_it ? "installation on the small volume" : "temporary directory on the small volume");
    test::SmallTmpfs disk(512);
    if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
    write_test_file(archive_, build_zip({{"quarry.exe", "new program"}, {"big.bin", noise(2 << 20), 0}}));
    const std::string target = installation_on_it ? disk / "install" : target_.path();
    const std::string temp = installation_on_it ? tmp_.path() : disk.path();
    if (installation_on_it) write_test_file(disk / "install/quarry.exe", "old program");
    const std::vector<std::string> before = list_tree(target);
    const test::RunResult r = test::run_program(test::built_program("quarry-helper"),
                                                {"--quarry-update", "--archive", archive_, "--target", target}, temp);
    if (!installation_on_it) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(read_test_file(join_path(target, "quarry.exe")), "new program");
      EXPECT_EQ(list_tree(temp), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    const std::string message = read_test_file(join_path(temp, "quarry-helper-update-error.log"));
    const std::string prefix = "Not enough free space on " + disk.path() + ": the update needs 2101248 bytes and ";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find(" bytes are free."), std::string::npos) << message;
    EXPECT_EQ(list_tree(target), before);
    EXPECT_EQ(read_test_file(join_path(target, "quarry.exe")), "old program");
    EXPECT_EQ(list_tree(temp), (std::vector<std::string>{"quarry-helper-update-error.log"}));
  }
}

// Staged files are renamed into place, not copied: the archive's files take
// room once on the installation's volume (3 MiB holds the 2 MiB update,
// where a staged copy and an installed one would need 4 MiB).
TEST_F(UpdateTest, StagedFilesTakeRoomOnceOnTheInstallationsVolume) {
  test::SmallTmpfs disk(3072);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  const std::string big = noise(2 << 20);
  write_test_file(archive_, build_zip({{"quarry.exe", "new program"}, {"big.bin", big, 0}}));
  write_test_file(disk / "install/quarry.exe", "old program");
  ASSERT_TRUE(platform::create_directories(disk / "tmp"));
  const std::string target = disk / "install";
  const test::RunResult r =
      test::run_program(test::built_program("quarry-helper"),
                        {"--quarry-update", "--archive", archive_, "--target", target}, disk / "tmp");
  EXPECT_EQ(r.exit_code, 0) << read_test_file(disk / "tmp/quarry-helper-update-error.log");
  EXPECT_EQ(list_tree(target), (std::vector<std::string>{"big.bin", "quarry.exe"}));
  EXPECT_TRUE(read_test_file(target + "/big.bin") == big);
}

// Bytes are not all a volume runs out of: 200 empty files fit in any free
// space, not in a file system that has 100 more files left.
TEST_F(UpdateTest, TooFewFreeInodesAreReportedBeforeAnythingIsTouched) {
  test::SmallTmpfs disk(4096, 100);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  std::vector<ZipTestEntry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({"data/" + std::to_string(i) + ".txt", ""});
  write_test_file(archive_, build_zip(entries));
  write_test_file(disk / "install/quarry.exe", "old program");
  const std::string target = disk / "install";
  const test::RunResult r =
      test::run_program(test::built_program("quarry-helper"),
                        {"--quarry-update", "--archive", archive_, "--target", target}, tmp_.path());
  EXPECT_EQ(r.exit_code, 1);
  // The archive's 200 files and their directory, that directory once more
  // (staged and installed), and the backup directory with its record and
  // the staging directory.
  const std::string prefix = "Not enough free space on " + disk.path() + ": the update needs 205 inodes and ";
  EXPECT_EQ(log().rfind(prefix, 0), 0u) << log();
  EXPECT_NE(log().find(" inodes are free."), std::string::npos) << log();
  EXPECT_EQ(list_tree(target), (std::vector<std::string>{"quarry.exe"}));
}

#ifndef _WIN32
// An elevated updater installs nothing that other users may write, whatever
// the archive asks for and whatever umask it was started with.
TEST_F(UpdateTest, ElevatedUpdateInstallsNothingWritableByOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ZipTestEntry open_to_all{"tool", "#!/bin/sh\n"};
  open_to_all.unix_mode = 0777;
  ZipTestEntry group_writable{"data.txt", "d"};
  group_writable.unix_mode = 0664;
  const mode_t before = ::umask(0);
  const test::RunResult r = update_with(build_zip({open_to_all, group_writable}));
  ::umask(before);
  ASSERT_EQ(r.exit_code, 0) << log();
  struct stat st {};
  ASSERT_EQ(::stat((target_ / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((target_ / "data.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}
#endif

// One updater per installation: a second one waits for the lock within its
// wait time, then fails with its message and touches nothing.
TEST_F(UpdateTest, ASecondUpdaterWaitsForTheInstallationLockThenFails) {
  Result<platform::Directory> held = platform::Directory::open(target_.path());
  ASSERT_TRUE(held);
  Result<std::optional<platform::File>> lock = held->try_lock(".quarry-update-backup-lock");
  ASSERT_TRUE(lock && *lock);
  const test::RunResult r = update_with(build_zip({{"quarry.exe", "new program"}}), {"--wait-seconds", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(log(), "Another update of '" + target_.path() + "' is still running.");
  held->unlock(std::move(**lock), ".quarry-update-backup-lock");  // and its file with it
  EXPECT_EQ(list_tree(target_.path()), (std::vector<std::string>{"quarry.exe", "user.cfg"}));
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "old program");
  EXPECT_EQ(update({"--archive", archive_, "--target", target_.path()}).exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
}

// Two updaters started at once on one installation: the second waits for
// the first; at the end one version is there whole, nothing lost, nothing
// of either run left.
TEST_F(UpdateTest, TwoUpdatersAtOnceLeaveOneVersionWhole) {
  const auto version = [](const std::string& tag, bool damaged_late) {
    std::vector<ZipTestEntry> entries{{"quarry.exe", "program " + tag}};
    for (int i = 0; i < 150; ++i) entries.push_back({"data/" + std::to_string(i) + ".txt", tag + noise(2000)});
    entries.push_back({"last-" + tag + ".txt", tag});
    if (damaged_late) entries.back().crc = 0x12345678;
    return entries;
  };
  // What an installation holds after `archives` went over the old one, in
  // that order (an update replaces and adds, never removes).
  const auto expected = [](std::initializer_list<std::vector<ZipTestEntry>> archives) {
    std::map<std::string, std::string> tree{{"quarry.exe", "old program"}, {"user.cfg", "kept"}};
    for (const std::vector<ZipTestEntry>& entries : archives) {
      for (const ZipTestEntry& e : entries) {
        tree[e.name] = e.data;
        if (e.name.find('/') != std::string::npos) tree[e.name.substr(0, e.name.find('/') + 1)] = "";
      }
    }
    return tree;
  };
  const struct {
    const char* name;
    bool second_damaged;
  } cases[] = {{"both good", false}, {"the second fails late", true}};
#ifdef _WIN32
  constexpr int kRounds = 2;  // Wine starts programs slowly
#else
  constexpr int kRounds = 4;
#endif
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      ASSERT_TRUE(platform::remove_tree(target_.path()));
      write_test_file(target_ / "quarry.exe", "old program");
      write_test_file(target_ / "user.cfg", "kept");
      const std::vector<ZipTestEntry> a = version("A", false), b = version("B", c.second_damaged);
      write_test_file(downloads_ / "a.zip", build_zip(a));
      write_test_file(downloads_ / "b.zip", build_zip(b));
      std::vector<platform::ChildProcess> runs;
      for (const char* zip : {"a.zip", "b.zip"}) {
        Result<platform::ChildProcess> run = test::start_program(
            test::built_program("quarry-helper"),
            {"--quarry-update", "--archive", downloads_ / zip, "--target", target_.path()}, tmp_.path());
        ASSERT_TRUE(run);
        runs.push_back(std::move(*run));
      }
      Result<int> first = runs[0].wait(), second = runs[1].wait();
      ASSERT_TRUE(first && second);
      EXPECT_EQ(*first, 0) << log();
      const std::map<std::string, std::string> now = test::snapshot(target_.path());
      if (c.second_damaged) {
        EXPECT_EQ(*second, 1);
        EXPECT_TRUE(now == expected({a})) << list_tree(target_.path()).size();
      } else {
        EXPECT_EQ(*second, 0) << log();
        EXPECT_TRUE(now == expected({a, b}) || now == expected({b, a})) << list_tree(target_.path()).size();
      }
      const std::vector<std::string> left = temp_contents();
      EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"quarry-helper-update-error.log"});
    }
  }
}

TEST_F(UpdateTest, TraversalNamesAreSkipped) {
  ASSERT_EQ(update_with(build_zip({{"../escape.txt", "x"},
                                   {"..\\escape2.txt", "x"},
                                   {"sub/../../escape3.txt", "x"},
                                   {"NUL.txt", "x"},
                                   {"good.txt", "g"}}))
                .exit_code,
            0)
      << log();
  EXPECT_EQ(list_tree(target_.path()), (std::vector<std::string>{"good.txt", "quarry.exe", "user.cfg"}));
  EXPECT_EQ(list_tree(downloads_.path()), (std::vector<std::string>{"portable.zip"}));
  EXPECT_TRUE(temp_contents().empty());
}

TEST_F(UpdateTest, Zip64AndDuplicateNames) {
  ZipTestEntry big{"quarry.exe", std::string(70000, 'z')};
  big.zip64 = true;
  ASSERT_EQ(update_with(build_zip({{"quarry.exe", "first"}, big}, {.zip64_end = true})).exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), std::string(70000, 'z'));
}

// Windows stops at MAX_PATH (260) unless a path is in its extended-length
// form; the update must neither fail there nor leave its staging tree.
TEST_F(UpdateTest, PathsPastMaxPathInstallAndLeaveNothing) {
  std::string deep;
  for (int i = 0; i < 6; ++i) deep += std::string(48, static_cast<char>('a' + i)) + "/";
  const std::string name = deep + "leaf.txt";  // about 300 characters below the staging directory
  ASSERT_GT(name.size() + tmp_.path().size(), 300u);
  const test::RunResult r = update_with(build_zip({{"top/" + name, "deep data"}, {"top/quarry.exe", "new"}}));
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / name), "deep data");
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new");
  EXPECT_TRUE(temp_contents().empty());
}

TEST_F(UpdateTest, WaitsForTheClientToExit) {
  Result<platform::ChildProcess> client =
      platform::spawn_with_pipes(test::built_program("quarry-test-child"), {"sleep", "1500"}, "");
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  const test::RunResult r = update_with(build_zip({{"quarry.exe", "new"}}), {"--pid", std::to_string(client->pid())});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exit_code, 0) << log();
  EXPECT_GE(took, 1.0);
  EXPECT_EQ(*client->wait(), 0);  // ended by itself, not killed
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new");
}

#ifndef _WIN32
TEST_F(UpdateTest, ArchiveEncryptedByZipTool) {
  if (!platform::is_regular_file("/usr/bin/zip")) GTEST_SKIP() << "zip is not installed";
  write_test_file(downloads_ / "in/plain.txt", "secret data");
  Result<platform::ChildProcess> zip = platform::spawn_with_pipes(
      "/usr/bin/zip", {"-q", "-P", "password", downloads_ / "enc.zip", "plain.txt"}, downloads_ / "in");
  ASSERT_TRUE(zip);
  ASSERT_EQ(*zip->wait(), 0);
  const test::RunResult r = update({"--archive", downloads_ / "enc.zip", "--target", target_.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(log(), "unsupported Zip archive: Password required to decrypt file");
  EXPECT_FALSE(test::exists(target_ / "plain.txt"));
}
#endif

}  // namespace
}  // namespace quarry
