// A small reader of the ZIP container (PKWARE APPNOTE): end records (with
// ZIP64), the central directory, local header checks, and streamed stored or
// deflate data with its CRC-32 checked at the end. zlib does the inflating.
//
// Every offset and size from the archive is checked against the file before
// it is used, so a hostile archive yields an error, never a read out of
// bounds or an allocation of its declared size.
//
// Messages: "invalid Zip archive: <detail>" for a damaged structure,
// "unsupported Zip archive: <detail>" for features we do not read,
// "i/o error: <system text>" when the file itself cannot be read,
// "Invalid checksum" and "File is larger than its declared uncompressed size".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarry::platform {
class File;
}

namespace quarry::zip {

// Where the archive's bytes come from: a file, or memory in tests and fuzzers.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly `size` bytes at `offset`, or fails with "i/o error: ...".
  virtual Status read_exact(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Status read_exact(std::uint64_t offset, void* buffer, std::size_t size) override;

 private:
  std::string_view bytes_;
};

// Reads through an open platform file; the file must outlive the source.
class FileSource final : public ByteSource {
 public:
  static Result<std::unique_ptr<FileSource>> open(platform::File& file);
  std::uint64_t size() const override { return size_; }
  Status read_exact(std::uint64_t offset, void* buffer, std::size_t size) override;

 private:
  FileSource(platform::File& file, std::uint64_t size) : file_(file), size_(size) {}
  platform::File& file_;
  std::uint64_t size_;
};

// One record of the central directory, offsets already made absolute.
struct EntryRecord {
  std::string raw_name;  // the name bytes exactly as stored
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  // A name ending in '/' or '\\'.
  bool is_directory() const;
  // The rwx bits of an entry made on Unix; nothing for other systems.
  std::optional<std::uint32_t> unix_permissions() const;
};

class EntryReader;

// An opened archive: the end record and central directory, read once. The
// source must outlive the archive and its entry readers. Entries may be
// opened from several threads at once (the sources here read at their own
// offsets); each entry reader belongs to one thread.
class Archive {
 public:
  static Result<Archive> open(ByteSource& source);

  std::size_t size() const { return entries_.size(); }
  const EntryRecord& record(std::size_t index) const { return entries_[index]; }

  // Checks entry `index`'s local header and returns a reader of its data.
  // Encrypted entries fail here with "unsupported Zip archive: Password
  // required to decrypt file".
  Result<EntryReader> open_entry(std::size_t index);

 private:
  Archive(ByteSource& source, std::vector<EntryRecord> entries) : source_(&source), entries_(std::move(entries)) {}
  ByteSource* source_;
  std::vector<EntryRecord> entries_;
};

// The uncompressed data of one entry, read in pieces. The call that reaches
// the end checks the declared size and the CRC-32 before it hands over the
// last piece; after that, read() returns 0.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  Result<std::size_t> read(void* buffer, std::size_t size);

 private:
  friend class Archive;
  struct Inflater;
  EntryReader(ByteSource& source, const EntryRecord& record, std::uint64_t data_offset);
  Result<std::size_t> read_stored(unsigned char* out, std::size_t size);
  Result<std::size_t> read_deflated(unsigned char* out, std::size_t size);
  Status finish(std::size_t last_piece_size, const unsigned char* last_piece);

  ByteSource* source_;
  std::uint16_t method_;
  std::uint32_t expected_crc_;
  std::uint64_t declared_size_;
  std::uint64_t offset_;           // next compressed byte to read
  std::uint64_t compressed_left_;  // compressed bytes not read yet
  std::uint64_t produced_ = 0;     // uncompressed bytes handed out
  std::uint32_t crc_ = 0;
  bool done_ = false;
  std::unique_ptr<Inflater> inflater_;  // deflate only
};

}  // namespace quarry::zip
