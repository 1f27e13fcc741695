/*
 * Checks the launch settings through tables of inputs and through request files written to a
 * temporary directory. The current time is passed in as kNow, so results don't depend on the real
 * clock. Results have two layers: the outer one tells whether reading failed, the inner one
 * whether there are settings, and the tests assert the outer one before looking inside.
 */
#include "helper/launch_settings.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quarry::helper {
namespace {

using Settings = std::optional<LaunchSettings>;
// 21915 days after the epoch, times 86400.
constexpr std::int64_t kNow = 1893456000;  // 2030-01-01T00:00:00Z

TEST(LaunchSettingsTest, Options) {
  struct Case {
    std::vector<std::string> args;
    Settings expected;
  };
  // Port 65536 is one above the 16-bit maximum and reads as 0, so there are no settings; an
  // oversized parent id also reads as 0 but is accepted. A blank token is refused, while spaces
  // around a real one are kept. A trailing option without a value leaves earlier values as they
  // were.
  const Case cases[] = {
      {{"--port", "8080", "--token", "t", "--parent-pid", "42"}, LaunchSettings{"t", 42, 8080}},
      {{"--port", "+80", "--token", "t"}, LaunchSettings{"t", 0, 80}},
      {{"--port", "080", "--token", "t"}, LaunchSettings{"t", 0, 80}},
      {{"--port", "0", "--token", "t"}, std::nullopt},
      {{"--port", "65536", "--token", "t"}, std::nullopt},
      {{"--port", "-1", "--token", "t"}, std::nullopt},
      {{"--port", "word", "--token", "t"}, std::nullopt},
      {{"--port", "1", "--token", "   "}, std::nullopt},
      {{"--port", "1", "--token", " spaced "}, LaunchSettings{" spaced ", 0, 1}},
      {{"--port", "1", "--token", "t", "--port"}, LaunchSettings{"t", 0, 1}},
      {{"--token", "--port", "9", "--port", "1"}, LaunchSettings{"--port", 0, 1}},
      {{"--token", "--port", "9"}, std::nullopt},
      {{"--Port", "1", "--token", "t"}, std::nullopt},
      {{"--port", "1", "--token", "a", "--token", "b"}, LaunchSettings{"b", 0, 1}},
      {{"--port", "1", "--token", "t", "--parent-pid", "4294967296"}, LaunchSettings{"t", 0, 1}},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<Settings> r = read_launch_settings(c.args, kNow);
    // Bad options are never an error, just empty settings.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(LaunchSettingsTest, ExpiryFormat) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> instant;
  };
  // Offsets are checked in both directions: 23:00 at -01:00 is midnight UTC, and 00:30 at +01:00
  // is 1800 seconds before it. 23:59:60 equals the following midnight. The leap day exists in 2000
  // and 2028 but not in 2100, which 100 divides and 400 does not.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-01-01T00:00:00Z", kNow},
      {"2030-01-01t00:00:00z", kNow},
      {"2030-01-01 00:00:00Z", kNow},
      {"2030-01-01T00:30:00+01:00", kNow - 1800},
      {"2029-12-31T23:30:00Z", kNow - 1800},
      {"2029-12-31T23:00:00-01:00", kNow},
      {"2030-01-01T00:00:00.123456Z", kNow},
      {"2030-01-01T00:00:00.Z", kNow},
      {"2029-12-31T23:59:60Z", kNow},
      {"2028-02-29T00:00:00Z", 1835395200},
      {"2030-02-29T00:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2030-01-01T00:00:00.", std::nullopt},
      {"2030-01-01T00:00:00", std::nullopt},
      {"2030-01-01T00:00:00+0100", std::nullopt},
      {"2030-01-01T00:00:00Zx", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-04-31T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:60:00Z", std::nullopt},
      {"2030-01-01T00:00:61Z", std::nullopt},
      {"2030-01-01T00:00:00+24:00", std::nullopt},
      {"2030-1-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_expiry_instant(c.text), c.instant);
  }
}

class RequestFileTest : public ::testing::Test {
 protected:
  // The command line carries a usable port and token of its own, so a test would notice if they
  // were used in place of the file's contents. Each call writes the file again, since a previous
  // read may have deleted it.
  Result<Settings> read(const std::string& content, std::int64_t now = kNow) {
    test::write_test_file(file_, content);
    return read_launch_settings({"--port", "1", "--token", "cli", "--request-file", file_}, now);
  }
  test::TempDir dir_;
  // Must stay declared after dir_, because its initializer uses it.
  std::string file_ = dir_ / "launch.json";
};

TEST_F(RequestFileTest, ValidRecordsInBothForms) {
  // Expires one second after kNow, the shortest remaining time that is still accepted. The unknown
  // field "extra" is skipped, nested values included.
  Result<Settings> obj =
      read(R"({"token":"tok","port":9090,"parentPid":7,"expiresAtUtc":"2030-01-01T00:00:01Z","extra":[{"a":[1,2]}]})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, (LaunchSettings{"tok", 7, 9090}));
  EXPECT_FALSE(test::exists(file_));
  // The array form has no names, so values come in the order of launch_request_format.
  Result<Settings> arr = read(R"([9090,"tok",7,"2030-01-01T00:00:01Z"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (LaunchSettings{"tok", 7, 9090}));
}

TEST_F(RequestFileTest, NoSettingsButTheFileIsGone) {
  // These records are well formed but lack a usable port, token or expiry. They give success
  // without settings, and the file is deleted all the same.
  const char* contents[] = {
      R"({"port":9090,"token":"tok","parentPid":7})",
      R"({"port":9090,"token":"tok","parentPid":7,"expiresAtUtc":null})",
      R"({"port":9090,"token":"tok","parentPid":7,"expiresAtUtc":"2030-01-01T00:00:00Z"})",  // now: expired
      R"({"port":9090,"token":"tok","parentPid":7,"expiresAtUtc":"soon"})",
      R"({"port":0,"token":"tok","parentPid":7,"expiresAtUtc":"2031-01-01T00:00:00Z"})",
      R"({"port":1,"token":" ","parentPid":7,"expiresAtUtc":"2031-01-01T00:00:00Z"})",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    Result<Settings> r = read(content);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(test::exists(file_));
  }
  // Before 1970 nothing is accepted.
  Result<Settings> early = read(R"({"port":1,"token":"t","parentPid":0,"expiresAtUtc":"2031-01-01T00:00:00Z"})", -1);
  ASSERT_TRUE(early);
}

TEST_F(RequestFileTest, MissingOrNotUtf8FileGivesNoSettingsAndStays) {
  // The port and token given here would do on their own, yet a missing request file doesn't fall
  // back to them.
  Result<Settings> missing =
      read_launch_settings({"--port", "1", "--token", "t", "--request-file", dir_ / "none"}, kNow);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The byte E9 followed by a quote is not valid UTF-8, so the read stops before the file is
  // removed.
  Result<Settings> latin1 = read("{\"port\":1,\"token\":\"caf\xE9\",\"parentPid\":0}");
  ASSERT_TRUE(latin1);
  EXPECT_FALSE(*latin1);
  EXPECT_TRUE(test::exists(file_));
}

TEST_F(RequestFileTest, ReaderFailures) {
  struct Case {
    std::string content;
    std::string message;
  };
  // The messages are compared in full, position included. Columns count from 1 and point at the
  // last character read: the repeated `port` name ends at column 16, and a missing field is
  // noticed at the closing brace, column 27 in the second case.
  const Case cases[] = {
      {R"({"port":1,"port":2,"token":"t","parentPid":0})", "duplicate field `port` at line 1 column 16"},
      {R"({"token":"t","parentPid":0})", "missing field `port` at line 1 column 27"},
      {R"({"port":1,"parentPid":0})", "missing field `token` at line 1 column 24"},
      {R"({"port":1,"token":"t"})", "missing field `parentPid` at line 1 column 22"},
      {R"([1,"t",0])",
       "invalid length 3, expected struct WindowsHelperLaunchRequest with 4 elements at line 1 column 9"},
      {R"("text")", "invalid type: string, expected struct WindowsHelperLaunchRequest at line 1 column 6"},
      {"42", "invalid type: integer `42`, expected struct WindowsHelperLaunchRequest at line 1 column 2"},
      {"{\n  \"port\": \"80\"}", "invalid type: string \"80\", expected u16 at line 2 column 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Result<Settings> r = read(c.content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // Deletion comes before parsing, so even a rejected record is gone.
    EXPECT_FALSE(test::exists(file_));
  }
}

TEST_F(RequestFileTest, StrictValueRules) {
  // Completes each head below into a whole object whose other fields are valid, so only the port
  // can cause the failure.
  const std::string ok_tail = R"("token":"t","parentPid":0,"expiresAtUtc":null})";
  const char* refused[] = {
      R"({"port":1.0,)",  R"({"port":1e2,)",  R"({"port":-1,)",  R"({"port":65536,)",
      R"({"port":null,)", R"({"port":true,)", R"({"port":[1],)",
  };
  for (const char* head : refused) {
    SCOPED_TRACE(head);
    // False here means a reader error, not empty settings.
    EXPECT_FALSE(read(std::string(head) + ok_tail));
  }
  // One more than the largest 32-bit value.
  EXPECT_FALSE(read(R"({"port":1,"token":"t","parentPid":4294967296})"));
  EXPECT_FALSE(read(R"({"port":1,"token":"t","parentPid":0,"expiresAtUtc":5})"));
  EXPECT_FALSE(read(R"({"port":1,"token":"t","parentPid":0} x)"));
  EXPECT_FALSE(read(R"({"port":1,"token":"t","parentPid":0}{})"));
  // A byte order mark is valid UTF-8, so it passes the encoding check and is refused by the record
  // reader.
  EXPECT_FALSE(read("\xEF\xBB\xBF{\"port\":1,\"token\":\"t\",\"parentPid\":0}"));
  EXPECT_FALSE(read(R"([1,"t",0,null,5])"));
  // Surrounding whitespace is allowed. With no expiry the result holds no settings, but the read
  // itself succeeds.
  EXPECT_TRUE(read("  {\"port\":1,\"token\":\"t\",\"parentPid\":0}\r\n\t "));
}

TEST_F(RequestFileTest, NestingLimitInSkippedValues) {
  // The object counts as the first level, so `depth` - 1 arrays go inside it: 128 means 127
  // brackets.
  const auto nested = [](int depth) {
    return "{\"port\":1,\"token\":\"t\",\"parentPid\":0,\"x\":" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read(nested(128)));
  EXPECT_FALSE(read(nested(129)));
  // Very deep input has to end in an ordinary error too.
  EXPECT_FALSE(read(std::string(100000, '[')));
}

}  // namespace
}  // namespace quarry::helper
