/*
 * Runs both rules over tables of plain values, with no real links, processes or environment
 * variables involved.
 */
#include "platform/posix_rules.h"

#include <gtest/gtest.h>

namespace quarry::platform {
namespace {

// The two owners are varied separately because one foreign owner is enough to refuse: kOther's
// link in root's directory and root's link in kOther's directory both expect false.
TEST(PosixRulesTest, OnlyLinksOfRootOrOfThisUserAreFollowed) {
  constexpr std::uint32_t kRoot = 0, kSelf = 1000, kOther = 1001;
  const struct {
    const char* what;
    std::uint32_t link, directory, effective;
    bool trusted;
  } cases[] = {
      {"root's link in root's directory, as root", kRoot, kRoot, kRoot, true},
      {"root's link in root's directory, as a user", kRoot, kRoot, kSelf, true},
      {"a user's link, as root", kOther, kRoot, kRoot, false},
      {"root's link in a user's directory, as root", kRoot, kOther, kRoot, false},
      {"a user's link in the user's home, as root", kOther, kOther, kRoot, false},
      {"one's own link in one's own directory", kSelf, kSelf, kSelf, true},
      {"one's own link in root's directory", kSelf, kRoot, kSelf, true},
      {"another user's link, as a user", kOther, kSelf, kSelf, false},
      {"root's link in another user's directory, as a user", kRoot, kOther, kSelf, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the loop go on, so one run reports every
    // failing row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(link_is_trusted(c.link, c.directory, c.effective), c.trusted);
  }
}

TEST(PosixRulesTest, TheRestartedClientIsTheUserWhoseClientWasReplaced) {
  using Text = std::optional<std::string_view>;
  // Where several sources are set, their ids differ, so the result shows which one was taken:
  // 1000, 1001 and 1002 in the first row give 1000.
  const struct {
    const char* what;
    std::optional<std::uint32_t> owner;
    Text pkexec, sudo;
    // The last three rows use 5 here so that a bad text read as 0 would show: 4294967296 is 2^32
    // and would wrap to 0.
    std::uint32_t own, expected;
  } cases[] = {
      {"the client's owner first", 1000, "1001", "1002", 0, 1000},
      {"the client's owner, even root", 0, "1001", std::nullopt, 0, 0},
      {"then pkexec's user", std::nullopt, "1001", "1002", 0, 1001},
      {"then sudo's user", std::nullopt, std::nullopt, "1002", 0, 1002},
      {"then our own", std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {"a damaged pkexec value is passed over", std::nullopt, "10x", "1002", 0, 1002},
      {"an empty one too", std::nullopt, "", std::nullopt, 5, 5},
      {"a negative one too", std::nullopt, "-1", std::nullopt, 5, 5},
      {"one past 32 bits too", std::nullopt, "4294967296", std::nullopt, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(restart_user(c.owner, c.pkexec, c.sudo, c.own), c.expected);
  }
}

}  // namespace
}  // namespace quarry::platform
