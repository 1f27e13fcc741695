#include "updater/archive_copy.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/path.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace quarry::updater {
namespace {

using test::TempDir;

TEST(ArchiveCopyTest, MemoryHoldsAnEighthOfTheMachineWithinItsBounds) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  struct Case {
    std::uint64_t physical;
    std::uint64_t limit;
  } cases[] = {
      {0, 64 * MiB},              // unknown: a legacy signature's archive still fits
      {256 * MiB, 64 * MiB},      // a small machine
      {8192 * MiB, 1024 * MiB},   // an eighth
      {24576 * MiB, 3072 * MiB},  // this project's CI machines
      {std::uint64_t{1} << 40, ARCHIVE_SIZE_LIMIT},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_copy_limit(c.physical), c.limit) << c.physical;
}

// Whichever storage the copy goes to, it holds the archive's bytes, its
// hash is BLAKE2b-512 of them, a change to the archive's file afterwards
// is not in it, and nothing of it outlives it (on Linux it has no name at
// all).
TEST(ArchiveCopyTest, TheCopyHoldsTheBytesItHashed) {
  TempDir dir;
  std::string bytes(9 << 20, '\0');  // more than two pieces of the copy
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string archive_path = dir / "portable.zip";
  ASSERT_TRUE(platform::write_file(archive_path, bytes));
  ASSERT_TRUE(platform::create_directory(dir / "private"));
  std::array<std::uint8_t, 64> expected{};
  crypto_generichash_blake2b(expected.data(), expected.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), nullptr, 0);
  struct Case {
    const char* name;
    bool hash;
    std::uint64_t memory_limit;
  } cases[] = {
      {"in memory", true, ARCHIVE_SIZE_LIMIT},
      {"in a private file", true, 0},
      {"a legacy signature's, in this process's memory", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<platform::File> archive = platform::open_regular_for_reading(archive_path, false);
    ASSERT_TRUE(archive) << archive.error().message;
    Result<std::unique_ptr<ArchiveCopy>> copy =
        copy_archive(*archive, archive_path, c.hash, dir / "private", c.memory_limit);
    ASSERT_TRUE(copy) << copy.error().message;
    archive->close();
    // The archive's file changed after the copy changes nothing in it.
    ASSERT_TRUE(platform::write_file(archive_path, "something else"));
    std::string read(bytes.size(), '\0');
    ASSERT_EQ((*copy)->source().size(), bytes.size());
    ASSERT_TRUE((*copy)->source().read_exact(0, read.data(), read.size()));
    EXPECT_TRUE(read == bytes);
    if (c.hash) {
      EXPECT_EQ((*copy)->hash(), expected);
      EXPECT_TRUE((*copy)->in_memory().empty());
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>((*copy)->in_memory().data()), (*copy)->in_memory().size()),
                bytes);
    }
#ifndef _WIN32
    EXPECT_TRUE(test::list_tree(dir / "private").empty()) << "the copy has a name";
#endif
    copy->reset();
    EXPECT_TRUE(test::list_tree(dir / "private").empty()) << "the copy outlived its owner";
    ASSERT_TRUE(platform::write_file(archive_path, bytes));
  }
}

}  // namespace
}  // namespace quarry::updater
