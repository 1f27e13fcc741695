// Micro-benchmarks of the hot pure functions: what every captured line,
// every answer, every request and every archive byte goes through.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "control/handle_request.h"
#include "control/query.h"
#include "records/helper_records.h"
#include "supervisor/output_lines.h"
#include "updater/entry_name.h"
#include "support/zip_builder.h"
#include "zip/zip_reader.h"

namespace quarry {
namespace {

// sing-box lines as the capture sees them: plain, and with colours.
const std::string kPlainLine = "INFO[0042] inbound/mixed: inbound connection from 127.0.0.1:5678 to example.org:443";
const std::string kColouredLine =
    "\x1b[36mINFO\x1b[0m[0042] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:5678";

// Argument 0 picks the plain line and 1 the coloured one. The two differ in text as well as in
// escape sequences, so compare their byte rates rather than their times; the bytes counted are the
// input's, escapes included.
void BM_CleanOutputLine(benchmark::State& state) {
  const std::string& line = state.range(0) ? kColouredLine : kPlainLine;
  for (auto _ : state) benchmark::DoNotOptimize(supervisor::clean_output_line(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_CleanOutputLine)->ArgName("coloured")->Arg(0)->Arg(1);

// The chunk is filled with whole 81-byte lines while another still fits in 8192 bytes: 101 lines,
// 8181 bytes. It ends on a newline, so no partial line is left over.
void BM_SplitLines(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() + 81 <= 8192) chunk += std::string(80, 'x') + "\n";
  for (auto _ : state) {
    // A new splitter for each pass keeps state from one pass out of the next.
    supervisor::LineSplitter splitter;
    std::size_t lines = 0;
    splitter.feed(chunk, [&](std::string_view line) { lines += line.size(); });
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_SplitLines);

void BM_WriteHelperStatus(benchmark::State& state) {
  records::HelperStatus status;
  status.has_process = status.is_running = true;
  status.pid = 4242;
  // Engages the optional list, so that argument 0 measures an empty list rather than an absent
  // one.
  status.startup_logs.emplace();
  for (std::uint64_t i = 1; i <= static_cast<std::uint64_t>(state.range(0)); ++i) {
    status.startup_logs->push_back({i, "INFO[0000] router: updated default interface eth0, index 2 \"quoted\""});
  }
  for (auto _ : state) benchmark::DoNotOptimize(records::write_helper_status(status));
}
BENCHMARK(BM_WriteHelperStatus)->Arg(0)->Arg(128);

void BM_ReadStartRequest(benchmark::State& state) {
  // Raw literals leave the doubled backslashes as they are, so the reader receives them as JSON
  // escapes and has to decode them.
  const std::string body =
      R"({"singBoxPath":"C:\\Program Files\\Quarry\\sing-box.exe","configPath":"C:\\Users\\me\\AppData\\Roaming\\Quarry\\config.json",)"
      R"("workingDirectory":"C:\\Program Files\\Quarry","logPath":"C:\\Users\\me\\AppData\\Roaming\\Quarry\\logs\\sing-box.log",)"
      R"("resultFilePath":"C:\\Users\\me\\AppData\\Local\\Temp\\result.json","apiAddress":"http://127.0.0.1:9090","apiSecret":"s3cr3t"})";
  for (auto _ : state) benchmark::DoNotOptimize(control::read_start_request(body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadStartRequest);

void BM_ParseQuery(benchmark::State& state) {
  const std::string query = "afterStartupLogSequence=1024&force=1&pid=8812&name=a%20b%2Fc";
  for (auto _ : state) benchmark::DoNotOptimize(control::parse_query(query));
}
BENCHMARK(BM_ParseQuery);

void BM_EnclosedEntryPath(benchmark::State& state) {
  // Ordinary names are mixed with a parent traversal, a drive path and a reserved device name. One
  // iteration covers all five, hence the item count below.
  const std::vector<std::string> names = {"quarry-1.2/resources/app/locales/en-US.pak", "../../etc/passwd",
                                          "quarry-1.2/data/geoip.db", "C:\\Windows\\evil.dll", "quarry-1.2/CON.txt"};
  for (auto _ : state) {
    for (const std::string& name : names) benchmark::DoNotOptimize(updater::enclosed_entry_path(name));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_EnclosedEntryPath);

void BM_InflateEntry(benchmark::State& state) {
  std::string data;
  // The multiplier makes neighbouring lines differ: 0, 7919, 15838 and so on. The product is an
  // int: about 176,000 lines bring it to 1.4 billion, and past 271,181 it would overflow, so take
  // a wider type before enlarging the data much.
  for (int i = 0; data.size() < (4u << 20); ++i)
    data += "line " + std::to_string(i * 7919 % 100003) + " of the rules\n";
  // Built outside the timed loop, so only opening the archive and reading the entry are measured.
  const std::string zip = test::build_zip({{"rules.txt", data}});
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    zip::MemorySource source(zip);
    Result<zip::Archive> archive = zip::Archive::open(source);
    Result<zip::EntryReader> reader = archive->open_entry(0);
    for (;;) {
      Result<std::size_t> n = reader->read(buffer.data(), buffer.size());
      if (!n || *n == 0) break;
    }
  }
  // Counts the uncompressed bytes, so the rate is that of the output, not of the archive.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_InflateEntry);

}  // namespace
}  // namespace quarry

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
