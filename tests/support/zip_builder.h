// Builds ZIP archives in memory for tests: stored or deflate entries,
// directory entries, ZIP64 records, Unix modes, and deliberate damage
// (flags, wrong CRC or size) for the reader's error paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarry::test {

struct ZipTestEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 8;  // 0 stored, 8 deflate, anything else written as stored bytes
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> unix_mode;          // made on Unix with these mode bits
  bool zip64 = false;                              // sizes and offset in a ZIP64 extra field
  std::optional<std::uint32_t> crc;                // instead of the real CRC-32
  std::optional<std::uint64_t> uncompressed_size;  // instead of the real size
  // A data descriptor after the data (flag bit 3; the local header then
  // holds zeros), with or without its optional signature.
  enum class Descriptor { none, with_signature, without_signature } descriptor = Descriptor::none;
};

struct ZipOptions {
  bool zip64_end = false;  // ZIP64 end record and locator
  std::string comment;
  std::string prefix;  // bytes before the archive, offsets not adjusted
};

std::string build_zip(const std::vector<ZipTestEntry>& entries, const ZipOptions& options = {});

// `size` bytes that do not compress (xorshift), the same every time.
std::string noise(std::size_t size);

// A zip bomb of overlapping entries (D. Fifield's construction): every
// entry's deflate data quotes the next entry's local header in a stored block
// and runs on into that entry's data, down to one shared kernel that inflates
// to `kernel_size` bytes. Every header matches its central record and every
// CRC and size is honest; the archive only holds `kernel_size` bytes once,
// yet extracting it writes about `entry_count` times as much.
std::string build_quoted_overlap_zip(std::size_t entry_count, std::size_t kernel_size);

// `data` with four bytes appended that make its CRC-32 equal `crc`.
std::string with_forced_crc(std::string data, std::uint32_t crc);

// Raw deflate of `data` (no zlib header), as ZIP stores it.
std::string deflate_raw(const std::string& data);

// The gzip form of `data`, like a .tar.gz file.
std::string gzip(const std::string& data);

}  // namespace quarry::test
