/*
 * Pins the exact JSON text of the helper's answers, byte for byte, so key order and the leaving
 * out of empty optional fields are part of what is checked. Each test builds a value, writes it
 * and compares the whole string, with no state shared between tests.
 */
#include "records/helper_records.h"

#include <gtest/gtest.h>

namespace quarry::records {
namespace {

TEST(HelperRecordsTest, CommandResults) {
  EXPECT_EQ(write_command_result(CommandResult::started(812)), R"({"success":true,"pid":812})");
  EXPECT_EQ(write_command_result(CommandResult::ok()), R"({"success":true})");
  EXPECT_EQ(write_command_result(CommandResult::failed("config file not found: C:\\c.json")),
            R"({"success":false,"error":"config file not found: C:\\c.json"})");
}

TEST(HelperRecordsTest, StatusAnswers) {
  EXPECT_EQ(write_helper_status({}),
            R"({"hasProcess":false,"isRunning":false,"apiReady":false,"startupLogGap":false})");
  HelperStatus running{true,         true,         false, 812,
                       std::nullopt, std::nullopt, false, std::vector<StartupLogEntry>{{1, "a"}, {2, "b"}}};
  EXPECT_EQ(write_helper_status(running),
            R"({"hasProcess":true,"isRunning":true,"apiReady":false,"pid":812,"startupLogGap":false,)"
            R"("startupLogs":[{"sequence":1,"message":"a"},{"sequence":2,"message":"b"}]})");
  // The exit code is given as the unsigned 4294967295 and cast to 32 signed bits, so the answer
  // must show -1, matching the error text.
  HelperStatus ended{
      true,  false,       false, 812, static_cast<std::int32_t>(4294967295u), "sing-box exited with code -1",
      false, std::nullopt};
  EXPECT_EQ(write_helper_status(ended),
            R"({"hasProcess":true,"isRunning":false,"apiReady":false,"pid":812,"exitCode":-1,)"
            R"("error":"sing-box exited with code -1","startupLogGap":false})");
}

TEST(HelperRecordsTest, StringEscapes) {
  // The NUL is added as a one-character string because a literal would end at it. The slash and
  // the two UTF-8 bytes at the end must come out unescaped.
  const std::string text =
      "tab\t quote\" backslash\\ esc\x1B nl\n cr\r bs\b ff\f nul" + std::string(1, '\0') + " slash/ \xC3\xA9";
  EXPECT_EQ(write_command_result(CommandResult::failed(text)),
            "{\"success\":false,\"error\":\"tab\\t quote\\\" backslash\\\\ esc\\u001b nl\\n cr\\r "
            "bs\\b ff\\f nul\\u0000 slash/ \xC3\xA9\"}");
}

}  // namespace
}  // namespace quarry::records
