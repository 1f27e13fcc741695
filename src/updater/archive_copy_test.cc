#include "updater/archive_copy.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <thread>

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

char byte_at(std::uint64_t index) {
  std::uint64_t z = index * 0x9E3779B97F4A7C15u;
  z ^= z >> 31;
  return static_cast<char>((z * 0xBF58476D1CE4E5B9u) >> 56);
}

// The copying thread and the hashing one: every piece written is hashed,
// in order and whole, even when the hash falls behind by a full ring; a
// failure, whichever side of a piece it hits, ends the copy with its own
// text; a source that ends early ends the copy there. Each case with the
// thread and without (when none can be started); a deadlock hangs here.
TEST(ArchiveCopyTest, PiecesAreHashedAsWrittenAndAFailureEndsTheCopy) {
  constexpr std::uint64_t piece = COPY_PIECE;
  struct Case {
    const char* name;
    std::uint64_t size;       // what the copy is told
    std::uint64_t available;  // what the source holds
    int fail_read = -1;       // the read (0 = the first) that fails
    int fail_write = -1;      // the write that fails
    const char* error;        // nullptr: the copy succeeds
  } cases[] = {
      {"nothing", 0, 0, -1, -1, nullptr},
      {"less than a piece", 1000, 1000, -1, -1, nullptr},
      {"more pieces than the ring holds", 2 * COPY_PIECES * piece + 17, 2 * COPY_PIECES * piece + 17, -1, -1, nullptr},
      {"the source ends early", 5 * piece, 2 * piece + 3, -1, -1, nullptr},
      {"the source is longer than it was", 2 * piece, 4 * piece, -1, -1, nullptr},
      {"the first read fails", 4 * piece, 4 * piece, 0, -1, "read failed"},
      {"a read past the ring fails", 12 * piece, 12 * piece, 10, -1, "read failed"},
      {"the first write fails", 4 * piece, 4 * piece, -1, 0, "write failed"},
      {"the last write fails", 10 * piece, 10 * piece, -1, 9, "write failed"},
  };
  for (const Case& c : cases) {
    for (bool own_thread : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (own_thread ? ", own thread" : ", one thread"));
      std::atomic<std::uint64_t> read = 0;
      std::atomic<int> reads = 0;
      int writes = 0;
      std::string written, hashed;
      written.reserve(static_cast<std::size_t>(std::min(c.size, c.available)));
      hashed.reserve(written.capacity());
      const PieceIo io{
          .read = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
            if (reads++ == c.fail_read) return make_error("read failed");
            const std::uint64_t at = read;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, c.available - at));
            for (std::size_t i = 0; i < n;) {  // a byte for each 4 KiB: no two pieces alike
              const std::size_t run = std::min<std::size_t>(n - i, 4096 - (at + i) % 4096);
              std::memset(buffer + i, byte_at((at + i) / 4096), run);
              i += run;
            }
            read = at + n;
            return n;
          },
          .write = [&](std::string_view bytes) -> Status {
            if (writes++ == c.fail_write) return make_error("write failed");
            written += bytes;
            return {};
          },
          .hash =
              [&](std::string_view bytes) {
                // The first piece waits while the copy fills the ring: a
                // copy that did not wait for the hash in turn would write
                // over this piece's buffer now.
                if (own_thread && hashed.empty()) {
                  while (reads < static_cast<int>(COPY_PIECES) && read < std::min(c.size, c.available)) {
                    std::this_thread::yield();
                  }
                  for (int i = 0; i < 2000 && reads <= static_cast<int>(COPY_PIECES); ++i) std::this_thread::yield();
                }
                hashed += bytes;
              },
      };
      Status status = copy_in_pieces(io, c.size, own_thread);
      if (c.error == nullptr) {
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(written.size(), std::min(c.size, c.available));
        EXPECT_TRUE(hashed == written) << "hashed " << hashed.size() << " of " << written.size();
      } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, c.error);
        EXPECT_EQ(written.compare(0, hashed.size(), hashed), 0) << "hashed what was not written";
      }
    }
  }
}

}  // namespace
}  // namespace quarry::updater
