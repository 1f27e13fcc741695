/*
 * Checks the cleaning of single output lines and the splitting of a byte stream into lines.
 * Cleaning is tested against a table and against all byte values; splitting must give the same
 * lines however the input is cut into reads.
 */
#include "supervisor/output_lines.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/text.h"

namespace quarry::supervisor {
namespace {

TEST(CleanOutputLineTest, Table) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  // A bracket run is removed only if a letter closes it: "[1;31m" goes, while "[12]" stays. In
  // "\x1B[5" just the ESC is dropped, as a control character.
  const Case cases[] = {
      {"\x1B[32mINFO\x1B[0m started\r\n", "INFO started"},
      {"[1;31mERROR", "ERROR"},
      {"[info] ready", "[info] ready"},
      {"[12]", "[12]"},
      {"\x1B[5", "[5"},
      {"\x1B[", "["},
      {"a\x1B[2Kb", "ab"},
      {"\x1B[38;5;196mred", "red"},
      {"x[;mY", "xY"},
      {" \t \t ", ""},
      {"\r\n", ""},
      {"", ""},
      {"tab\tinside", "tab\tinside"},
      {"cr\rinside\r\r\n", "cr\rinside"},  // only one CR is taken with the LF; the other is trimmed
      {"bell\x07 del\x7F nul", "bell del nul"},
      {std::string("a\0b", 3), "ab"},
      {"c1\xC2\x85\xC2\x9F end", "c1 end"},
      {"nbsp\xC2\xA0kept", "nbsp\xC2\xA0kept"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"\xE3\x80\x80 wide space trimmed \xE3\x80\x80", "wide space trimmed"},
      {"no newline", "no newline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(clean_output_line(c.raw), c.expected);
    // The existing text shows that appending leaves it alone and that the returned length does not
    // include it.
    std::string appended = "before|";
    EXPECT_EQ(append_clean_output_line(c.raw, appended), c.expected.size());
    EXPECT_EQ(appended, "before|" + c.expected);
  }
}

TEST(CleanOutputLineTest, ResultIsValidUtf8WithoutControls) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Doubling the input also puts the highest bytes directly before the lowest ones.
  const std::string cleaned = clean_output_line(all + all);
  EXPECT_TRUE(is_valid_utf8(cleaned));
  for (const char c : cleaned) {
    // Where char is signed, bytes of UTF-8 sequences are negative and would fail the comparison
    // with 0x20.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\t' || c == '\n' || c == '\r') << int(u);
    EXPECT_NE(u, 0x7F);
  }
}

TEST(LineSplitterTest, SameLinesWhereverTheInputIsSplit) {
  const std::string input = "first\nsecond line\r\n\nlong" + std::string(20000, 'x') + "\nlast";
  const std::vector<std::string> expected = {"first\n", "second line\r\n", "\n",
                                             "long" + std::string(20000, 'x') + "\n", "last"};
  // A split of 1 feeds single bytes, 8192 cuts inside the long line, and 100000 exceeds the input,
  // so it arrives in one piece.
  for (std::size_t split : {1u, 2u, 3u, 5u, 7u, 8192u, 100000u}) {
    SCOPED_TRACE(split);
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    for (std::size_t at = 0; at < input.size(); at += split) {
      splitter.feed(std::string_view(input).substr(at, split), collect);
    }
    splitter.finish(collect);
    EXPECT_EQ(lines, expected);
  }
}

}  // namespace
}  // namespace quarry::supervisor
