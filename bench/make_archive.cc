// quarry-bench-archive <out.zip> [half-random | small-half-random]: the
// update benchmark's portable archives, deflated, about 200 MB each, the same
// bytes on every run. By default a single top folder of 5,000 files of mixed
// sizes and kinds (text that compresses, binaries that hardly do);
// "half-random" gives 2,000 files of 50 to 150 KB whose bytes are half
// random, so that inflating is cheap and the time goes to reading and
// writing; "small-half-random" 5,000 such files of 0.5 to 128 KiB, where the
// time goes to the calls made per file; "wide-tree" 5,000 directories and
// 20,000 small files (about 10 MB), where it goes to making directories.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/zip_builder.h"

namespace {

struct Random {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  std::size_t between(std::size_t low, std::size_t high) { return low + next() % (high - low + 1); }
};

std::string text(Random& r, std::size_t size) {
  static const char* const words[] = {"route",  "inbound", "outbound", "dns", "rule",   "geoip",
                                      "domain", "proxy",   "direct",   "tag", "server", "port",
                                      "tls",    "true",    "false",    "{",   "}",      "\n"};
  std::string s;
  while (s.size() < size) {
    s += words[r.next() % (sizeof words / sizeof *words)];
    s += ' ';
  }
  s.resize(size);
  return s;
}

std::string binary(Random& r, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = r.next();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[2] : "";
  const bool half_random = mode == "half-random";
  const bool small = mode == "small-half-random";
  const bool wide = mode == "wide-tree";
  if (argc > 3 || (argc == 3 && !half_random && !small && !wide) || argc < 2) {
    std::fprintf(stderr, "usage: quarry-bench-archive <out.zip> [half-random | small-half-random | wide-tree]\n");
    return 2;
  }
  Random r;
  std::vector<quarry::test::ZipTestEntry> entries;
  entries.push_back({"quarry-9.9/", ""});
  for (int i = 0; half_random && i < 2000; ++i) {
    const std::size_t size = r.between(50 << 10, 150 << 10);
    std::string data = binary(r, size / 2) + text(r, size - size / 2);
    entries.push_back(
        {"quarry-9.9/dir" + std::to_string(i % 20) + "/blob" + std::to_string(i) + ".dat", std::move(data)});
  }
  for (int i = 0; small && i < 5000; ++i) {
    const std::size_t size = r.between(512, 128 << 10);
    std::string data = binary(r, size / 2) + text(r, size - size / 2);
    entries.push_back(
        {"quarry-9.9/dir" + std::to_string(i % 50) + "/blob" + std::to_string(i) + ".dat", std::move(data)});
  }
  // 5,000 directories (50 of 100 each, an application's resources) and
  // 20,000 small text files, four to a directory.
  for (int d = 0; wide && d < 5000; ++d) {
    const std::string dir = "quarry-9.9/res" + std::to_string(d / 100) + "/pkg" + std::to_string(d) + "/";
    entries.push_back({dir, ""});
    for (int f = 0; f < 4; ++f)
      entries.push_back({dir + "file" + std::to_string(f) + ".js", text(r, r.between(200, 4096))});
  }
  for (int i = 0; mode.empty() && i < 5000; ++i) {
    const std::string name = "quarry-9.9/dir" + std::to_string(i % 50) + "/file" + std::to_string(i);
    if (i % 50 == 49) {  // 100 large binaries
      entries.push_back({name + ".bin", binary(r, r.between(200 << 10, 2 << 20))});
    } else if (i % 50 >= 40) {  // 900 middle-sized, half text, half binary
      const std::size_t size = r.between(32 << 10, 256 << 10);
      entries.push_back({name + ".dat", text(r, size / 2) + binary(r, size - size / 2)});
    } else {  // 4,000 small text files
      entries.push_back({name + ".json", text(r, r.between(1 << 10, 16 << 10))});
    }
  }
  const std::string zip = quarry::test::build_zip(entries);
  std::ofstream(argv[1], std::ios::binary).write(zip.data(), static_cast<std::streamsize>(zip.size()));
  std::printf("%s: %zu files, %.1f MB\n", argv[1], entries.size() - 1, static_cast<double>(zip.size()) / 1e6);
  return 0;
}
