/*
 * Checks the line buffer through its public methods alone: where long lines are cut, which numbers
 * survive an overflow, when a gap is reported and what a reset forgets. The bulk store is compared
 * with a twin buffer filled line by line, so the single store serves as the reference for it.
 */
#include "supervisor/startup_log_buffer.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace quarry::supervisor {
namespace {

TEST(StartupLogBufferTest, LongLinesAreCutWithAMark) {
  StartupLogBuffer buffer;
  buffer.store(std::string(3000, 'a'));
  // Exactly at the limit, a line is kept whole and gets no mark.
  buffer.store(std::string(2048, 'b'));
  const StartupLogsAfter all = buffer.after(0);
  EXPECT_EQ(all.entries[0].message, std::string(2048, 'a') + "...");
  EXPECT_EQ(all.entries[1].message, std::string(2048, 'b'));
}

TEST(StartupLogBufferTest, CutKeepsUtf8Valid) {
  // "é" is two bytes; put one across the 2048-byte mark at every offset.
  for (std::size_t pad = 2040; pad <= 2048; ++pad) {
    StartupLogBuffer buffer;
    std::string line(pad, 'x');
    // The pattern holds a 2-, a 3- and a 4-byte character, nine bytes in all. The nine pads
    // therefore put the cut once at each of its byte positions, including the character starts,
    // where nothing more is taken off.
    for (int i = 0; i < 10; ++i) line += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    buffer.store(line);
    const std::string message = buffer.after(0).entries[0].message;
    SCOPED_TRACE(pad);
    EXPECT_TRUE(is_valid_utf8(message));
    EXPECT_LE(message.size(), 2048u + 3);
    EXPECT_EQ(message.substr(message.size() - 3), "...");
  }
}

TEST(StartupLogBufferTest, CapacityAndGap) {
  StartupLogBuffer buffer;
  for (int i = 1; i <= 130; ++i) buffer.store("line " + std::to_string(i));
  EXPECT_EQ(buffer.size(), 128u);
  struct Case {
    std::uint64_t after;
    std::size_t count;
    bool gap;
  };
  for (const Case c : {Case{0, 128, true}, Case{1, 128, true}, Case{2, 128, false}, Case{129, 1, false},
                       Case{130, 0, false}, Case{500, 0, false}}) {
    SCOPED_TRACE(c.after);
    const StartupLogsAfter r = buffer.after(c.after);
    EXPECT_EQ(r.entries.size(), c.count);
    EXPECT_EQ(r.gap, c.gap);
  }
  EXPECT_EQ(buffer.after(0).entries.front().sequence, 3u);
  EXPECT_EQ(buffer.after(0).entries.back(), (StartupLogEntry{130, "line 130"}));
}

TEST(StartupLogBufferTest, TailAndReset) {
  StartupLogBuffer buffer;
  EXPECT_FALSE(buffer.tail(10));
  buffer.store("a");
  buffer.store("b");
  buffer.store("c");
  EXPECT_EQ(buffer.tail(10), "a | b | c");
  EXPECT_EQ(buffer.tail(2), "b | c");
  buffer.reset();
  EXPECT_FALSE(buffer.tail(10));
  // An emptied buffer reports no gap, whatever was dropped before.
  EXPECT_FALSE(buffer.after(0).gap);
  buffer.store("again");
  EXPECT_EQ(buffer.after(0).entries[0].sequence, 1u);
}

}  // namespace
}  // namespace quarry::supervisor

namespace quarry::supervisor {
namespace {

TEST(StartupLogBufferTest, StoreAllIsStoreOneByOne) {
  for (const std::size_t count : {0u, 5u, 128u, 129u, 300u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) lines.push_back("line " + std::to_string(i));
    StartupLogBuffer one_by_one, all;
    for (StartupLogBuffer* b : {&one_by_one, &all}) {
      // These lines make the ring wrap in the middle of the new ones. With 300 new lines the last
      // number is 400, so asking after 399 must give just one entry.
      for (int i = 0; i < 100; ++i) b->store("earlier");
    }
    for (const std::string& line : lines) one_by_one.store(line);
    all.store_all(std::vector<std::string_view>(lines.begin(), lines.end()));
    EXPECT_EQ(all.next_sequence(), one_by_one.next_sequence());
    for (const std::uint64_t after : {0u, 50u, 150u, 399u}) {
      EXPECT_EQ(all.after(after).entries, one_by_one.after(after).entries);
      EXPECT_EQ(all.after(after).gap, one_by_one.after(after).gap);
    }
  }
}

}  // namespace
}  // namespace quarry::supervisor
