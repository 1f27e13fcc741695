// A long run of the helper: thousands of mixed requests and hundreds of
// start/stop cycles leave no descriptor, memory, child or zombie behind.
// A bounded loop, not a timed test. Linux reads the helper's state from /proc.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/platform.h"
#include "support/helper_process.h"
#include "support/http_client.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARRY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARRY_SANITIZED 1
#endif
#endif

#ifndef _WIN32
namespace quarry {
namespace {

using test::kAuth;
using test::TempDir;

struct Footprint {
  std::size_t descriptors = 0;
  std::size_t resident_kib = 0;
  std::vector<std::string> children;  // "pid state" of every process whose parent is the helper
};

Footprint footprint(std::uint32_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Footprint f;
  Result<std::vector<platform::DirectoryEntry>> fds = platform::list_directory(proc + "/fd");
  if (fds) f.descriptors = fds->size();
  const std::string status = test::read_test_file(proc + "/status");
  const std::size_t rss = status.find("VmRSS:");
  if (rss != std::string::npos) f.resident_kib = std::stoul(status.substr(rss + 6));
  Result<std::vector<platform::DirectoryEntry>> all = platform::list_directory("/proc");
  for (const auto& entry : all ? *all : std::vector<platform::DirectoryEntry>{}) {
    if (entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold anything, so read after the last ')'.
    const std::string stat = test::read_test_file("/proc/" + entry.name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    const std::string ppid = stat.substr(close + 4, stat.find(' ', close + 4) - (close + 4));
    if (ppid == std::to_string(pid)) f.children.push_back(entry.name + " " + state);
  }
  return f;
}

// One connection carrying `requests` back to back (the last one closes it);
// the status codes of the answers in order.
std::vector<int> pipelined(std::uint16_t port, const std::vector<std::string>& requests) {
  std::string bytes;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string& r = requests[i];
    const std::size_t head_end = r.find("\r\n\r\n");
    bytes += r.substr(0, head_end) + (i + 1 == requests.size() ? "\r\nConnection: close" : "") + r.substr(head_end);
  }
  const std::string answers = test::raw_exchange(port, bytes, std::chrono::milliseconds(30000));
  std::vector<int> codes;
  for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
    codes.push_back(std::stoi(answers.substr(at + 9, 3)));
  }
  return codes;
}

std::string request(const std::string& line, bool token, const std::string& body = "") {
  std::string r = line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) r += "X-Quarry-Helper-Token: t0ken\r\n";
  if (!body.empty() || line.rfind("POST", 0) == 0) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

TEST(SoakTest, MixedRequestsAndStartStopCyclesLeaveNothingBehind) {
  TempDir tmp, work;
  const std::uint16_t port = test::free_port();
  test::HelperProcess helper({"--port", std::to_string(port), "--token", "t0ken"}, tmp.path());
  ASSERT_TRUE(test::wait_ready(port));
  const std::string config = work / "config.txt";
  test::write_test_file(config, "out starting\nerr warming up\nout ready\nwait\n");
  const std::string start = test::start_body(config, work.path(), work / "logs/sing-box.log", work / "result.json");

  // What one cycle sends while sing-box runs, with the answer each must get.
  const std::vector<std::pair<std::string, int>> mix = {
      {request("GET /ping", true), 200},
      {request("GET /status", true), 200},
      {request("GET /status?afterStartupLogSequence=1", true), 200},
      {request("GET /ping", false), 401},
      {request("POST /stop?force=1", false), 401},
      {request("GET /nowhere", true), 404},
      {request("GET /start", true), 405},
      {request("POST /start", true, "{\"singBoxPath\":1}"), 400},
      {request("GET /Status/", true), 200},
      {request("GET /ping?x=%zz&&=", true), 200},
      {request("GET /shutdown", false), 401},
  };
  constexpr int kCycles = 300;
  constexpr int kRequestsPerCycle = 66;  // and the stop: 20,100 requests in all
  std::vector<std::string> batch;
  std::vector<int> expected;
  for (int i = 0; i < kRequestsPerCycle; ++i) {
    batch.push_back(mix[i % mix.size()].first);
    expected.push_back(mix[i % mix.size()].second);
  }
  batch.push_back(request("POST /stop?force=1", true));
  expected.push_back(200);

  const auto cycle = [&](int i) {
    const test::HttpAnswer started = test::http_request(port, "POST", "/start", kAuth, start);
    ASSERT_EQ(started.body.rfind("{\"success\":true,\"pid\":", 0), 0u) << "cycle " << i << ": " << started.body;
    ASSERT_EQ(pipelined(port, batch), expected) << "cycle " << i;
  };
  for (int i = 0; i < 3; ++i) cycle(i);  // warm up: buffers, arenas, first connections
  const Footprint before = footprint(helper.pid());
  ASSERT_GT(before.descriptors, 0u);

  for (int i = 0; i < kCycles; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }

  // Capture threads close their pipes once the killed child's ends are gone.
  Footprint after;
  for (int i = 0; i < 100; ++i) {
    after = footprint(helper.pid());
    if (after.descriptors <= before.descriptors && after.children.empty()) break;
    test::sleep_ms(50);
  }
  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_TRUE(after.children.empty()) << after.children.front();
#ifndef QUARRY_SANITIZED  // the sanitizers' allocators hold freed memory on purpose
  EXPECT_LE(after.resident_kib, before.resident_kib + 2048)
      << "resident " << before.resident_kib << " KiB before, " << after.resident_kib << " KiB after";
#endif
  EXPECT_EQ(test::http_request(port, "GET", "/ping", kAuth).status, 200);
  const std::string log = test::read_test_file(work / "logs/sing-box.log");
  std::size_t lines = 0;
  for (std::size_t at = log.find("ready\n"); at != std::string::npos; at = log.find("ready\n", at + 1)) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kCycles + 3));
}

}  // namespace
}  // namespace quarry
#endif
