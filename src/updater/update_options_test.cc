/*
 * Checks the option walk and the integer parser by the fields filled on success and the exact
 * message on failure. The inputs sit at the edges, such as an option with no value, a value that
 * looks like an option, and numbers one past their limit. The tests share no state, so their order
 * does not matter.
 */
#include "updater/update_options.h"

#include <gtest/gtest.h>

namespace quarry::updater {
namespace {

TEST(UpdateOptionsTest, ParsesTheOptions) {
  Result<UpdateOptions> o =
      parse_update_options({"--pid", "+1234", "--archive", "p.zip", "--target", "C:\\App", "--restart", "quarry.exe",
                            "--wait-seconds", "5", "--signature", "p.zip.sig"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->pid, 1234u);
  EXPECT_EQ(o->archive, "p.zip");
  EXPECT_EQ(o->target, "C:\\App");
  EXPECT_EQ(o->restart, "quarry.exe");
  EXPECT_EQ(o->wait_seconds, 5u);
  EXPECT_EQ(o->signature, "p.zip.sig");
  EXPECT_FALSE(o->show_help);
}

TEST(UpdateOptionsTest, Defaults) {
  Result<UpdateOptions> o = parse_update_options({});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->pid);
  EXPECT_FALSE(o->archive);
  EXPECT_FALSE(o->signature);
  EXPECT_EQ(o->wait_seconds, DEFAULT_WAIT_SECONDS);
}

TEST(UpdateOptionsTest, WalkRules) {
  // Last occurrence wins; unknown words are skipped one at a time; values
  // are taken whatever they look like.
  Result<UpdateOptions> o = parse_update_options(
      {"--target", "first", "--unknown", "--target", "second", "stray", "--restart", "--help", "-h"});
  ASSERT_TRUE(o);
  // --unknown takes no value, so the --target after it is still read as an option.
  EXPECT_EQ(o->target, "second");
  EXPECT_EQ(o->restart, "--help");
  // Set by -h alone: the --help before it was consumed as the value of --restart.
  EXPECT_TRUE(o->show_help);
  // Names match exactly.
  Result<UpdateOptions> exact = parse_update_options({"--Target", "x", "--target=y", "-help"});
  ASSERT_TRUE(exact);
  // x is skipped as a stray word, and --target=y is not split at the '='.
  EXPECT_FALSE(exact->target);
  EXPECT_FALSE(exact->show_help);
}

TEST(UpdateOptionsTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A --help before --pid does not end the walk. Where --archive follows --pid, it is taken as the
  // pid and fails at its first '-'. The two large numbers are 2^32 and 2^64, one past what their
  // fields hold.
  const Case cases[] = {
      {{"--pid"}, "Missing value for --pid."},
      {{"--help", "--pid"}, "Missing value for --pid."},
      {{"--archive", "a", "--wait-seconds"}, "Missing value for --wait-seconds."},
      {{"--archive", "a", "--signature"}, "Missing value for --signature."},
      {{"--pid", ""}, "cannot parse integer from empty string"},
      {{"--pid", "-1"}, "invalid digit found in string"},
      {{"--pid", "+"}, "invalid digit found in string"},
      {{"--pid", " 1"}, "invalid digit found in string"},
      {{"--pid", "0x10"}, "invalid digit found in string"},
      {{"--pid", "--archive", "a.zip"}, "invalid digit found in string"},
      {{"--pid", "4294967296"}, "number too large to fit in target type"},
      {{"--wait-seconds", "18446744073709551616"}, "number too large to fit in target type"},
      // Parsing stops at the first failure.
      {{"--pid", "x", "--target"}, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<UpdateOptions> o = parse_update_options(c.args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message, c.error);
  }
}

TEST(UpdateOptionsTest, NumberLimits) {
  EXPECT_EQ(*parse_unsigned("4294967295", 4294967295u), 4294967295u);
  EXPECT_EQ(*parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(*parse_unsigned("0007", 10), 7u);
  // At the second digit, value 1 is above (10 - 1) / 10, which is 0, so it is refused.
  EXPECT_FALSE(parse_unsigned("11", 10));
}

}  // namespace
}  // namespace quarry::updater
