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

std::span<const std::uint8_t> ArchiveCopy::in_memory() const {
  if (file_.is_open()) return {};
  return {reinterpret_cast<const std::uint8_t*>(memory_.data()), memory_.size()};
}

Result<std::unique_ptr<ArchiveCopy>> copy_archive(platform::File& archive, const std::string& path, bool hash,
                                                  const std::string& private_directory) {
  const auto unreadable = [&](const Error& e) { return make_error("Failed to read '" + path + "': " + e.message); };
  Result<std::uint64_t> size = archive.size();
  if (!size) return unreadable(size.error());
  if (*size > ARCHIVE_SIZE_LIMIT) {
    return make_error("The update archive '" + path + "' is larger than " + std::to_string(ARCHIVE_SIZE_LIMIT) +
                      " bytes.");
  }
  // Held where it is made: the source reads its own members.
  auto copy = std::unique_ptr<ArchiveCopy>(new ArchiveCopy);
  const bool in_memory = *size <= MEMORY_COPY_LIMIT;
  if (!in_memory) {
    if (Result<platform::VolumeSpace> volume = platform::volume_space(private_directory);
        volume && volume->free_bytes < *size) {
      return make_error("Not enough free space on " + volume->volume + ": the copy of the archive needs " +
                        std::to_string(*size) + " bytes and " + std::to_string(volume->free_bytes) +
                        " bytes are free.");
    }
    Result<platform::File> file = platform::create_private_file(private_directory);
    if (!file)
      return make_error("Failed to copy '" + path + "' into '" + private_directory + "': " + file.error().message);
    copy->file_ = std::move(*file);
  }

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
  std::vector<char> pieces(in_memory ? 0 : 2 * kPiece);
  if (in_memory) copy->memory_.resize(static_cast<std::size_t>(*size));
  std::uint64_t copied = 0;
  for (std::size_t turn = 0; copied < *size; turn ^= 1) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *size - copied));
    char* into = in_memory ? copy->memory_.data() + copied : pieces.data() + turn * kPiece;
    Result<std::size_t> got = archive.read(into, want);
    if (!got) {
      if (hashing.valid()) hashing.get();
      return unreadable(got.error());
    }
    if (*got == 0) break;  // shorter now than it was: what was read is what counts
    hash_piece(into, *got);
    if (!in_memory) {
      if (Status s = copy->file_.write_all(std::string_view(into, *got)); !s) {
        if (hashing.valid()) hashing.get();
        return make_error("Failed to copy '" + path + "' into '" + private_directory + "': " + s.error().message);
      }
    }
    copied += *got;
  }
  if (hashing.valid()) hashing.get();
  if (hash) crypto_generichash_blake2b_final(&state, copy->hash_.data(), copy->hash_.size());
  if (in_memory) {
    copy->memory_.resize(static_cast<std::size_t>(copied));
    copy->source_ = std::make_unique<zip::MemorySource>(copy->memory_);
  } else {
    Result<std::unique_ptr<zip::FileSource>> source = zip::FileSource::open(copy->file_);
    if (!source) return source.error();
    copy->source_ = std::move(*source);
  }
  return copy;
}

}  // namespace quarry::updater
