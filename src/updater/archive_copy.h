// A signed update reads the archive's bytes once: one sequential read into
// storage only this process can write, hashed on the way, and from then on
// the signature check, the free-space count and the extraction read only
// that copy. Whatever happens to the archive's file afterwards (a write, a
// rename, a layer or a device beneath it changed, a remote server) cannot
// change what is installed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "platform/platform.h"
#include "zip/zip_reader.h"

namespace quarry::updater {

// The largest archive a signed update reads (a portable archive of the
// client is a few hundred MB).
inline constexpr std::uint64_t ARCHIVE_SIZE_LIMIT = std::uint64_t{4} << 30;
// Up to this size the copy is kept in memory, above it in a private file.
inline constexpr std::uint64_t MEMORY_COPY_LIMIT = std::uint64_t{64} << 20;

// Not movable: its source reads its own members.
class ArchiveCopy {
 public:
  ArchiveCopy(const ArchiveCopy&) = delete;
  ArchiveCopy& operator=(const ArchiveCopy&) = delete;
  // What everything after the copy reads.
  zip::ByteSource& source() { return *source_; }
  // The copy's bytes when it is kept in memory, else nothing.
  std::span<const std::uint8_t> in_memory() const;
  // The BLAKE2b-512 hash of the copy (when it was asked for).
  const std::array<std::uint8_t, 64>& hash() const { return hash_; }

 private:
  ArchiveCopy() = default;
  friend Result<std::unique_ptr<ArchiveCopy>> copy_archive(platform::File& archive, const std::string& path, bool hash,
                                                           const std::string& private_directory);
  std::string memory_;
  platform::File file_;
  std::unique_ptr<zip::ByteSource> source_;
  std::array<std::uint8_t, 64> hash_{};
};

// Copies the open archive `archive` (read from its current position, the
// start; `path` names it in messages) once, sequentially: into memory up
// to MEMORY_COPY_LIMIT, else into a new private file in `private_directory`
// (platform::create_private_file), hashing it on the way with `hash`. At
// most as many bytes as the file held when this began are read. Before a
// byte is copied, fails with "The update archive '<path>' is larger than
// <ARCHIVE_SIZE_LIMIT> bytes." or "Not enough free space on <volume>: the
// copy of the archive needs <n> bytes and <m> bytes are free." (a volume
// whose free space cannot be read is not checked); then with "Failed to
// read '<path>': <error>" or "Failed to copy '<path>' into '<directory>':
// <error>".
Result<std::unique_ptr<ArchiveCopy>> copy_archive(platform::File& archive, const std::string& path, bool hash,
                                                  const std::string& private_directory);

}  // namespace quarry::updater
