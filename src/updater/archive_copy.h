// A signed update reads the archive's bytes once: one sequential read into
// storage only this process can write, hashed on the way, and from then on
// the signature check, the free-space count and the extraction read only
// that copy. Whatever happens to the archive's file afterwards (a write, a
// rename, a layer or a device beneath it changed, a remote server) cannot
// change what is installed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"
#include "zip/zip_reader.h"

namespace quarry::updater {

// The largest archive a signed update reads (a portable archive of the
// client is a few hundred MB).
inline constexpr std::uint64_t ARCHIVE_SIZE_LIMIT = std::uint64_t{4} << 30;
// The copy is kept in memory (platform::create_memory_file(), where the
// system has one) up to an eighth of the machine's physical memory, at
// least MEMORY_COPY_MIN; above that, or without one, in a private file.
// In memory it costs no disk write, and no flush of a volume waits for it.
inline constexpr std::uint64_t MEMORY_COPY_MIN = std::uint64_t{64} << 20;
std::uint64_t memory_copy_limit(std::uint64_t physical_memory);

// Not movable: its source reads its own members.
class ArchiveCopy {
 public:
  ArchiveCopy(const ArchiveCopy&) = delete;
  ArchiveCopy& operator=(const ArchiveCopy&) = delete;
  // What everything after the copy reads.
  zip::ByteSource& source() { return *source_; }
  // The copy's bytes, when it was made without a hash (a legacy signature
  // checks them whole), else nothing.
  std::span<const std::uint8_t> in_memory() const { return bytes_; }
  // The BLAKE2b-512 hash of the copy (when it was asked for).
  const std::array<std::uint8_t, 64>& hash() const { return hash_; }

 private:
  ArchiveCopy() = default;
  friend Result<std::unique_ptr<ArchiveCopy>> copy_archive(platform::File& archive, const std::string& path, bool hash,
                                                           const std::string& private_directory,
                                                           std::uint64_t memory_limit);
  std::vector<std::uint8_t> bytes_;
  platform::File file_;
  std::unique_ptr<zip::ByteSource> source_;
  std::array<std::uint8_t, 64> hash_{};
};

// Copies the open archive `archive` (read from its current position, the
// start; `path` names it in messages) once, sequentially. With `hash`:
// into a memory file up to `memory_limit` bytes (memory_copy_limit() of
// the machine's memory), else into a new private
// file in `private_directory` (platform::create_private_file), hashing it
// on the way; without: into this process's memory, for a legacy
// signature's archive (at most LEGACY_SIGNED_SIZE_LIMIT, checked before).
// At most as many bytes as the file held when this began are read. Before
// a byte is copied, fails with "The update archive '<path>' is larger than
// <ARCHIVE_SIZE_LIMIT> bytes." or "Not enough free space on <volume>: the
// copy of the archive needs <n> bytes and <m> bytes are free." (a volume
// whose free space cannot be read is not checked); then with "Failed to
// read '<path>': <error>" or "Failed to copy '<path>' into '<directory, or
// memory>': <error>".
Result<std::unique_ptr<ArchiveCopy>> copy_archive(platform::File& archive, const std::string& path, bool hash,
                                                  const std::string& private_directory, std::uint64_t memory_limit);

// How the copy is made, apart from where its bytes come from and go: in
// pieces of COPY_PIECE bytes, at most COPY_PIECES of them written and not
// yet hashed.
inline constexpr std::size_t COPY_PIECE = std::size_t{1} << 20;
inline constexpr std::size_t COPY_PIECES = 8;
struct PieceIo {
  // Reads up to `size` bytes into `buffer`; 0 at the end. Its failure
  // text is the one the copy fails with.
  std::function<Result<std::size_t>(char* buffer, std::size_t size)> read;
  // Writes one piece whole.
  std::function<Status(std::string_view piece)> write;
  // Takes in one written piece, in order.
  std::function<void(std::string_view piece)> hash;
};
// Reads up to `size` bytes in pieces, writes each, and hands each written
// piece to `hash`: with `own_thread`, reads and writes on a thread of its
// own (in turn on this one if none can be started), hashes on this one.
// Stops where a read returns 0; fails with the first read or write
// failure.
Status copy_in_pieces(const PieceIo& io, std::uint64_t size, bool own_thread);

}  // namespace quarry::updater
