#include "updater/stage_archive.h"
#include "updater/staged_directories.h"

#include <gtest/gtest.h>

#include "common/path.h"
#include "platform/platform.h"
#include "support/archive_file.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quarry::updater {
namespace {

using test::build_zip;
using test::list_tree;
using test::noise;
using test::TempDir;
using test::ZipTestEntry;

TEST(HeldDirectoriesTest, AQuarterOfTheDescriptorLimitIsSharedAmongTheWalks) {
  struct Case {
    std::uint64_t limit;
    unsigned walks;
    std::size_t held;
  } cases[] = {
      {1024, 2, 128},      // the usual limit, two extraction workers
      {1024, 1, 256},      // one walk (a rollback)
      {1024, 16, 16},      // many cores
      {64, 16, 8},         // a tight limit still holds a few
      {1024, 0, 256},      // no walk counted: as one
      {1 << 20, 2, 1024},  // a generous limit: no more than a thousand
  };
  for (const Case& c : cases) {
    EXPECT_EQ(held_directories_max(c.limit, c.walks), c.held) << c.limit << " / " << c.walks;
  }
}

class StageArchiveTest : public ::testing::Test {
 protected:
  // Stages `zip`, returning the outcome; the staging directory sits inside a
  // parent of its own, so anything written beside it shows up.
  StageOutcome stage(const std::string& zip) {
    test::write_test_file(archive_, zip);
    StageOutcome out = test::stage_archive_file(archive_, staging_);
    // Let go, so that the tests can look at it by its path (held, it is
    // open to nobody who would not share deleting it, on Windows).
    created_ = out.staging.is_open();
    out.staging = platform::Directory();
    return out;
  }
  std::vector<std::string> staged() { return list_tree(staging_); }
  std::vector<std::string> beside() { return list_tree(parent_.path()); }

  TempDir parent_;
  TempDir other_;
  std::string archive_ = other_ / "portable.zip";
  std::string staging_ = parent_ / "quarry-update-stage-42";
  bool created_ = false;
};

TEST_F(StageArchiveTest, ExtractsFilesAndDirectories) {
  const StageOutcome out = stage(build_zip(
      {{"app/", ""}, {"app/x.exe", "binary", 0}, {"app/lib/deep/y.dll", std::string(50000, 'y')}, {"app/empty/", ""}}));
  ASSERT_TRUE(out.status) << out.status.error().message;
  EXPECT_TRUE(created_);
  EXPECT_EQ(staged(), (std::vector<std::string>{"app/", "app/empty/", "app/lib/", "app/lib/deep/", "app/lib/deep/y.dll",
                                                "app/x.exe"}));
  EXPECT_EQ(test::read_test_file(staging_ + kPathSeparator + "app" + kPathSeparator + "x.exe"), "binary");
}

TEST_F(StageArchiveTest, UnsafeNamesAreSkippedAndNothingLeavesTheStagingDirectory) {
  const StageOutcome out = stage(build_zip({{"../evil.txt", "x"},
                                            {"a/../../evil2.txt", "x"},
                                            {"/abs.txt", "abs"},
                                            {"C:/drive.txt", "drive"},
                                            {"con.txt", "x"},
                                            {"app/x:y.txt", "x"},
                                            {"a/../b.txt", "b"},
                                            {"C:", "nameless"},
                                            {"ok\\win.txt", "w"}}));
  ASSERT_TRUE(out.status) << out.status.error().message;
  EXPECT_EQ(staged(), (std::vector<std::string>{"abs.txt", "b.txt", "drive.txt", "ok/", "ok/win.txt"}));
  EXPECT_EQ(beside()[0], "quarry-update-stage-42/");
  EXPECT_EQ(beside().size(), 1 + staged().size());
}

TEST_F(StageArchiveTest, LaterEntryReplacesEarlierOne) {
  ASSERT_TRUE(stage(build_zip({{"dup.txt", "first and longer"}, {"dup.txt", "second"}})).status);
  EXPECT_EQ(test::read_test_file(staging_ + kPathSeparator + "dup.txt"), "second");
}

TEST_F(StageArchiveTest, Cp437NamesAreDecoded) {
  ASSERT_TRUE(stage(build_zip({{"caf\x82.txt", "x"}})).status);
  EXPECT_EQ(staged(), (std::vector<std::string>{"caf\xC3\xA9.txt"}));
}

TEST_F(StageArchiveTest, EncryptedEntryFailsEvenWhenItsNameIsSkipped) {
  const StageOutcome out = stage(build_zip({{"fine.txt", "x"}, {"../hidden", "xxxxxxxxxxxxdata", 0, 0x0001}}));
  EXPECT_TRUE(created_);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message, "unsupported Zip archive: Password required to decrypt file");
}

TEST_F(StageArchiveTest, ReaderFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"gzip instead of zip", test::gzip("tar"), "invalid Zip archive: "},
      {"checksum", build_zip({{"a", "data", 0, 0, {}, false, 1}}), "Invalid checksum"},
      {"too much data", build_zip({{"a", std::string(9000, 'a'), 8, 0, {}, false, {}, 10}}),
       "File is larger than its declared uncompressed size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StageOutcome out = stage(c.bytes);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message.rfind(c.error, 0), 0u) << out.status.error().message;
    (void)platform::remove_tree(staging_);
  }
}

TEST_F(StageArchiveTest, LeftoverStagingDirectoryIsReplaced) {
  test::write_test_file(staging_ + kPathSeparator + "old" + kPathSeparator + "stale.txt", "stale");
  ASSERT_TRUE(stage(build_zip({{"new.txt", "n"}})).status);
  EXPECT_EQ(staged(), (std::vector<std::string>{"new.txt"}));
}

// Entries are extracted side by side, but the outcome is that of extracting
// them one after another: every file whole, and of several failures the one
// first in the archive's order, even when a later one shows sooner.
TEST_F(StageArchiveTest, ManyEntriesComeOutAsInOrder) {
  std::vector<ZipTestEntry> entries;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "app/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
    entries.push_back({name, std::string(static_cast<std::size_t>(i) * 997 % 70000, static_cast<char>('a' + i % 26)),
                       static_cast<std::uint16_t>(i % 3 == 0 ? 0 : 8)});
  }
  ASSERT_TRUE(stage(build_zip(entries)).status);
  for (const ZipTestEntry& e : entries) {
    std::string path = staging_;
    for (const std::string& part :
         {std::string("app"), e.name.substr(4, e.name.find('/', 4) - 4), e.name.substr(e.name.rfind('/') + 1)}) {
      path += kPathSeparator + part;
    }
    ASSERT_EQ(test::read_test_file(path), e.data) << e.name;
  }
}

TEST_F(StageArchiveTest, FirstFailureInOrderIsReported) {
  const std::string big(4 << 20, 'b');  // its checksum is known bad only at its end
  const ZipTestEntry bad_checksum{"big.bin", big, 8, 0, {}, false, 1};
  const ZipTestEntry encrypted{"../skipped", "xxxxxxxxxxxxdata", 0, 0x0001};
  const ZipTestEntry too_long{"long.bin", std::string(9000, 'l'), 8, 0, {}, false, {}, 10};
  struct Case {
    const char* name;
    std::vector<ZipTestEntry> failing;  // placed at entries 10, 60, 110, ... among good ones
    std::string error;
  };
  const Case cases[] = {
      {"slow checksum before a quick refusal", {bad_checksum, encrypted}, "Invalid checksum"},
      {"quick refusal before a slow checksum",
       {encrypted, bad_checksum},
       "unsupported Zip archive: Password required to decrypt file"},
      {"overlong before checksum",
       {too_long, bad_checksum, encrypted},
       "File is larger than its declared uncompressed size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipTestEntry> entries;
    for (int i = 0; i < 200; ++i) {
      if (i % 50 == 10 && static_cast<std::size_t>(i / 50) < c.failing.size()) {
        entries.push_back(c.failing[static_cast<std::size_t>(i / 50)]);
      } else {
        entries.push_back({"ok/" + std::to_string(i), std::string(20000, 'o')});
      }
    }
    const StageOutcome out = stage(build_zip(entries));
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, c.error);
    (void)platform::remove_tree(staging_);
  }
}

TEST_F(StageArchiveTest, LaterEntryWinsAmongMany) {
  std::vector<ZipTestEntry> entries;
  for (int i = 0; i < 100; ++i) entries.push_back({"f" + std::to_string(i), "early " + std::to_string(i)});
  entries.push_back({"f7", "late"});
  entries.push_back({"F8", "late, other case"});
  ASSERT_TRUE(stage(build_zip(entries)).status);
  EXPECT_EQ(test::read_test_file(staging_ + kPathSeparator + "f7"), "late");
#ifdef _WIN32
  EXPECT_EQ(test::read_test_file(staging_ + kPathSeparator + "f8"), "late, other case");  // one file there
#else
  EXPECT_EQ(test::read_test_file(staging_ + kPathSeparator + "f8"), "early 8");
  EXPECT_EQ(test::read_test_file(staging_ + kPathSeparator + "F8"), "late, other case");
#endif
}

TEST_F(StageArchiveTest, PathThroughAFileFails) {
  // "a" is a file, so "a/b" cannot be created below it; and the failure
  // says where.
  const StageOutcome out = stage(build_zip({{"a", "file"}, {"a/b/", ""}}));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message.rfind(
                "Failed to create '" + join_path(staging_, "a") + std::string(1, kPathSeparator) + "b': ", 0),
            0u)
      << out.status.error().message;
  EXPECT_NE(out.status.error().message.find("(os error "), std::string::npos);
}

#ifndef _WIN32
TEST_F(StageArchiveTest, UnixModesAreKeptWithoutSpecialBits) {
  ZipTestEntry tool{"tool", "#!/bin/sh\n", 0};
  tool.unix_mode = 04755;
  const mode_t old = umask(022);
  ASSERT_TRUE(stage(build_zip({tool, {"doc.txt", "d"}})).status);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((staging_ + "/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((staging_ + "/doc.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(staging_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the staging directory is private
}
#endif

// The update looks for the space before it stages, but the disk may still
// fill up meanwhile (another program writing).
TEST(StageArchiveDiskTest, DiskFillingUpFailsWithTheSystemsText) {
  test::SmallTmpfs disk(512);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  TempDir downloads;
  test::write_test_file(downloads / "portable.zip", build_zip({{"quarry.exe", "new"}, {"big.bin", noise(2 << 20), 0}}));
  const StageOutcome out = test::stage_archive_file(downloads / "portable.zip", disk / "quarry-update-stage-7");
  EXPECT_TRUE(out.staging.is_open());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message, "Failed to write '" + join_path(disk / "quarry-update-stage-7", "big.bin") +
                                            "': No space left on device (os error 28)");
}

// Later entries written side by side fill the disk while the first one is
// still being written; in order, the first one fails on its own checksum
// before the others take any space. Staging reports that, every time.
TEST(StageArchiveDiskTest, DiskFillingUpReportsTheFailureOfExtractionInOrder) {
  test::SmallTmpfs disk(3072);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  ZipTestEntry first{"first.bin", noise(2 << 20), 0};
  first.crc = 0x12345678;  // found wrong only once all of it is written
  std::vector<ZipTestEntry> entries{first};
  for (int i = 0; i < 4; ++i) entries.push_back({"later" + std::to_string(i) + ".bin", noise(1 << 20), 0});
  TempDir downloads;
  test::write_test_file(downloads / "portable.zip", build_zip(entries));
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const std::string staging = disk / "quarry-update-stage-7";
    const StageOutcome out = test::stage_archive_file(downloads / "portable.zip", staging);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, "Invalid checksum");
    (void)platform::remove_tree(staging);
  }
}

TEST(ExtractedSizeTest, CountsWholeBlocksOfWhatWouldBeWritten) {
  TempDir downloads;
  test::write_test_file(downloads / "a.zip", build_zip({{"app/", ""},
                                                        {"app/one.txt", "1"},
                                                        {"app/big.bin", std::string(8193, 'b')},
                                                        {"../outside.txt", std::string(100000, 'x')},
                                                        {"app/empty.txt", ""}}));
  // Blocks: app/, one.txt, big.bin (3), empty.txt (none); files: app and
  // its three files, of which one (app) is a directory.
  EXPECT_EQ(test::extracted_size_of(downloads / "a.zip"),
            (std::optional<ExtractedSize>({4096 + 4096 + 12288 + 0, 4, 1})));
  test::write_test_file(downloads / "bad.zip", "not a zip");
  EXPECT_EQ(test::extracted_size_of(downloads / "bad.zip"), std::nullopt);
}

TEST(PickInstallSourceTest, SingleTopFolderRule) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // with '/' ; trailing '/' makes a directory
    std::string expected;            // "" = the staging directory itself
  };
  const Case cases[] = {
      {"one folder", {"app/x.exe"}, "app"},
      {"folder and file", {"app/x.exe", "readme.txt"}, ""},
      {"one file", {"x.exe"}, ""},
      {"nothing", {}, ""},
      {"hidden file beside the folder", {"app/x.exe", ".hidden"}, ""},
      {"two folders", {"a/", "b/"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir staging;
    for (const std::string& f : c.files) {
      if (f.back() == '/') {
        ASSERT_TRUE(platform::create_directories(staging / f.substr(0, f.size() - 1)));
      } else {
        test::write_test_file(staging / f, "x");
      }
    }
    Result<platform::Directory> held = platform::Directory::open(staging.path());
    ASSERT_TRUE(held);
    Result<platform::Directory> source = pick_install_source(*held);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->path(), c.expected.empty() ? staging.path() : staging / c.expected);
  }
}

}  // namespace
}  // namespace quarry::updater
