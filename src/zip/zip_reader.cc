#include "zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/platform.h"

namespace quarry::zip {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodAes = 99;
constexpr std::size_t kInputBufferSize = 64 * 1024;  // compressed bytes read at once
constexpr std::size_t kLocalExtraGuess = 64;         // extra-field bytes read with a local header

Error invalid(std::string_view detail) { return make_error("invalid Zip archive: " + std::string(detail)); }
Error unsupported(std::string_view detail) { return make_error("unsupported Zip archive: " + std::string(detail)); }

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// a + b, or nothing when it overflows.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

// Whether [offset, offset + length) lies inside the source.
bool fits(const ByteSource& source, std::uint64_t offset, std::uint64_t length) {
  const std::optional<std::uint64_t> end = add(offset, length);
  return end && *end <= source.size();
}

// Walks the extra-field blocks of a header; fails when a block runs past the
// area. Calls `on_block(id, data, size)` for each.
template <class F>
Status walk_extra_fields(const unsigned char* extra, std::size_t size, F on_block) {
  std::size_t at = 0;
  while (size - at >= 4) {
    const std::uint16_t id = u16(extra + at);
    const std::uint16_t length = u16(extra + at + 2);
    at += 4;
    if (length > size - at) return invalid("extra field length exceeds the extra field area");
    if (Status s = on_block(id, extra + at, length); !s) return s;
    at += length;
  }
  return {};
}

struct EndRecord {
  std::uint64_t position = 0;  // of the classic end record
  std::uint64_t entry_count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_end = 0;  // where the directory must end: the first end record
};

Status check_disks(std::uint32_t this_disk, std::uint32_t directory_disk) {
  if (this_disk != 0 || directory_disk != 0) {
    return unsupported("Support for multi-disk files is not implemented");
  }
  return {};
}

// Reads the end record at `position` (and the ZIP64 records it leads to).
Result<EndRecord> read_end_record(ByteSource& source, std::uint64_t position) {
  unsigned char e[kEndSize];
  if (Status s = source.read_exact(position, e, kEndSize); !s) return s.error();
  EndRecord end;
  end.position = position;
  end.directory_end = position;
  const std::uint16_t disk = u16(e + 4), directory_disk = u16(e + 6);
  const std::uint16_t disk_entries = u16(e + 8), entries = u16(e + 10);
  const std::uint32_t directory_size = u32(e + 12), directory_offset = u32(e + 16);
  end.entry_count = entries;
  end.directory_size = directory_size;
  end.directory_offset = directory_offset;

  unsigned char locator[kZip64LocatorSize];
  const bool has_locator = position >= kZip64LocatorSize &&
                           source.read_exact(position - kZip64LocatorSize, locator, kZip64LocatorSize).ok() &&
                           u32(locator) == kZip64LocatorSignature;
  if (!has_locator) {
    if (Status s = check_disks(disk, directory_disk); !s) return s.error();
    if (disk_entries != entries) return unsupported("Support for multi-disk files is not implemented");
    return end;
  }

  const std::uint64_t locator_position = position - kZip64LocatorSize;
  const std::uint64_t record_offset = u64(locator + 8);
  if (u32(locator + 4) != 0 || u32(locator + 16) > 1) {
    return unsupported("Support for multi-disk files is not implemented");
  }
  if (!fits(source, record_offset, kZip64EndSize) || record_offset + kZip64EndSize > locator_position) {
    return invalid("ZIP64 end of central directory record lies outside the file");
  }
  unsigned char r[kZip64EndSize];
  if (Status s = source.read_exact(record_offset, r, kZip64EndSize); !s) return s.error();
  if (u32(r) != kZip64EndSignature) {
    return invalid("Invalid ZIP64 end of central directory record signature");
  }
  // The record (with any extensible data) must end right at the locator.
  const std::optional<std::uint64_t> record_end = add(record_offset + 12, u64(r + 4));
  if (!record_end || *record_end != locator_position) {
    return invalid("ZIP64 end of central directory record does not end at its locator");
  }
  if (Status s = check_disks(u32(r + 16), u32(r + 20)); !s) return s.error();
  if (u64(r + 24) != u64(r + 32)) return unsupported("Support for multi-disk files is not implemented");
  const std::uint64_t entries64 = u64(r + 32), size64 = u64(r + 40), offset64 = u64(r + 48);
  // Fields of the classic record are either the ZIP64 marker or the same value.
  if ((entries != 0xFFFF && entries != entries64) || (directory_size != 0xFFFFFFFF && directory_size != size64) ||
      (directory_offset != 0xFFFFFFFF && directory_offset != offset64)) {
    return invalid("ZIP64 and classic end of central directory records disagree");
  }
  end.entry_count = entries64;
  end.directory_size = size64;
  end.directory_offset = offset64;
  end.directory_end = record_offset;
  return end;
}

// Fills the values the central header marks with 0xFFFFFFFF from its ZIP64
// extra field, in the APPNOTE order.
Status apply_zip64(EntryRecord& record, const unsigned char* extra, std::size_t extra_size, bool need_uncompressed,
                   bool need_compressed, bool need_offset) {
  bool seen = false;
  Status status = walk_extra_fields(
      extra, extra_size, [&](std::uint16_t id, const unsigned char* data, std::size_t size) -> Status {
        if (id != kZip64ExtraId || seen) return {};
        seen = true;
        std::size_t at = 0;
        const auto take = [&](std::uint64_t& field, const char* what) -> Status {
          if (size - at < 8) {
            return invalid(std::string("zip64 extended information field does not include the ") + what);
          }
          field = u64(data + at);
          at += 8;
          return {};
        };
        if (need_uncompressed) {
          if (Status s = take(record.uncompressed_size, "uncompressed size"); !s) return s;
        }
        if (need_compressed) {
          if (Status s = take(record.compressed_size, "compressed size"); !s) return s;
        }
        if (need_offset) {
          if (Status s = take(record.local_header_offset, "local header offset"); !s) return s;
        }
        return {};
      });
  if (!status) return status;
  if (!seen && (need_uncompressed || need_compressed || need_offset)) {
    return invalid("zip64 extended information field is missing");
  }
  return {};
}

// The central directory's records and where its headers lie in the file.
struct CentralDirectory {
  std::vector<EntryRecord> entries;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Reads of `source` through one block read ahead of them: the central
// directory is read header by header, front to back, and that way takes a
// system call per block instead of two or three per entry.
class ReadAhead final : public ByteSource {
 public:
  explicit ReadAhead(ByteSource& source) : source_(source) {}
  std::uint64_t size() const override { return source_.size(); }
  Status read_exact(std::uint64_t offset, void* buffer, std::size_t size) override {
    if (offset < start_ || offset - start_ > block_.size() || size > block_.size() - (offset - start_)) {
      if (offset > source_.size() || size > source_.size() - offset) return source_.read_exact(offset, buffer, size);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max(size, kBlockSize), source_.size() - offset));
      block_.resize(want);
      if (Status s = source_.read_exact(offset, block_.data(), want); !s) {
        block_.clear();
        return s;
      }
      start_ = offset;
    }
    if (size != 0) std::memcpy(buffer, block_.data() + (offset - start_), size);
    return {};
  }

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  ByteSource& source_;
  std::uint64_t start_ = 0;
  std::vector<unsigned char> block_;
};

// Reads `count` central headers at `start`; `base` is added to every offset
// (non-zero when the archive has bytes prepended to it).
Result<CentralDirectory> read_central_directory(ByteSource& whole, const EndRecord& end, std::uint64_t start,
                                                std::uint64_t base) {
  ReadAhead source(whole);
  // Each header takes at least 46 bytes: a count the file cannot hold is
  // refused before anything is allocated for it.
  if (end.entry_count > (source.size() - std::min(source.size(), start)) / kCentralHeaderSize) {
    return invalid("central directory entry count exceeds the file");
  }
  std::vector<EntryRecord> entries;
  entries.reserve(static_cast<std::size_t>(end.entry_count));
  std::uint64_t at = start;
  std::vector<unsigned char> variable;
  for (std::uint64_t i = 0; i < end.entry_count; ++i) {
    unsigned char h[kCentralHeaderSize];
    if (!fits(source, at, kCentralHeaderSize)) return invalid("central directory runs past the end of the file");
    if (Status s = source.read_exact(at, h, kCentralHeaderSize); !s) return s.error();
    if (u32(h) != kCentralHeaderSignature) return invalid("Invalid Central Directory header");
    const std::size_t name_size = u16(h + 28), extra_size = u16(h + 30), comment_size = u16(h + 32);
    const std::size_t variable_size = name_size + extra_size + comment_size;
    if (!fits(source, at + kCentralHeaderSize, variable_size)) {
      return invalid("central directory header runs past the end of the file");
    }
    variable.resize(variable_size);
    if (Status s = source.read_exact(at + kCentralHeaderSize, variable.data(), variable_size); !s) {
      return s.error();
    }
    EntryRecord record;
    record.version_made_by = u16(h + 4);
    record.flags = u16(h + 8);
    record.method = u16(h + 10);
    record.crc32 = u32(h + 16);
    record.compressed_size = u32(h + 20);
    record.uncompressed_size = u32(h + 24);
    record.external_attributes = u32(h + 38);
    record.local_header_offset = u32(h + 42);
    record.raw_name.assign(reinterpret_cast<const char*>(variable.data()), name_size);
    if (u16(h + 34) != 0 && u16(h + 34) != 0xFFFF) {
      return unsupported("Support for multi-disk files is not implemented");
    }
    if (Status s = apply_zip64(record, variable.data() + name_size, extra_size, record.uncompressed_size == 0xFFFFFFFF,
                               record.compressed_size == 0xFFFFFFFF, record.local_header_offset == 0xFFFFFFFF);
        !s) {
      return s.error();
    }
    const std::optional<std::uint64_t> local = add(record.local_header_offset, base);
    if (!local || !fits(source, *local, kLocalHeaderSize)) {
      return invalid("local file header offset lies outside the file");
    }
    record.local_header_offset = *local;
    entries.push_back(std::move(record));
    at += kCentralHeaderSize + variable_size;
  }
  // More headers than the end record counts: the count is wrong.
  unsigned char next[4];
  if (fits(source, at, 4) && source.read_exact(at, next, 4).ok() && u32(next) == kCentralHeaderSignature) {
    return invalid("central directory holds more entries than the end record counts");
  }
  return CentralDirectory{std::move(entries), start, at};
}

// Tries the end record at `position`: first with the offsets as written,
// then, when `allow_base` is set, assuming bytes were prepended to the
// archive (a self-extractor stub) and the directory sits right before the
// end records.
Result<CentralDirectory> try_end_record(ByteSource& source, std::uint64_t position, bool allow_base) {
  Result<EndRecord> end = read_end_record(source, position);
  if (!end) return end.error();
  std::uint64_t base = 0;
  if (allow_base) {
    if (end->directory_end < end->directory_size || end->directory_end - end->directory_size < end->directory_offset) {
      return invalid("central directory lies outside the file");
    }
    base = end->directory_end - end->directory_size - end->directory_offset;
    if (base == 0) return invalid("central directory not found");
  }
  const std::optional<std::uint64_t> start = add(end->directory_offset, base);
  if (!start || *start > end->directory_end) return invalid("central directory lies outside the file");
  if (end->entry_count > 0) {
    unsigned char signature[4];
    if (!fits(source, *start, 4)) return invalid("central directory lies outside the file");
    if (Status s = source.read_exact(*start, signature, 4); !s) return s.error();
    if (u32(signature) != kCentralHeaderSignature) return invalid("Invalid Central Directory header");
  }
  return read_central_directory(source, *end, *start, base);
}

// Where entry `record`'s bytes end: its data, and its data descriptor when
// the local header announces one (counted at its shortest when its form is
// unsure). Nothing when the local header cannot be read: open_entry reports
// that in the entries' order.
std::optional<std::uint64_t> entry_end(ByteSource& source, const EntryRecord& record) {
  unsigned char h[kLocalHeaderSize];
  if (!fits(source, record.local_header_offset, kLocalHeaderSize) ||
      !source.read_exact(record.local_header_offset, h, kLocalHeaderSize).ok() || u32(h) != kLocalHeaderSignature) {
    return std::nullopt;
  }
  const std::uint64_t data = record.local_header_offset + kLocalHeaderSize + u16(h + 26) + u16(h + 28);
  const std::optional<std::uint64_t> end = add(data, record.compressed_size);
  if (!end || *end > source.size()) return std::nullopt;
  if ((u16(h + 6) & kFlagDataDescriptor) == 0) return end;
  // Counted without its optional signature: four bytes that read as the
  // signature may as well be a CRC-32 of that value (one entry in 2^32), and
  // of the two readings the one that leaves the entries apart stands. Four
  // bytes cannot hide another entry's data.
  const bool zip64 = record.compressed_size >= 0xFFFFFFFF || record.uncompressed_size >= 0xFFFFFFFF;
  return std::min(source.size(), *end + 4 + (zip64 ? 16 : 8));
}

// Every entry's bytes, from its local header through its data descriptor,
// must be its own and lie outside the central directory. Entries that share
// bytes (several records naming one local header, or one entry's deflate
// data quoting the next entry's header and running on into its data) let a
// small archive inflate without bound: the "zip bomb" of overlapping entries.
Status check_entries_apart(ByteSource& source, const CentralDirectory& directory) {
  struct Span {
    std::uint64_t begin, end;
  };
  std::vector<Span> spans;
  spans.reserve(directory.entries.size() + 1);
  spans.push_back({directory.start, directory.end});
  for (const EntryRecord& record : directory.entries) {
    if (const std::optional<std::uint64_t> end = entry_end(source, record)) {
      spans.push_back({record.local_header_offset, *end});
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  std::uint64_t reached = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0 && spans[i].begin < reached) return invalid("overlapping entries");
    reached = std::max(reached, spans[i].end);
  }
  return {};
}

}  // namespace

// ---- sources ------------------------------------------------------------------

Status MemorySource::read_exact(std::uint64_t offset, void* buffer, std::size_t size) {
  if (offset > bytes_.size() || size > bytes_.size() - offset) {
    return make_error("i/o error: failed to fill whole buffer");
  }
  if (size != 0) std::memcpy(buffer, bytes_.data() + offset, size);  // an empty read may have no buffer
  return {};
}

Result<std::unique_ptr<FileSource>> FileSource::open(platform::File& file) {
  Result<std::uint64_t> size = file.size();
  if (!size) return make_error("i/o error: " + size.error().message);
  return std::unique_ptr<FileSource>(new FileSource(file, *size));
}

Status FileSource::read_exact(std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    Result<std::size_t> n = file_.read_at(offset, out, size);
    if (!n) return make_error("i/o error: " + n.error().message);
    if (*n == 0) return make_error("i/o error: failed to fill whole buffer");
    out += *n;
    offset += *n;
    size -= *n;
  }
  return {};
}

// ---- records ------------------------------------------------------------------

bool EntryRecord::is_directory() const {
  return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
}

std::optional<std::uint32_t> EntryRecord::unix_permissions() const {
  constexpr int kUnix = 3;
  if ((version_made_by >> 8) != kUnix) return std::nullopt;
  return (external_attributes >> 16) & 0777;
}

// ---- the archive ----------------------------------------------------------------

Result<Archive> Archive::open(ByteSource& source) {
  const std::uint64_t size = source.size();
  if (size < kEndSize) return invalid("Invalid zip header");
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxCommentSize));
  std::vector<unsigned char> tail(tail_size);
  const std::uint64_t tail_start = size - tail_size;
  if (Status s = source.read_exact(tail_start, tail.data(), tail_size); !s) return s.error();

  // End-record candidates, last first. The last one decides whether the
  // archive's end is intact: its comment must not run past the end of the
  // file. Earlier candidates are tried when a later one leads to no valid
  // central directory (a signature that is part of a comment).
  std::vector<std::uint64_t> candidates;
  for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (u32(&tail[i]) != kEndSignature) continue;
    const std::size_t comment = u16(&tail[i + 20]);
    if (candidates.empty() && i + kEndSize + comment > tail_size) {
      return invalid("archive comment runs past the end of the file");
    }
    if (i + kEndSize + comment <= tail_size) candidates.push_back(tail_start + i);
  }
  if (candidates.empty()) return invalid("Could not find central directory end");

  std::optional<Error> first_error;
  for (const bool allow_base : {false, true}) {
    for (const std::uint64_t position : candidates) {
      Result<CentralDirectory> directory = try_end_record(source, position, allow_base);
      if (directory) {
        if (Status s = check_entries_apart(source, *directory); !s) return s.error();
        return Archive(source, std::move(directory->entries));
      }
      if (!first_error) first_error = directory.error();
    }
  }
  return *first_error;
}

Result<EntryReader> Archive::open_entry(std::size_t index) {
  const EntryRecord& record = entries_[index];
  if ((record.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || record.method == kMethodAes) {
    return unsupported("Password required to decrypt file");
  }
  // The header with the name the central one gives and some room for an
  // extra field, in one read where the file holds that much; the rest of
  // the variable part, if any, in a second.
  const std::size_t guess = kLocalHeaderSize + record.raw_name.size() + kLocalExtraGuess;
  const std::size_t first = static_cast<std::size_t>(std::max<std::uint64_t>(
      kLocalHeaderSize,
      std::min<std::uint64_t>(guess, source_->size() - std::min(source_->size(), record.local_header_offset))));
  std::vector<unsigned char> head(first);
  if (Status s = source_->read_exact(record.local_header_offset, head.data(), first); !s) {
    return s.error();
  }
  const unsigned char* h = head.data();
  if (u32(h) != kLocalHeaderSignature) return invalid("Invalid local file header");
  const std::size_t name_size = u16(h + 26), extra_size = u16(h + 28);
  const std::uint64_t variable_at = record.local_header_offset + kLocalHeaderSize;
  if (!fits(*source_, variable_at, name_size + extra_size)) {
    return invalid("local file header runs past the end of the file");
  }
  std::vector<unsigned char> variable(name_size + extra_size);
  const std::size_t have = std::min(variable.size(), first - kLocalHeaderSize);
  if (have != 0) std::memcpy(variable.data(), h + kLocalHeaderSize, have);
  if (have < variable.size()) {
    if (Status s = source_->read_exact(variable_at + have, variable.data() + have, variable.size() - have); !s) {
      return s.error();
    }
  }
  // The local header must describe the same entry as the central one.
  const std::uint16_t local_flags = u16(h + 6);
  bool same = u16(h + 8) == record.method &&
              std::string_view(reinterpret_cast<const char*>(variable.data()), name_size) == record.raw_name;
  if ((local_flags & kFlagDataDescriptor) == 0) {
    const std::uint32_t crc = u32(h + 14), compressed = u32(h + 18), uncompressed = u32(h + 22);
    same = same && crc == record.crc32;
    if (compressed != 0xFFFFFFFF) same = same && compressed == record.compressed_size;
    if (uncompressed != 0xFFFFFFFF) same = same && uncompressed == record.uncompressed_size;
  }
  if (!same) return invalid("local file header does not match the central directory");
  if (Status s = walk_extra_fields(variable.data() + name_size, extra_size,
                                   [](std::uint16_t, const unsigned char*, std::size_t) { return Status(); });
      !s) {
    return s.error();
  }
  const std::uint64_t data_offset = variable_at + name_size + extra_size;
  if (!fits(*source_, data_offset, record.compressed_size)) {
    return invalid("entry data runs past the end of the file");
  }
  if (record.method == kMethodStored && record.compressed_size != record.uncompressed_size) {
    return invalid("stored entry has different compressed and uncompressed sizes");
  }
  return EntryReader(*source_, record, data_offset);
}

// ---- entry data ------------------------------------------------------------------

struct EntryReader::Inflater {
  z_stream stream{};
  bool ended = false;
  unsigned char input[kInputBufferSize];
  Inflater() { inflateInit2(&stream, -MAX_WBITS); }  // raw deflate, no zlib header
  ~Inflater() { inflateEnd(&stream); }
};

EntryReader::EntryReader(ByteSource& source, const EntryRecord& record, std::uint64_t data_offset)
    : source_(&source),
      method_(record.method),
      expected_crc_(record.crc32),
      declared_size_(record.uncompressed_size),
      offset_(data_offset),
      compressed_left_(record.compressed_size),
      crc_(static_cast<std::uint32_t>(crc32(0, nullptr, 0))) {
  if (method_ == kMethodDeflate) inflater_ = std::make_unique<Inflater>();
}

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::read(void* buffer, std::size_t size) {
  if (done_ || size == 0) return std::size_t{0};
  auto* out = static_cast<unsigned char*>(buffer);
  switch (method_) {
    case kMethodStored:
      return read_stored(out, size);
    case kMethodDeflate:
      return read_deflated(out, size);
    default:
      return unsupported("Compression method not supported");
  }
}

Status EntryReader::finish(std::size_t last_piece_size, const unsigned char* last_piece) {
  done_ = true;
  crc_ = static_cast<std::uint32_t>(crc32(crc_, last_piece, static_cast<uInt>(last_piece_size)));
  produced_ += last_piece_size;
  if (produced_ < declared_size_) return invalid("entry data ends before its declared uncompressed size");
  if (crc_ != expected_crc_) return make_error("Invalid checksum");
  return {};
}

Result<std::size_t> EntryReader::read_stored(unsigned char* out, std::size_t size) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, compressed_left_));
  if (n > 0) {
    if (Status s = source_->read_exact(offset_, out, n); !s) return s.error();
    offset_ += n;
    compressed_left_ -= n;
  }
  if (compressed_left_ == 0) {
    if (Status s = finish(n, out); !s) return s.error();
    return n;
  }
  crc_ = static_cast<std::uint32_t>(crc32(crc_, out, static_cast<uInt>(n)));
  produced_ += n;
  return n;
}

Result<std::size_t> EntryReader::read_deflated(unsigned char* out, std::size_t size) {
  Inflater& z = *inflater_;
  // Room for one byte past the declared size, so that a stream that goes on
  // is caught instead of silently cut.
  const std::uint64_t room = declared_size_ - std::min(declared_size_, produced_) + 1;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({size, room, 1u << 30}));
  z.stream.next_out = out;
  z.stream.avail_out = static_cast<uInt>(want);
  while (z.stream.avail_out == want) {
    if (z.stream.avail_in == 0 && compressed_left_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kInputBufferSize, compressed_left_));
      if (Status s = source_->read_exact(offset_, z.input, n); !s) return s.error();
      offset_ += n;
      compressed_left_ -= n;
      z.stream.next_in = z.input;
      z.stream.avail_in = static_cast<uInt>(n);
    }
    const int rc = inflate(&z.stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      z.ended = true;
      break;
    }
    if (rc == Z_BUF_ERROR && z.stream.avail_in == 0 && compressed_left_ == 0) {
      return invalid("deflate stream ends before its end marker");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return invalid(std::string("corrupt deflate stream: ") +
                     (z.stream.msg != nullptr ? z.stream.msg : "inflate failed"));
    }
  }
  const std::size_t got = want - z.stream.avail_out;
  if (produced_ + got > declared_size_) {
    return make_error("File is larger than its declared uncompressed size");
  }
  if (z.ended) {
    if (z.stream.avail_in != 0 || compressed_left_ != 0) {
      return invalid("data follows the end of the deflate stream");
    }
    if (Status s = finish(got, out); !s) return s.error();
    return got;
  }
  crc_ = static_cast<std::uint32_t>(crc32(crc_, out, static_cast<uInt>(got)));
  produced_ += got;
  return got;
}

}  // namespace quarry::zip
