#include "updater/archive_copy.h"

#include <sodium.h>

#include <algorithm>
#include <future>
#include <vector>

namespace quarry::updater {
namespace {

// How much is read, hashed and written at a time.
constexpr std::size_t kPiece = std::size_t{4} << 20;

}  // namespace

std::uint64_t memory_copy_limit(std::uint64_t physical_memory) {
  return std::clamp(physical_memory / 8, MEMORY_COPY_MIN, ARCHIVE_SIZE_LIMIT);
}

Result<std::unique_ptr<ArchiveCopy>> copy_archive(platform::File& archive, const std::string& path, bool hash,
                                                  const std::string& private_directory, std::uint64_t memory_limit) {
  const auto unreadable = [&](const Error& e) { return make_error("Failed to read '" + path + "': " + e.message); };
  Result<std::uint64_t> size = archive.size();
  if (!size) return unreadable(size.error());
  if (*size > ARCHIVE_SIZE_LIMIT) {
    return make_error("The update archive '" + path + "' is larger than " + std::to_string(ARCHIVE_SIZE_LIMIT) +
                      " bytes.");
  }
  // Held where it is made: the source reads its own members.
  auto copy = std::unique_ptr<ArchiveCopy>(new ArchiveCopy);
  std::string into = private_directory;
  bool in_memory_file = false;
  if (!hash) {
    copy->bytes_.resize(static_cast<std::size_t>(*size));
  } else {
    if (*size <= memory_limit) {
      if (Result<platform::File> memory = platform::create_memory_file()) {
        copy->file_ = std::move(*memory);
        into = "memory";
        in_memory_file = true;
      }
    }
    if (!copy->file_.is_open()) {
      if (Result<platform::VolumeSpace> volume = platform::volume_space(private_directory);
          volume && volume->free_bytes < *size) {
        return make_error("Not enough free space on " + volume->volume + ": the copy of the archive needs " +
                          std::to_string(*size) + " bytes and " + std::to_string(volume->free_bytes) +
                          " bytes are free.");
      }
      Result<platform::File> file = platform::create_private_file(private_directory);
      if (!file) return make_error("Failed to copy '" + path + "' into '" + into + "': " + file.error().message);
      copy->file_ = std::move(*file);
    }
  }
  const auto uncopied = [&](const Error& e) {
    return make_error("Failed to copy '" + path + "' into '" + into + "': " + e.message);
  };

  // Each piece is hashed on a thread of its own while the next one is read
  // and this one written: the hash, the longest part, overlaps the copy.
  crypto_generichash_blake2b_state state;
  if (hash) crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
  std::future<void> hashing;
  const auto hash_piece = [&](const char* bytes, std::size_t size) {
    if (hashing.valid()) hashing.get();
    if (!hash) return;
    hashing = std::async(std::launch::async, [&state, bytes, size] {
      crypto_generichash_blake2b_update(&state, reinterpret_cast<const unsigned char*>(bytes), size);
    });
  };
  // Two pieces: one is read while the other is hashed.
  std::vector<char> pieces(hash ? 2 * kPiece : 0);
  std::uint64_t copied = 0;
  for (std::size_t turn = 0; copied < *size; turn ^= 1) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *size - copied));
    char* piece = hash ? pieces.data() + turn * kPiece : reinterpret_cast<char*>(copy->bytes_.data()) + copied;
    Result<std::size_t> got = archive.read(piece, want);
    if (!got) {
      if (hashing.valid()) hashing.get();
      return unreadable(got.error());
    }
    if (*got == 0) break;  // shorter now than it was: what was read is what counts
    hash_piece(piece, *got);
    if (hash) {
      if (Status s = copy->file_.write_all(std::string_view(piece, *got)); !s) {
        if (hashing.valid()) hashing.get();
        return uncopied(s.error());
      }
    }
    copied += *got;
  }
  if (hashing.valid()) hashing.get();
  if (!hash) {
    copy->bytes_.resize(static_cast<std::size_t>(copied));
    copy->source_ = std::make_unique<zip::MemorySource>(
        std::string_view(reinterpret_cast<const char*>(copy->bytes_.data()), copy->bytes_.size()));
    return copy;
  }
  crypto_generichash_blake2b_final(&state, copy->hash_.data(), copy->hash_.size());
  // Nobody, this process included, changes a copy in memory from now on.
  if (in_memory_file) {
    if (Status s = platform::seal_memory_file(copy->file_); !s) return uncopied(s.error());
  }
  Result<std::unique_ptr<zip::FileSource>> source = zip::FileSource::open(copy->file_);
  if (!source) return source.error();
  copy->source_ = std::move(*source);
  return copy;
}

}  // namespace quarry::updater
