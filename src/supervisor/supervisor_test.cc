// The supervisor driven in-process with the sing-box stand-in.
#include "supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/path.h"
#include "support/planted_link.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"
#include "supervisor/probe.h"

namespace quarry::supervisor {
namespace {

using Clock = std::chrono::steady_clock;
using records::CommandResult;
using test::read_test_file;
using test::TempDir;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits up to 10 s for `condition`.
template <class F>
bool eventually(F condition) {
  // The condition is tried before the clock is looked at, so one that already holds costs no
  // sleep. It may run many times, so it must bear being repeated.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    test::sleep_ms(20);
  }
  return true;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)stop_sing_box(*state_, true, std::nullopt); }

  WindowsHelperStartRequest request(const std::string& script, const std::string& name = "config") {
    config_ = dir_ / name;
    test::write_test_file(config_, script);
    return {test::built_program("quarry-sing-box-standin"),
            config_,
            dir_.path(),
            dir_ / "logs/sing-box.log",
            dir_ / "out/result.json",
            "",
            std::nullopt};
  }
  std::string api_address() {
    // Written in one piece; read once it holds the number.
    std::string port;
    EXPECT_TRUE(eventually([&] {
      port = read_test_file(config_ + ".port");
      return port != "<missing>" && !port.empty();
    }));
    return "http://127.0.0.1:" + port;
  }
  std::string log() { return read_test_file(dir_ / "logs/sing-box.log"); }
  // A failed query marks the test as failed but still returns a default status, so it can be
  // called inside a polling condition.
  records::HelperStatus status(std::optional<std::uint64_t> after = std::nullopt) {
    Result<records::HelperStatus> s = query_status(*state_, after);
    EXPECT_TRUE(s);
    return s ? *s : records::HelperStatus{};
  }

  std::shared_ptr<SupervisorState> state_ = std::make_shared<SupervisorState>();
  TempDir dir_;
  std::string config_;
};

TEST_F(SupervisorTest, PathChecks) {
  WindowsHelperStartRequest r = request("wait");
  struct Case {
    std::string binary, config, error;
  };
  // Both paths are missing in the first case, so its message shows that the binary is checked
  // before the config. The second shows that a directory does not pass for a binary.
  const Case cases[] = {
      {dir_ / "no-sing-box", dir_ / "no-config", "sing-box binary not found: " + dir_ / "no-sing-box"},
      {dir_.path(), config_, "sing-box binary not found: " + dir_.path()},
      {r.sing_box_path, dir_ / "no-config", "config file not found: " + dir_ / "no-config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    r.sing_box_path = c.binary;
    r.config_path = c.config;
    const CommandResult result = start_sing_box(state_, r);
    EXPECT_EQ(result, CommandResult::failed(c.error));
    // The result file must hold the same answer as the caller got, for failures too.
    EXPECT_EQ(read_test_file(r.result_file_path), records::write_command_result(result));
    const records::HelperStatus s = status();
    // Nothing was launched, but a recorded error alone makes the status report a process, without
    // a pid.
    EXPECT_TRUE(s.has_process);
    EXPECT_FALSE(s.is_running);
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.pid);
  }
}

TEST_F(SupervisorTest, FailedPathCheckKeepsTheRunningProcess) {
  const CommandResult first = start_sing_box(state_, request("out hello\nwait"));
  ASSERT_TRUE(first.success) << first.error.value_or("");
  // Another name keeps the config of the running process as it is.
  WindowsHelperStartRequest bad = request("wait", "other");
  bad.config_path = dir_ / "missing.json";
  EXPECT_FALSE(start_sing_box(state_, bad).success);
  const records::HelperStatus s = status();
  EXPECT_TRUE(s.is_running);
  EXPECT_EQ(s.pid, first.pid);
  EXPECT_FALSE(s.exit_code);
  // The error of the refused start is shown beside the process that still runs, because a status
  // of a running process carries last_error too.
  EXPECT_EQ(s.error, "config file not found: " + dir_ / "missing.json");
}

TEST_F(SupervisorTest, SuccessfulStartSettlesAndCaptures) {
  const auto start = Clock::now();
  const CommandResult result =
      start_sing_box(state_, request("out \\e[32mINFO\\e[0m started\\r\nerr warning on stderr\nout  \t \nwait"));
  // A start that succeeds has watched the process for the whole 300 ms; 10 ms are allowed for
  // clock differences.
  EXPECT_GE(seconds_since(start), 0.29);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  ASSERT_TRUE(result.pid);
  EXPECT_EQ(read_test_file(dir_ / "out/result.json"), records::write_command_result(result));
  EXPECT_FALSE(test::exists(dir_ / "out/result.json." + std::to_string(platform::current_process_id()) + ".tmp"));

  // The list is absent while nothing is captured, so its presence is tested before its size.
  ASSERT_TRUE(eventually([&] { return status(0).startup_logs && status(0).startup_logs->size() == 2; }));
  const records::HelperStatus s = status(0);
  EXPECT_TRUE(s.is_running);
  EXPECT_EQ(s.pid, result.pid);
  EXPECT_FALSE(s.api_ready);  // no API address
  // The two streams share one numbering; the blank line used none.
  std::vector<std::string> messages;
  for (const auto& e : *s.startup_logs) messages.push_back(e.message);
  // Two threads read the two streams, so either line may come first; sorting makes the comparison
  // independent of that.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"INFO started", "warning on stderr"}));
  EXPECT_EQ(s.startup_logs->back().sequence, 2u);
  EXPECT_FALSE(status(2).startup_logs);  // nothing after the last one: no list at all
  // Only the size is compared, again because the order is open: 13 and 18 bytes, each with its
  // line end.
  ASSERT_TRUE(eventually([&] { return log().size() == std::string("INFO started\nwarning on stderr\n").size(); }));
}

TEST_F(SupervisorTest, ExitWithinSettleTimeQuotesTheLastLines) {
  std::string script;
  for (int i = 1; i <= 15; ++i) script += "out line " + std::to_string(i) + "\n";
  script += "exit 1\n";
  const CommandResult result = start_sing_box(state_, request(script));
  const auto last = [](std::size_t n) {
    std::string lines;
    for (std::size_t i = 16 - n; i <= 15; ++i)
      lines += std::string(i > 16 - n ? " | " : "") + "line " + std::to_string(i);
    return lines;
  };
  // A machine too loaded to run it within the settling time leaves the
  // exit to the status, which quotes its own, longer tail.
  const std::string expected = result.success ? last(STATUS_TAIL_LINES) : last(START_TAIL_LINES);
  if (!result.success) {
    EXPECT_FALSE(result.pid);
    EXPECT_EQ(result.error, expected);
  }
  records::HelperStatus s;
  ASSERT_TRUE(eventually([&] {
    s = status();
    return !s.is_running;
  }));
  EXPECT_TRUE(s.has_process);
  EXPECT_EQ(s.exit_code, 1);
  // If the start saw the exit, its shorter quote is already in last_error, and the status must not
  // replace it with its own.
  EXPECT_EQ(s.error, expected);
  // The failed start returns no pid, but the status still knows which process it was.
  EXPECT_TRUE(s.pid);
}

// Lines printed just before a quick exit are still in the pipes when the
// exit is noticed (on a loaded machine the capture runs late); the start
// waits for them, every time.
TEST_F(SupervisorTest, QuickExitQuotesItsLastLinesEveryTime) {
  // Whether the lines are still in the pipes is a matter of timing, so a single round could pass
  // by luck.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    // Two lines fit into the 10-line tail of the start as well as the 12-line tail of the status,
    // so the text is the same whichever notices the exit.
    const std::string expected = "first " + std::to_string(i) + " | last";
    const CommandResult result =
        start_sing_box(state_, request("out first " + std::to_string(i) + "\nout last\nexit 3"));
    // A process start too slow for the settling time (Wine under load)
    // leaves the exit to the status, which waits for the lines the same way.
    if (!result.success) {
      EXPECT_EQ(result.error, expected);
    }
    records::HelperStatus s;
    ASSERT_TRUE(eventually([&] {
      s = status();
      return !s.is_running;
    }));
    EXPECT_EQ(s.error, expected);
  }
}

TEST_F(SupervisorTest, SilentExitReportsTheCode) {
  // Without any output the tail is empty, and the message with the exit code takes its place.
  const CommandResult result = start_sing_box(state_, request("exit 1"));
  EXPECT_EQ(read_test_file(dir_ / "out/result.json"), records::write_command_result(result));
  // A machine too loaded to run it within the settling time leaves the exit
  // to the status, which names the code the same way.
  if (!result.success) {
    EXPECT_EQ(result, CommandResult::failed("sing-box exited with code 1"));
    return;
  }
  records::HelperStatus s;
  ASSERT_TRUE(eventually([&] {
    s = status();
    return !s.is_running;
  }));
  EXPECT_EQ(s.exit_code, 1);
  EXPECT_EQ(s.error, "sing-box exited with code 1");
}

TEST_F(SupervisorTest, EndOnItsOwnIsNoticedByStatus) {
  std::string script;
  for (int i = 1; i <= 20; ++i) script += "out line " + std::to_string(i) + "\n";
  // The 700 ms outlast the settling time of 300 ms, so the start succeeds and the exit is left to
  // the status.
  script += "sleep 700\nexit 3\n";
  ASSERT_TRUE(start_sing_box(state_, request(script)).success);
  ASSERT_TRUE(eventually([&] { return !status().is_running; }));
  std::string expected;
  for (int i = 9; i <= 20; ++i) expected += (i > 9 ? " | " : "") + std::string("line ") + std::to_string(i);
  // The slot is already empty by now, so both rounds read the recorded exit; asking again must not
  // change it.
  for (int twice = 0; twice < 2; ++twice) {
    const records::HelperStatus s = status();
    EXPECT_EQ(s.exit_code, 3);
    EXPECT_EQ(s.error, expected);
    EXPECT_FALSE(s.api_ready);
  }
}

TEST_F(SupervisorTest, StopKillsTheTreeAndRecordsTheExit) {
  const CommandResult started = start_sing_box(state_, request("child\nwait"));
  ASSERT_TRUE(started.success);
  ASSERT_TRUE(eventually([&] { return test::exists(config_ + ".child"); }));  // written whole
  const auto child_pid = static_cast<std::uint32_t>(std::stoul(read_test_file(config_ + ".child")));
  ASSERT_TRUE(platform::is_process_running(child_pid));

  const auto start = Clock::now();
  EXPECT_EQ(stop_sing_box(*state_, true, std::nullopt), CommandResult::ok());
  // A forced stop waits at most 1500 ms; the rest is slack.
  EXPECT_LT(seconds_since(start), 1.6);
  const records::HelperStatus s = status();
  EXPECT_TRUE(s.has_process);
  EXPECT_FALSE(s.is_running);
  EXPECT_EQ(s.pid, started.pid);
#ifdef _WIN32
  EXPECT_EQ(s.exit_code, 1);
#else
  // A process killed by a signal is reported as 128 plus the signal number, here 128 + 9 for
  // SIGKILL.
  EXPECT_EQ(s.exit_code, 137);
#endif
  // The stop waits only for the process it launched, so the child may take a moment longer to
  // disappear.
  EXPECT_TRUE(eventually([&] { return !platform::is_process_running(child_pid); }));
  EXPECT_EQ(stop_sing_box(*state_, false, std::nullopt), CommandResult::ok());  // nothing left
}

TEST_F(SupervisorTest, StopByProcessIdWhenNothingIsSupervised) {
  // Launched by the test itself, so the supervisor's slot stays empty and the stop has only the
  // pid to go by.
  Result<platform::ChildProcess> other =
      platform::spawn_with_pipes(test::built_program("quarry-test-child"), {"sleep", "60000"}, "");
  ASSERT_TRUE(other);
  EXPECT_EQ(stop_sing_box(*state_, false, other->pid()), CommandResult::ok());
  // The stop does not wait in this case, so the test does. A code other than 0 shows that the
  // process was killed and did not just finish its sleep.
  EXPECT_NE(*other->wait(), 0);
  const records::HelperStatus s = status();
  EXPECT_TRUE(s.has_process);
  EXPECT_EQ(s.pid, other->pid());
  // Only the pid is recorded: the supervisor cannot learn the exit code of a process it does not
  // hold.
  EXPECT_FALSE(s.exit_code);
}

TEST_F(SupervisorTest, ProbeReadinessEndsTheStartupPhase) {
  WindowsHelperStartRequest r = request("out before\nhttp 401\nawait .go\nout after ready\nwait");
  r.api_secret = "s3 cret";
  ASSERT_TRUE(start_sing_box(state_, r).success);
  // The slashes at the end must not spoil the address the probe builds from it.
  r.api_address = api_address() + "///";
  {
    std::lock_guard<std::mutex> lock(state_->lock);  // as if the start had carried the address
    state_->api_address = r.api_address;
    state_->api_secret = r.api_secret;
  }
  const records::HelperStatus s = status(0);
  // The server answers 401, which still proves that the API is up. This same query ends the
  // capture of startup lines.
  EXPECT_TRUE(s.api_ready);
  EXPECT_EQ(read_test_file(config_ + ".auth"), "Bearer s3 cret\n");
  test::write_test_file(config_ + ".go", "");  // only now the stand-in prints on
  ASSERT_TRUE(eventually([&] { return log().find("after ready") != std::string::npos; }));
  const records::HelperStatus later = status(0);
  ASSERT_TRUE(later.startup_logs);
  EXPECT_EQ(later.startup_logs->size(), 1u);  // "after ready" went to the log only
  EXPECT_EQ(later.startup_logs->front().message, "before");
}

TEST_F(SupervisorTest, ProbeStatusesAndSecrets) {
  struct Case {
    int status;
    std::optional<std::string> secret;
    bool ready;
    std::string auth;
  };
  // Any 2xx answer counts as ready, and so do 403, 404 and 405, which a working server may give;
  // 302, 402 and 500 do not. A blank secret sends no Authorization header at all.
  const Case cases[] = {
      {200, std::nullopt, true, "<none>"}, {299, "   ", true, "<none>"},  {403, "k", true, "Bearer k"},
      {404, "", true, "<none>"},           {405, "k", true, "Bearer k"},  {402, "k", false, "Bearer k"},
      {500, "k", false, "Bearer k"},       {302, "k", false, "Bearer k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    (void)request("http " + std::to_string(c.status) + "\nwait", "probe" + std::to_string(c.status));
    Result<platform::ChildProcess> api =
        platform::spawn_with_pipes(test::built_program("quarry-sing-box-standin"), {"run", "-c", config_}, "");
    ASSERT_TRUE(api);
    const std::string address = api_address();
    EXPECT_EQ(probe_api_ready(address, c.secret), c.ready);
    EXPECT_EQ(read_test_file(config_ + ".auth"), c.auth + "\n");
    platform::kill_process_tree(api->pid());
    (void)api->wait();
  }
}

TEST_F(SupervisorTest, ProbeOfNothingIsNotReady) {
  const auto start = Clock::now();
  EXPECT_FALSE(probe_api_ready("", std::nullopt));
  EXPECT_FALSE(probe_api_ready("127.0.0.1:9090", std::nullopt));  // no scheme
  EXPECT_FALSE(probe_api_ready("https://127.0.0.1:9090", std::nullopt));
  EXPECT_FALSE(probe_api_ready("http://127.0.0.1:1", std::nullopt));  // nothing listens
  // The limit covers all four probes together, since a status query waits for its probe and must
  // not hang on a dead address.
  EXPECT_LT(seconds_since(start), 3.0);
}

TEST(ParseHttpUrlTest, Table) {
  struct Case {
    std::string url;
    // An unset host means the URL must be refused; port and path are then not looked at.
    std::optional<std::string> host, port, path;
  };
  // The accepted rows show that the scheme may be in capitals, that a missing port becomes 80 and
  // that the brackets of an IPv6 host are taken off. The refused ones have a port above 65535, a
  // user name, no host or another scheme.
  const Case cases[] = {
      {"http://127.0.0.1:9090/version", "127.0.0.1", "9090", "/version"},
      {"HTTP://localhost/version", "localhost", "80", "/version"},
      {"http://[::1]:8080/version", "::1", "8080", "/version"},
      {"http://127.0.0.1:99999/version", std::nullopt, {}, {}},
      {"http://user@host/version", std::nullopt, {}, {}},
      {"http:///version", std::nullopt, {}, {}},
      {"ftp://host/version", std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<HttpTarget> t = parse_http_url(c.url);
    // Must stop the test on a mismatch: the lines below read the target and the expected host
    // without checking them again.
    ASSERT_EQ(t.has_value(), c.host.has_value());
    if (!t) continue;
    EXPECT_EQ(t->host, *c.host);
    EXPECT_EQ(t->port, *c.port);
    EXPECT_EQ(t->path, *c.path);
  }
}

TEST_F(SupervisorTest, LaunchFailures) {
  WindowsHelperStartRequest r = request("wait");
  // The path checks cover only the binary and the config, so this fails at the launch, with the
  // system's own error text.
  r.working_directory = dir_ / "no-such-directory";
  const CommandResult bad_cwd = start_sing_box(state_, r);
  EXPECT_FALSE(bad_cwd.success);
  EXPECT_NE(bad_cwd.error->find("(os error "), std::string::npos);

  WindowsHelperStartRequest unwritable = request("wait");
  unwritable.log_path = dir_.path();  // a directory cannot be opened for appending
  const CommandResult bad_log = start_sing_box(state_, unwritable);
  EXPECT_FALSE(bad_log.success);
  EXPECT_NE(bad_log.error->find("(os error "), std::string::npos);

  WindowsHelperStartRequest blank_log = request("wait");
  // A blank path is no error: it means that no log, or no result file, is wanted.
  blank_log.log_path = "   ";
  blank_log.result_file_path = " ";
  EXPECT_TRUE(start_sing_box(state_, blank_log).success);
}

TEST_F(SupervisorTest, UnwritableResultFileDoesNotChangeTheAnswer) {
  // A plain file stands where the directory would be needed, so the result file cannot be created.
  // The start must succeed all the same, as the process is running.
  test::write_test_file(dir_ / "blocker", "a file where a directory should be");
  WindowsHelperStartRequest r = request("wait");
  r.result_file_path = dir_ / "blocker/result.json";
  EXPECT_TRUE(start_sing_box(state_, r).success);
  EXPECT_FALSE(test::exists(dir_ / "blocker/result.json"));
}

// The client names the log and result files; a link another program put at
// either name is never written through.
TEST_F(SupervisorTest, LinksAtTheLogAndResultNamesAreNotFollowed) {
  TempDir victim;
  test::write_test_file(victim / "keep.txt", "precious");
  WindowsHelperStartRequest r = request("out hello\nwait");
  // The link needs its directory before the start has had a chance to create it.
  ASSERT_TRUE(platform::create_directories(dir_ / "out"));
  if (!test::plant_link(victim / "keep.txt", r.result_file_path)) GTEST_SKIP() << "cannot plant a link here";
  const CommandResult started = start_sing_box(state_, r);
  EXPECT_TRUE(started.success);
  // The result is written to a temporary file that then takes over the name, so the link goes and
  // its target stays untouched.
  EXPECT_EQ(read_test_file(r.result_file_path), records::write_command_result(started));  // the link replaced
  EXPECT_EQ(read_test_file(victim / "keep.txt"), "precious");
#ifndef _WIN32  // Wine shows no link to a file to the program at all
  (void)stop_sing_box(*state_, true, std::nullopt);
  // The first start left a real log file here, which has to make room for the link.
  ASSERT_TRUE(platform::remove_file(r.log_path));
  ASSERT_TRUE(test::plant_link(victim / "keep.txt", r.log_path));
  const CommandResult refused = start_sing_box(state_, r);
  EXPECT_FALSE(refused.success);
  // The log is opened in place, not replaced, so here the link makes the start fail. 40 is ELOOP
  // on Linux.
  EXPECT_EQ(refused.error, "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_test_file(victim / "keep.txt"), "precious");
#endif
}

TEST_F(SupervisorTest, FloodKeepsTheNewestLinesAndReportsTheGap) {
  ASSERT_TRUE(start_sing_box(state_, request("flood 20000 80\nout last\nwait")).success);
  // Each flood line takes 81 bytes with its line end and "last" takes 5, so the log has lost
  // nothing when it reaches 1620005 bytes.
  ASSERT_TRUE(eventually([&] { return log().size() == 20000u * 81 + 5; }));
  ASSERT_TRUE(eventually([&] {
    const records::HelperStatus s = status(0);
    return s.startup_logs && s.startup_logs->back().message == "last";
  }));
  const records::HelperStatus s = status(0);
  // Of 20001 lines the buffer holds 19874 to 20001. A caller at 0 has therefore missed the earlier
  // ones.
  EXPECT_TRUE(s.startup_log_gap);
  EXPECT_EQ(s.startup_logs->size(), 128u);
  EXPECT_EQ(s.startup_logs->back().sequence, 20001u);
  EXPECT_FALSE(status().startup_log_gap);  // without the parameter, never a gap
}

TEST_F(SupervisorTest, LogFileOnAFullDiskLosesOnlyLogLines) {
  // The flood is about 1.6 MB, far more than these 64 KiB, so the log is sure to run full.
  test::SmallTmpfs disk(64);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  WindowsHelperStartRequest r = request("flood 20000 80\nout last\nwait");
  r.log_path = disk / "logs/sing-box.log";
  ASSERT_TRUE(start_sing_box(state_, r).success);
  // The capture reads on when the log cannot take more: sing-box never
  // blocks on a full pipe, and the startup lines still arrive.
  ASSERT_TRUE(eventually([&] {
    const records::HelperStatus s = status(0);
    return s.startup_logs && s.startup_logs->back().message == "last";
  }));
  EXPECT_TRUE(status().is_running);
  const std::string kept = read_test_file(r.log_path);
  // At least 100 whole lines must have got in before the disk was full, and the first two must be
  // intact: 162 bytes are two lines of 81.
  EXPECT_GE(kept.size(), 81u * 100);
  EXPECT_LE(kept.size(), 64u * 1024);
  EXPECT_EQ(kept.substr(0, 162), std::string(80, 'f') + "\n" + std::string(80, 'f') + "\n");
  // Stopped here and not left to TearDown, because disk is destroyed at the end of this body,
  // before TearDown runs.
  EXPECT_EQ(stop_sing_box(*state_, true, std::nullopt), CommandResult::ok());
}

TEST_F(SupervisorTest, KilledFromOutsideIsNoticedByStatus) {
  const CommandResult started = start_sing_box(state_, request("wait"));
  ASSERT_TRUE(started.success);
  // Goes past the supervisor, whose slot still holds the child; the next status has to find the
  // exit by itself.
  platform::kill_process_tree(*started.pid);
  ASSERT_TRUE(eventually([&] { return !status().is_running; }));
  const records::HelperStatus s = status();
  EXPECT_EQ(s.pid, started.pid);
#ifdef _WIN32
  EXPECT_EQ(s.exit_code, 1);
  EXPECT_EQ(s.error, "sing-box exited with code 1");
#else
  EXPECT_EQ(s.exit_code, 137);
  // The script prints nothing, so the error falls back to the exit code.
  EXPECT_EQ(s.error, "sing-box exited with code 137");
#endif
}

TEST_F(SupervisorTest, CrashLoopingStartsEachReportTheirExit) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The number makes each round's line different, so a line left over from the round before
    // would be noticed.
    const std::string line = "fatal: bad config " + std::to_string(i);
    const CommandResult started = start_sing_box(state_, request("err " + line + "\nexit 2"));
    // Within the settling time the start reports the exit itself; a machine
    // too loaded to start the process that fast leaves it to the status.
    if (!started.success) {
      EXPECT_EQ(started, CommandResult::failed(line));
    }
    records::HelperStatus s;
    ASSERT_TRUE(eventually([&] {
      // Asks for the startup lines as well, which a query without a number leaves out.
      s = status(0);
      return !s.is_running;
    }));
    EXPECT_EQ(s.exit_code, 2);
    EXPECT_EQ(s.error, line);
    ASSERT_TRUE(s.startup_logs);
    EXPECT_EQ(s.startup_logs->size(), 1u);  // only the lines of the latest start
  }
  EXPECT_TRUE(start_sing_box(state_, request("wait")).success);  // and a good start still works
}

TEST_F(SupervisorTest, HugeLinesAndInvalidBytes) {
  const CommandResult result =
      start_sing_box(state_, request("raw bad \\xff byte\\n\nflood 1 3000000\nout done\nwait"));
  ASSERT_TRUE(result.success);
  ASSERT_TRUE(eventually([&] { return log().find("done") != std::string::npos; }));
  const std::string text = log();
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8. rfind from position 0 asks whether
  // the log starts with this line.
  EXPECT_EQ(text.rfind("bad \xEF\xBF\xBD byte\n", 0), 0u);
  EXPECT_NE(text.find(std::string(3000000, 'f') + "\n"), std::string::npos);  // logged whole
  const records::HelperStatus s = status(0);
  ASSERT_TRUE(s.startup_logs);
  ASSERT_EQ(s.startup_logs->size(), 3u);
  // The limit applies only to the buffer: the line the log keeps whole is cut here to 2048 bytes
  // and the mark.
  EXPECT_EQ((*s.startup_logs)[1].message, std::string(2048, 'f') + "...");
}

}  // namespace
}  // namespace quarry::supervisor
