/*
 * Checks the splitter against a table of lines, then the quoting by sending arguments through both
 * directions. The cases are written in UTF-8 and go through a small adapter, since the splitter
 * itself takes UTF-16; only the surrogate test calls the UTF-16 interface directly, because UTF-8
 * input cannot carry an unpaired surrogate that far.
 */
#include "common/windows_command_line.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace quarry {
namespace {

std::vector<std::string> split(const std::string& line) {
  const std::vector<std::u16string> parts = split_windows_command_line(utf8_to_utf16(line));
  std::vector<std::string> out;
  // Dereferencing is sound here: utf8_to_utf16 yields only whole pairs, and the splitter cuts and
  // drops only at blanks, quotes and backslashes, so no pair is torn apart.
  for (const auto& p : parts) out.push_back(*utf16_to_utf8(p));
  return out;
}

TEST(WindowsCommandLineTest, SplitsByTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> expected;  // program name first
  };
  const Case cases[] = {
      {"prog", {"prog"}},
      {"", {""}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog  a\t\tb  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\q.exe\" x", {"C:\\Program Files\\q.exe", "x"}},
      // The program name: quotes only group, backslashes are plain.
      {"\"a\\\"b c", {"a\\b", "c"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog \"\"", {"prog", ""}},
      {"prog \"\" x", {"prog", "", "x"}},
      {"prog a\\b", {"prog", "a\\b"}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},
      {"prog a\\\"b", {"prog", "a\"b"}},          // 1 backslash + quote: literal quote
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},  // 2 backslashes + quote: one backslash, grouping
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},    // 3 backslashes + quote
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},      // two quotes inside quotes: one literal
      {"prog \"a\\\\\"", {"prog", "a\\"}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
      {"prog C:\\dir\\", {"prog", "C:\\dir\\"}},
      {"prog --quarry-update --target \"C:\\x y\\\\\"", {"prog", "--quarry-update", "--target", "C:\\x y\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // An empty line still expects one element, the empty program name. In the row with a backslash
    // before a quote in the program name, the backslash stays and the quote closes the group, so
    // the blank after b ends the name.
    EXPECT_EQ(split(c.line), c.expected);
  }
}

TEST(WindowsCommandLineTest, ArgumentsDropTheProgramAndRefuseUnpairedSurrogates) {
  EXPECT_EQ(windows_command_line_arguments(u"q.exe --quarry-update"), (std::vector<std::string>{"--quarry-update"}));
  std::u16string bad = u"q.exe --quarry-update --target x";
  bad.push_back(0xD800);
  // One bad argument refuses the whole line, although the arguments before it are well formed.
  EXPECT_FALSE(windows_command_line_arguments(bad));
  // An unpaired surrogate in the program name is never looked at.
  std::u16string odd_program = u"q";
  odd_program.push_back(0xDC00);
  odd_program += u" a";
  EXPECT_EQ(windows_command_line_arguments(odd_program), (std::vector<std::string>{"a"}));
}

TEST(WindowsCommandLineTest, QuotingRoundTrips) {
  // Chosen for the spots where quoting can go wrong: an empty argument, quotes with and without a
  // backslash before them, and trailing backslashes both with and without blanks that force quotes
  // around the argument.
  const std::vector<std::string> arguments = {
      "run",        "-c",      "C:\\config dir\\config.json", "",          "a\"b",
      "trailing\\", "two\\\\", "C:\\dir with space\\",        "tab\there", "\\\\server\\share",
      "\"",         "a\\\"b"};
  const std::string line = build_windows_command_line("C:\\Program Files\\sing-box.exe", arguments);
  const std::vector<std::string> back = split(line);
  // ASSERT rather than EXPECT, as the lines below index into the result and must not run when it
  // is too short.
  ASSERT_EQ(back.size(), arguments.size() + 1);
  EXPECT_EQ(back[0], "C:\\Program Files\\sing-box.exe");
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    SCOPED_TRACE(arguments[i]);
    EXPECT_EQ(back[i + 1], arguments[i]);
  }
  // The exact text is checked too, because a round trip would also succeed with needless quotes
  // around a plain word.
  EXPECT_EQ(quote_windows_argument("plain"), "plain");
  EXPECT_EQ(quote_windows_argument("a b"), "\"a b\"");
  EXPECT_EQ(quote_windows_argument(""), "\"\"");
}

}  // namespace
}  // namespace quarry
