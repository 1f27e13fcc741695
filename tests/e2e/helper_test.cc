// The helper mode end to end: the built executable over real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/path.h"
#include "platform/platform.h"
#include "support/helper_process.h"
#include "support/http_client.h"
#include "support/terminate_process.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quarry {
namespace {

using test::http_request;
using test::json_escape;
using test::kAuth;
using test::read_test_file;
using test::TempDir;
using test::wait_ready;
using Helper = test::HelperProcess;

TEST(HelperTest, WholeCycleOverTheControlApi) {
  // tmp is the helper's own temporary directory and work holds the client's files. Keeping them
  // apart lets the last check show that the helper left nothing behind.
  TempDir tmp, work;
  const std::uint16_t port = test::free_port();
  Helper helper({"--port", std::to_string(port), "--token", "t0ken"}, tmp.path());
  ASSERT_TRUE(wait_ready(port));

  const test::HttpAnswer ping = http_request(port, "GET", "/ping", kAuth);
  EXPECT_EQ(ping.body, "t0ken");
  EXPECT_EQ(ping.content_type, "text/plain; charset=utf-8");
  // Without the token the answer is 401; with it, an unknown path gives 404 and a known path with
  // the wrong method 405.
  EXPECT_EQ(http_request(port, "GET", "/ping").status, 401);
  EXPECT_EQ(http_request(port, "GET", "/nothing", kAuth).status, 404);
  EXPECT_EQ(http_request(port, "GET", "/start", kAuth).status, 405);
  EXPECT_EQ(http_request(port, "GET", "/status", kAuth).body,
            R"({"hasProcess":false,"isRunning":false,"apiReady":false,"startupLogGap":false})");
  EXPECT_EQ(http_request(port, "POST", "/start", kAuth, "{}").body, R"({"success":false,"error":"invalid payload"})");

  const std::string config = work / "config.txt";
  // The out lines come back as startup log entries, "starting up" as number 1, and wait keeps the
  // process running until it is stopped.
  test::write_test_file(config, "out starting up\nhttp 200\nout listening\nwait\n");
  const std::string body = test::start_body(config, work.path(), work / "sing-box.log", work / "result.json");
  const test::HttpAnswer started = http_request(port, "POST", "/start", kAuth, body);
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.content_type, "application/json; charset=utf-8");
  // The pid differs from run to run, so only the text before it is compared.
  EXPECT_EQ(started.body.rfind("{\"success\":true,\"pid\":", 0), 0u) << started.body;
  // The result file must hold the same bytes as the HTTP answer.
  EXPECT_EQ(read_test_file(work / "result.json"), started.body);

  test::HttpAnswer status;
  // The output reaches the log some time after the start has been answered, so this polls for
  // about five seconds (100 times 50 ms).
  for (int i = 0; i < 100; ++i) {
    // Entries are numbered from 1, so asking for those after 0 includes the first.
    status = http_request(port, "GET", "/status?afterStartupLogSequence=0", kAuth);
    if (status.body.find("listening") != std::string::npos) break;
    test::sleep_ms(50);
  }
  EXPECT_NE(status.body.find(R"("isRunning":true,"apiReady":false)"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"({"sequence":1,"message":"starting up"})"), std::string::npos) << status.body;

  const test::HttpAnswer stopped = http_request(port, "POST", "/stop?force=1", kAuth);
  EXPECT_EQ(stopped.body, R"({"success":true})");
  // There is no polling here: the stop must have taken effect by the time /stop answers.
  EXPECT_NE(http_request(port, "GET", "/status", kAuth).body.find(R"("isRunning":false)"), std::string::npos);

  EXPECT_EQ(http_request(port, "GET", "/shutdown", kAuth).body, R"({"success":true})");
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(test::list_tree(tmp.path()).empty());
}

#ifndef _WIN32
// The client names the log file; a FIFO there (with or without a reader)
// or a file with another name elsewhere is never opened for writing: the
// start fails with its message at once, and the helper goes on serving.
TEST(HelperTest, LogFileThatIsNoFileOfItsOwnFailsTheStartOnly) {
  // elsewhere holds the file that must survive, outside the folder the client names.
  TempDir tmp, work, elsewhere;
  const std::uint16_t port = test::free_port();
  Helper helper({"--port", std::to_string(port), "--token", "t0ken"}, tmp.path());
  ASSERT_TRUE(wait_ready(port));
  const std::string config = work / "config.txt";
  test::write_test_file(config, "out hello\nwait\n");
  test::write_test_file(elsewhere / "kept.txt", "precious");
  const std::string fifo = work / "fifo.log", linked = work / "linked.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link is a regular file too, so a check of the file type alone would let it pass, and a
  // write to it would change kept.txt.
  ASSERT_EQ(::link((elsewhere / "kept.txt").c_str(), linked.c_str()), 0);
  // A reader that never reads: opening for writing then succeeds at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK lets the read end open although nobody has the FIFO open for writing.
  ASSERT_GE(reader, 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {{fifo, "The log file is not a regular file: " + fifo},
               {linked, "The log file has other hard links: " + linked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const test::HttpAnswer started =
        http_request(port, "POST", "/start", kAuth, test::start_body(config, work.path(), c.path));
    // The path stands inside a JSON string in the answer, so the expected text is escaped the same
    // way.
    EXPECT_EQ(started.body, "{\"success\":false,\"error\":\"" + json_escape(c.error) + "\"}");
    // Asked after each refusal, to show that the failed start did not block or end the helper.
    EXPECT_EQ(http_request(port, "GET", "/ping", kAuth).body, "t0ken");
  }
  ::close(reader);
  // Without a reader the open fails at once with the system's text.
  const test::HttpAnswer unread =
      http_request(port, "POST", "/start", kAuth, test::start_body(config, work.path(), fifo));
  // This is ENXIO on Linux, the result of a non-blocking open for writing on a FIFO without a
  // reader. A blocking open would hang here until a reader came.
  EXPECT_EQ(unread.body, R"x({"success":false,"error":"No such device or address (os error 6)"})x");
  // The content is unchanged, so nothing was truncated or appended through the link.
  EXPECT_EQ(read_test_file(elsewhere / "kept.txt"), "precious");
  EXPECT_EQ(http_request(port, "GET", "/shutdown", kAuth).body, R"({"success":true})");
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(20)), 0);
}
#endif

TEST(HelperTest, WithoutSettingsEndsAtOnceWritingNothing) {
  TempDir tmp;
  // No settings at all, port 0, a blank token and no token: all four count as nothing to serve,
  // which ends with 0 and not as an error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--port", "0", "--token", "t"}, {"--port", "80", "--token", " "}, {"--port", "80"}}) {
    Helper helper(args, tmp.path());
    EXPECT_EQ(helper.wait_exit(std::chrono::seconds(10)), 0);
  }
  EXPECT_TRUE(test::list_tree(tmp.path()).empty());
}

TEST(HelperTest, PortInUseFailsWithTheSystemText) {
  TempDir tmp;
  const std::uint16_t port = test::free_port();
  Helper first({"--port", std::to_string(port), "--token", "t0ken"}, tmp.path());
  // The first helper must hold the port before the second starts, or it would be open which of the
  // two fails.
  ASSERT_TRUE(wait_ready(port));
  Helper second({"--port", std::to_string(port), "--token", "t0ken"}, tmp.path());
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(10)), 1);
  const std::string log = read_test_file(tmp / "quarry-helper-error.log");
#ifdef _WIN32
  // Only the number is compared, since Windows words the message in the system's language.
  EXPECT_NE(log.find("(os error 10048)"), std::string::npos) << log;
#else
  EXPECT_EQ(log, "Address already in use (os error 98)");
#endif
}

TEST(HelperTest, BadRequestFileFailsAndIsDeleted) {
  TempDir tmp;
  const std::string file = tmp / "request.json";
  // The second "port" key takes up columns 11 to 16, so the error is reported at its closing
  // quote, column 16.
  test::write_test_file(file, R"({"port":1,"port":2})");
  Helper helper({"--request-file", file}, tmp.path());
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(10)), 1);
  EXPECT_EQ(read_test_file(tmp / "quarry-helper-error.log"), "duplicate field `port` at line 1 column 16");
  // The file is deleted even though its content was refused.
  EXPECT_FALSE(test::exists(file));
}

TEST(HelperTest, RequestFileStartsTheService) {
  TempDir tmp;
  const std::uint16_t port = test::free_port();
  const std::string file = tmp / "request.json";
  // The expiry lies far ahead, so the request is still valid whenever the test runs.
  test::write_test_file(file, "{\"port\":" + std::to_string(port) +
                                  ",\"token\":\"t0ken\",\"parentPid\":0,\"expiresAtUtc\":\"2999-01-01T00:00:00Z\"}");
  // The command line names port 1 as well; that the helper gets ready on the other port shows that
  // the request file wins.
  Helper helper({"--request-file", file, "--port", "1"}, tmp.path());
  ASSERT_TRUE(wait_ready(port));
  EXPECT_FALSE(test::exists(file));
  EXPECT_EQ(http_request(port, "GET", "/shutdown", kAuth).status, 200);
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(10)), 0);
}

TEST(HelperTest, EndsWithTheClientProcess) {
  TempDir tmp;
  // This client ends by itself after a short sleep, which has to outlast the helper's start.
  Result<platform::ChildProcess> client =
      platform::spawn_with_pipes(test::built_program("quarry-test-child"), {"sleep", "1500"}, "");
  ASSERT_TRUE(client);
  const std::uint16_t port = test::free_port();
  Helper helper({"--port", std::to_string(port), "--token", "t0ken", "--parent-pid", std::to_string(client->pid())},
                tmp.path());
  ASSERT_TRUE(wait_ready(port));
  (void)client->wait();
  // Nobody sends /shutdown here, so the exit can only come from the end of the client.
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(10)), 0);
}

TEST(HelperTest, ClientKilledDuringTheSettleTimeTakesSingBoxAlong) {
  TempDir tmp, work;
  // Much longer than the sleep in the test above: this client ends only when it is killed.
  Result<platform::ChildProcess> client =
      platform::spawn_with_pipes(test::built_program("quarry-test-child"), {"sleep", "600000"}, "");
  ASSERT_TRUE(client);
  const std::uint16_t port = test::free_port();
  Helper helper({"--port", std::to_string(port), "--token", "t0ken", "--parent-pid", std::to_string(client->pid())},
                tmp.path());
  ASSERT_TRUE(wait_ready(port));
  const std::string config = work / "config.txt";
  test::write_test_file(config, "wait\n");
  // The request runs on its own thread because /start does not answer until the start has settled,
  // and the client has to die before that. The answer is dropped, as the helper may end without
  // giving one.
  std::thread start([&] { (void)http_request(port, "POST", "/start", kAuth, test::start_body(config, work.path())); });
  // sing-box has been started and the start is settling: the client dies now.
  for (int i = 0; i < 500 && !test::exists(config + ".pid"); ++i) test::sleep_ms(5);
  platform::kill_process_tree(client->pid());
  (void)client->wait();
  // The thread refers to locals of this test, so it is joined before any assertion below can
  // return.
  start.join();
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(10)), 0);
  const std::string pid = read_test_file(config + ".pid");
  // Without this check a process that never started would make stoul throw on the placeholder
  // text.
  ASSERT_NE(pid, "<missing>");
  EXPECT_FALSE(platform::is_process_running(static_cast<std::uint32_t>(std::stoul(pid))));
}

// A crash of the helper, or an end from outside, must not leave sing-box
// running unsupervised (possibly elevated, holding its ports).
TEST(HelperTest, KilledHelperTakesSingBoxAlong) {
  TempDir tmp, work;
  const std::uint16_t port = test::free_port();
  Helper helper({"--port", std::to_string(port), "--token", "t0ken"}, tmp.path());
  ASSERT_TRUE(wait_ready(port));
  const std::string config = work / "config.txt";
  test::write_test_file(config, "wait\n");
  const test::HttpAnswer started = http_request(port, "POST", "/start", kAuth, test::start_body(config, work.path()));
  ASSERT_EQ(started.body.rfind("{\"success\":true,\"pid\":", 0), 0u) << started.body;
  // The prefix checked above is 22 characters long, so the digits start at index 22, and stoul
  // stops at the first character after them: {"success":true,"pid":4711} gives 4711.
  const auto sing_box = static_cast<std::uint32_t>(std::stoul(started.body.substr(22)));
  // Proves that the process was alive before the kill; otherwise finding it gone below would mean
  // nothing.
  ASSERT_TRUE(platform::is_client_process_alive(sing_box));

  test::terminate_process(helper.pid());
  // Any exit code but -1 will do, since a killed process does not choose its own.
  EXPECT_NE(helper.wait_exit(std::chrono::seconds(10)), -1);
  // Gone at once; the slack is for slow test machines.
  bool gone = false;
  // 150 rounds of 20 ms allow about three seconds.
  for (int i = 0; i < 150 && !gone; ++i) {
    gone = !platform::is_client_process_alive(sing_box);
    if (!gone) test::sleep_ms(20);
  }
  EXPECT_TRUE(gone) << "sing-box " << sing_box << " outlived the helper";
  // Cleans up after a failure, so that the process does not outlive the test run.
  if (!gone) platform::kill_process_tree(sing_box);
}

TEST(HelperTest, StopSignalFileStopsSingBoxButNotTheHelper) {
  TempDir tmp, install, work;
  // A private copy of the executable: the stop-signal file lives beside it.
  const std::string exe = install / executable_file_name("quarry-helper");
  ASSERT_TRUE(platform::copy_file(test::built_program("quarry-helper"), exe));
  const std::string signal = install / ".quarry-stop-signal";
  // Left over from before the start: the helper has to remove it and must not take it as a signal
  // for the sing-box started later.
  test::write_test_file(signal, "stale");
  const std::uint16_t port = test::free_port();
  // The parent is the test process itself, which outlives the helper, so the watch on the parent
  // cannot end it early.
  Helper helper({"--port", std::to_string(port), "--token", "t0ken", "--parent-pid",
                 std::to_string(platform::current_process_id())},
                tmp.path(), exe);
  ASSERT_TRUE(wait_ready(port));
  EXPECT_FALSE(test::exists(signal));  // the stale one is gone

  const std::string config = work / "config.txt";
  test::write_test_file(config, "wait\n");
  // The payload is an array, so the values count by position: the executable, the config and the
  // working directory come first. The paths are escaped because backslashes in them would break
  // the JSON.
  const std::string body = "[\"" + json_escape(test::built_program("quarry-sing-box-standin")) + "\",\"" +
                           json_escape(config) + "\",\"" + json_escape(work.path()) + "\",\"\",\"\",\"\",null]";
  ASSERT_EQ(http_request(port, "POST", "/start", kAuth, body).body.rfind("{\"success\":true", 0), 0u);
  // The file is empty: its existence is the signal, not its content.
  test::write_test_file(signal, "");
  bool stopped = false;
  for (int i = 0; i < 100 && !stopped; ++i) {
    stopped = http_request(port, "GET", "/status", kAuth).body.find(R"("isRunning":false)") != std::string::npos;
    if (!stopped) test::sleep_ms(50);
  }
  EXPECT_TRUE(stopped);
  // Removed at once, or (Windows: the watchdog woke while the file was still
  // open here) by a later pass: the watchdog keeps passing while it exists.
  for (int i = 0; i < 500 && test::exists(signal); ++i) test::sleep_ms(20);
  EXPECT_FALSE(test::exists(signal));
  // The signal ends sing-box alone; the helper still answers and has to be shut down separately.
  EXPECT_EQ(http_request(port, "GET", "/ping", kAuth).status, 200);
  EXPECT_EQ(http_request(port, "GET", "/shutdown", kAuth).status, 200);
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(10)), 0);
}

#ifndef _WIN32
// An installer replacing the executable's folder (removed, then made anew)
// while the helper runs from it: a stop-signal file made in the new folder
// still stops sing-box.
TEST(HelperTest, StopSignalInTheFolderMadeAnewStopsSingBox) {
  TempDir tmp, install, work;
  const std::string exe = install / executable_file_name("quarry-helper");
  ASSERT_TRUE(platform::copy_file(test::built_program("quarry-helper"), exe));
  const std::uint16_t port = test::free_port();
  Helper helper({"--port", std::to_string(port), "--token", "t0ken", "--parent-pid",
                 std::to_string(platform::current_process_id())},
                tmp.path(), exe);
  ASSERT_TRUE(wait_ready(port));
  const std::string config = work / "config.txt";
  test::write_test_file(config, "wait\n");
  const std::string body = "[\"" + json_escape(test::built_program("quarry-sing-box-standin")) + "\",\"" +
                           json_escape(config) + "\",\"" + json_escape(work.path()) + "\",\"\",\"\",\"\",null]";
  ASSERT_EQ(http_request(port, "POST", "/start", kAuth, body).body.rfind("{\"success\":true", 0), 0u);

  (void)platform::remove_tree(install.path());
  // A running program can be deleted on POSIX systems, and the process keeps working from the
  // removed file. The removal's own result is ignored because this line checks the outcome.
  ASSERT_FALSE(test::exists(install.path()));
  // Same path but a new directory: a watch tied to the old one would not see the file made next.
  ASSERT_TRUE(platform::create_directories(install.path()));
  test::write_test_file(install / ".quarry-stop-signal", "");
  bool stopped = false;
  // Up to about 20 seconds (400 times 50 ms), four times the limit in the test above.
  for (int i = 0; i < 400 && !stopped; ++i) {
    stopped = http_request(port, "GET", "/status", kAuth).body.find(R"("isRunning":false)") != std::string::npos;
    if (!stopped) test::sleep_ms(50);
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(http_request(port, "GET", "/shutdown", kAuth).status, 200);
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(10)), 0);
}
#endif

TEST(HelperTest, RawRequestsKeepAliveAndPipelining) {
  TempDir tmp;
  const std::uint16_t port = test::free_port();
  Helper helper({"--port", std::to_string(port), "--token", "t0ken"}, tmp.path());
  ASSERT_TRUE(wait_ready(port));
  // Both requests go out in one write. The first leaves the connection open and the second asks to
  // close it, so two answers must come back on one connection.
  const std::string two_pings =
      "GET /ping HTTP/1.1\r\nHost: x\r\nX-Quarry-Helper-Token: t0ken\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: x\r\nX-Quarry-Helper-Token: t0ken\r\nConnection: close\r\n\r\n";
  const std::string answers = test::raw_exchange(port, two_pings);
  EXPECT_EQ(answers.find("HTTP/1.1 200"), 0u) << answers;
  // Searching from index 10 skips the match at 0, so this one can only be the second answer.
  EXPECT_NE(answers.find("HTTP/1.1 200", 10), std::string::npos) << answers;
  EXPECT_EQ(test::raw_exchange(port, "GARBAGE\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
  const std::string continued =
      test::raw_exchange(port,
                         "POST /start HTTP/1.1\r\nHost: x\r\nX-Quarry-Helper-Token: t0ken\r\nExpect: 100-continue\r\n"
                         "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  // The interim answer has to come first, even though the body was sent along with the header.
  EXPECT_EQ(continued.find("HTTP/1.1 100 Continue"), 0u) << continued;
  EXPECT_NE(continued.find("invalid payload"), std::string::npos) << continued;
  const std::string huge = test::raw_exchange(
      port, "POST /start HTTP/1.1\r\nHost: x\r\nX-Quarry-Helper-Token: t0ken\r\nContent-Length: 10000000000\r\n\r\n");
  // The length does not fit in 32 bits and no body follows, so the refusal must come from the
  // header alone.
  EXPECT_NE(huge.find("HTTP/1.1 400"), std::string::npos) << huge;
  EXPECT_EQ(http_request(port, "GET", "/ping", kAuth).status, 200);
}

#ifndef _WIN32
TEST(HelperTest, CurlAndTheHiddenToken) {
  if (!platform::is_regular_file("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  TempDir tmp;
  const std::uint16_t port = test::free_port();
  Helper helper({"--port", std::to_string(port), "--token", "t0ken"}, tmp.path());
  ASSERT_TRUE(wait_ready(port));
  // The token was passed as an argument, which other local users can usually read in /proc. By the
  // time the helper is ready it must be gone from there.
  EXPECT_EQ(read_test_file("/proc/" + std::to_string(helper.pid()) + "/cmdline").find("t0ken"), std::string::npos);
  // A client that shares no code with the tests must get the same status text.
  const test::RunResult curl = test::run_program(
      "/usr/bin/curl",
      {"-s", "-H", "X-Quarry-Helper-Token: t0ken", "http://127.0.0.1:" + std::to_string(port) + "/status"}, tmp.path());
  EXPECT_EQ(curl.standard_output, R"({"hasProcess":false,"isRunning":false,"apiReady":false,"startupLogGap":false})");
}
#endif

}  // namespace
}  // namespace quarry
