/*
 * Drives handle_request through a fake request and checks the status, content type and body it
 * answers with, then tests the query helpers and the token comparison directly. The fixture's
 * send() builds a request, lets the handler consume it and returns what was recorded in an Answer.
 * Each test gets a fresh supervisor state and stop flag, which successive send() calls within that
 * test share. No network or child process is needed.
 */
#include "control/handle_request.h"

#include <gtest/gtest.h>

#include "control/query.h"

namespace quarry::control {
namespace {

// Outlives the request, which the handler destroys. A status still at 0 means that respond was
// never called.
struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  bool body_read = false;
};

// Records into the caller's Answer through a reference, because the fake itself is gone once
// handle_request returns. The Answer must therefore outlive it.
class FakeRequest : public ControlRequest {
 public:
  FakeRequest(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
              Answer& answer, BodyRead body = {BodyRead::Outcome::ok, "", ""})
      : method_(std::move(method)),
        target_(std::move(target)),
        headers_(std::move(headers)),
        answer_(answer),
        body_(std::move(body)) {}
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }
  BodyRead read_body() override {
    // Noted so that tests can prove a route was decided without touching the body.
    answer_.body_read = true;
    return body_;
  }
  Status respond(unsigned status, const std::string& content_type, const std::string& body) override {
    answer_.status = status;
    answer_.content_type = content_type;
    answer_.body = body;
    return {};
  }

 private:
  std::string method_, target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Answer& answer_;
  BodyRead body_;
};

class HandleRequestTest : public ::testing::Test {
 protected:
  // Sends the right token and an empty, readable body unless told otherwise. The handler's Status
  // is discarded, so a test sees only what was answered.
  Answer send(const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers = {{"X-Quarry-Helper-Token", "s3cret"}},
              BodyRead body = {BodyRead::Outcome::ok, "", ""}) {
    Answer answer;
    (void)handle_request(context_, std::make_unique<FakeRequest>(method, target, std::move(headers), answer, body));
    return answer;
  }
  // Declared before context_, which holds a reference to it: members are built in this order and
  // destroyed in reverse.
  std::atomic<bool> stop_requested_{false};
  ControlContext context_{"s3cret", std::make_shared<supervisor::SupervisorState>(), stop_requested_};
};

// An unknown route without a token must give 401, not 404, so that a caller without the token
// learns nothing about the routes. "s3creT" has the right length and tests the byte comparison,
// while "s3cre" tests the length check.
TEST_F(HandleRequestTest, TokenCheckComesFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    unsigned status;
  };
  const Case cases[] = {
      {"no header", {}, "/ping", 401},
      {"no header, unknown route", {}, "/nothing", 401},
      {"wrong token", {{"X-Quarry-Helper-Token", "s3creT"}}, "/ping", 401},
      {"prefix of the token", {{"X-Quarry-Helper-Token", "s3cre"}}, "/ping", 401},
      {"lower-case name", {{"x-quarry-helper-token", "s3cret"}}, "/ping", 200},
      {"wrong first, right second",
       {{"X-Quarry-Helper-Token", "bad"}, {"X-Quarry-Helper-Token", "s3cret"}},
       "/ping",
       401},
      {"right first, wrong second",
       {{"X-Quarry-Helper-Token", "s3cret"}, {"X-Quarry-Helper-Token", "bad"}},
       "/ping",
       200},
      {"bearer is not accepted", {{"Authorization", "Bearer s3cret"}}, "/ping", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = send("GET", c.target, c.headers);
    EXPECT_EQ(a.status, c.status);
    if (a.status == 401) {
      EXPECT_EQ(a.body, "unauthorized");
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    }
  }
}

// Covers route normalisation and the method rule. Only start looks at the method, and it compares
// case-sensitively, so "post" gets 405 while DELETE on ping works.
TEST_F(HandleRequestTest, Routes) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/ping", 200, "s3cret"},
      {"DELETE", "ping", 200, "s3cret"},
      {"GET", "//ping//", 200, "s3cret"},
      {"GET", "/PING", 200, "s3cret"},
      {"GET", "/Ping/?x=1", 200, "s3cret"},
      {"GET", "/ping/x", 404, "not found"},
      {"GET", "/p%69ng", 404, "not found"},
      {"GET", "/", 404, "not found"},
      {"GET", "", 404, "not found"},
      {"GET", "/start", 405, "method not allowed"},
      {"post", "/start", 405, "method not allowed"},
      {"POST", "/status", 200, R"({"hasProcess":false,"isRunning":false,"apiReady":false,"startupLogGap":false})"},
      {"GET", "/stop", 200, R"({"success":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer a = send(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Holds for start too, since its 405 is decided before the body is read.
    EXPECT_FALSE(a.body_read);
    // The expected type follows from the expected body: a 200 whose body opens with '{' is JSON,
    // the rest is text. front() needs every case to have a non-empty body.
    EXPECT_EQ(a.content_type, c.status == 200 && c.body.front() == '{' ? "application/json; charset=utf-8"
                                                                       : "text/plain; charset=utf-8");
  }
  // The table includes a stop, which must leave the flag alone; only shutdown sets it.
  EXPECT_FALSE(stop_requested_);
}

TEST_F(HandleRequestTest, StartBodies) {
  // Kept without braces so that each case can append fields or trailing text. The binary path does
  // not exist, so a body that parses gets as far as the supervisor and fails there without
  // starting anything.
  const std::string fields =
      R"("singBoxPath":"/nonexistent/sing-box","configPath":"c","workingDirectory":"w","logPath":"","resultFilePath":"","apiAddress":"http://127.0.0.1:9090")";
  struct Case {
    std::string body;
    bool valid;
  };
  // Objects may omit apiSecret and carry unknown fields, but not repeat a known one. The array
  // form goes by position and needs all seven entries, so six are refused even though the last may
  // be null. After the value only white space may follow.
  const Case cases[] = {
      {"{" + fields + "}", true},
      {"{" + fields + R"(,"apiSecret":null})", true},
      {"{" + fields + R"(,"apiSecret":"x","extra":{"a":[1,{"b":null}]}})", true},
      {"{" + fields + "}  \r\n", true},
      {R"(["/nonexistent/sing-box","c","w","","","http://x",null])", true},
      {R"(["/nonexistent/sing-box","c","w","","","http://x"])", false},
      {"{" + fields + R"(,"configPath":"again"})", false},
      {R"({"singBoxPath":"s","configPath":"c","workingDirectory":"w","logPath":"","resultFilePath":""})", false},
      {"{" + fields + R"(,"apiSecret":5})", false},
      {"{" + fields + "} x", false},
      {"{" + fields + "}{}", false},
      {"", false},
      {"null", false},
      {"\"text\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = send("POST", "/start", {{"X-Quarry-Helper-Token", "s3cret"}}, {BodyRead::Outcome::ok, c.body, ""});
    if (c.valid) {
      EXPECT_EQ(a.status, 200u);
      // This error can come only from the supervisor, so it proves that the body was accepted and
      // its first field arrived intact.
      EXPECT_EQ(a.body, R"({"success":false,"error":"sing-box binary not found: /nonexistent/sing-box"})");
    } else {
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(a.body, R"({"success":false,"error":"invalid payload"})");
      // The refusal looks like JSON but is sent as text, unlike the command results.
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    }
  }
  // An oversized body gets the same 400 as a malformed one, whereas a failed read gets no answer
  // from the handler at all.
  const Answer too_large =
      send("POST", "/start", {{"X-Quarry-Helper-Token", "s3cret"}}, {BodyRead::Outcome::too_large, "", ""});
  EXPECT_EQ(too_large.status, 400u);
  const Answer failed =
      send("POST", "/start", {{"X-Quarry-Helper-Token", "s3cret"}}, {BodyRead::Outcome::failed, "", "reset"});
  EXPECT_EQ(failed.status, 0u);  // dropped: the endpoint answers an empty 500
}

// Nothing is running here, so the forced stop succeeds and the flag is set in the same call.
TEST_F(HandleRequestTest, ShutdownStopsAndSetsTheFlag) {
  const Answer a = send("GET", "/shutdown");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"success":true})");
  EXPECT_TRUE(stop_requested_);
}

// Neither pid is usable: "-5" has a minus sign and 99999999999 exceeds UINT32_MAX (4294967295).
// Both count as absent, so the stop still succeeds and the status afterwards shows no process.
TEST_F(HandleRequestTest, StopByPidRecordsIt) {
  EXPECT_EQ(send("GET", "/stop?pid=-5").body, R"({"success":true})");
  EXPECT_EQ(send("GET", "/status").body,
            R"({"hasProcess":false,"isRunning":false,"apiReady":false,"startupLogGap":false})");
  EXPECT_EQ(send("GET", "/stop?pid=99999999999").body, R"({"success":true})");
  EXPECT_EQ(send("GET", "/status").body,
            R"({"hasProcess":false,"isRunning":false,"apiReady":false,"startupLogGap":false})");
}

// Malformed escapes stay as written, while a lone %ff is a valid escape but invalid UTF-8 and
// becomes U+FFFD. Keys are decoded too, so "%41" is stored as "A", apart from "a".
TEST(QueryTest, DecodeAndParse) {
  EXPECT_EQ(decode_query_component("a%2Bb+c"), "a+b c");
  EXPECT_EQ(decode_query_component("100%"), "100%");
  EXPECT_EQ(decode_query_component("%zz"), "%zz");
  EXPECT_EQ(decode_query_component("%4"), "%4");
  EXPECT_EQ(decode_query_component("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_query_component("%C3%A9"), "\xC3\xA9");
  const auto q = parse_query("force=1&force=0&&pid&a=b=c&%41=x");
  EXPECT_EQ(q.at("force"), "0");
  EXPECT_EQ(q.at("pid"), "");
  EXPECT_EQ(q.at("a"), "b=c");
  EXPECT_EQ(q.at("A"), "x");
  struct Case {
    const char* query;
    std::optional<std::uint64_t> value;
  };
  // "%2B7" decodes to "+7", which is a number, but a bare "+7" decodes to " 7", which is not.
  // "N=7" shows that keys are case-sensitive.
  for (const Case c : {Case{"n=7", 7}, Case{"n=%2B7", 7}, Case{"n=+7", std::nullopt}, Case{"n=-5", std::nullopt},
                       Case{"n=99999999999", std::nullopt}, Case{"N=7", std::nullopt}, Case{"n=", std::nullopt}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_number(parse_query(c.query), "n", UINT32_MAX), c.value);
  }
}

// Two empty strings are equal, and the leading space shows that nothing is trimmed before
// comparing.
TEST(ConstantTimeEqualsTest, Basics) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_FALSE(constant_time_equals(" abc", "abc"));
}

}  // namespace
}  // namespace quarry::control
