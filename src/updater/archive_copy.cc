#include "updater/archive_copy.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quarry::updater {
namespace {

// Pieces handed from the copying thread to the hashing one. A piece is
// read, written, and then hashed from the same buffer; its buffer is read
// into again only once it was hashed.
class PieceRing {
 public:
  PieceRing(const PieceIo& io, std::uint64_t size) : io_(io), left_(size), buffers_(COPY_PIECES * COPY_PIECE) {}

  // Copies one more piece; false once there is nothing more to copy (the
  // end, or a failure).
  bool copy_next() {
    std::size_t slot;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return written_ - hashed_ < COPY_PIECES; });
      if (finished_) return false;
      slot = written_ % COPY_PIECES;
    }
    char* buffer = buffers_.data() + slot * COPY_PIECE;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_PIECE, left_));
    Result<std::size_t> got = want == 0 ? Result<std::size_t>(std::size_t{0}) : io_.read(buffer, want);
    Status written;
    if (got && *got != 0) written = io_.write(std::string_view(buffer, *got));
    std::lock_guard lock(mutex_);
    if (!got) {
      failure_ = got.error();
    } else if (!written) {
      failure_ = written.error();
    } else if (*got != 0) {  // 0: shorter now than it was; what was read is what counts
      sizes_[slot] = *got;
      left_ -= *got;
      ++written_;
      changed_.notify_all();
      return true;
    }
    finished_ = true;
    changed_.notify_all();
    return false;
  }

  // The next piece written and not yet hashed, waiting for it; nothing
  // once all are hashed or the copy failed.
  std::optional<std::string_view> next_written() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_ > hashed_ || finished_; });
    if (failure_ || written_ == hashed_) return std::nullopt;
    const std::size_t slot = hashed_ % COPY_PIECES;
    return std::string_view(buffers_.data() + slot * COPY_PIECE, sizes_[slot]);
  }

  // The piece next_written() gave is hashed: its buffer can be read into.
  void hashed() {
    std::lock_guard lock(mutex_);
    ++hashed_;
    changed_.notify_all();
  }

  // Once the copying side has finished.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  const PieceIo& io_;
  std::uint64_t left_;
  std::vector<char> buffers_;
  std::array<std::size_t, COPY_PIECES> sizes_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;  // pieces written
  std::uint64_t hashed_ = 0;   // pieces hashed, never more than written_
  bool finished_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Status copy_in_pieces(const PieceIo& io, std::uint64_t size, bool own_thread) {
  PieceRing ring(io, size);
  std::thread copier;
  if (own_thread) {
    try {
      copier = std::thread([&ring] {
        while (ring.copy_next()) {
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the same pieces, copied and hashed in turn.
    }
  }
  for (;;) {
    if (!copier.joinable()) ring.copy_next();
    std::optional<std::string_view> piece = ring.next_written();
    if (!piece) break;
    io.hash(*piece);
    ring.hashed();
  }
  if (copier.joinable()) copier.join();
  if (ring.failure()) return *ring.failure();
  return {};
}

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
  if (!hash) {
    copy->bytes_.resize(static_cast<std::size_t>(*size));
    std::uint64_t copied = 0;
    while (copied < *size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_PIECE, *size - copied));
      Result<std::size_t> got = archive.read(copy->bytes_.data() + copied, want);
      if (!got) return unreadable(got.error());
      if (*got == 0) break;  // shorter now than it was: what was read is what counts
      copied += *got;
    }
    copy->bytes_.resize(static_cast<std::size_t>(copied));
    copy->source_ = std::make_unique<zip::MemorySource>(
        std::string_view(reinterpret_cast<const char*>(copy->bytes_.data()), copy->bytes_.size()));
    return copy;
  }

  std::string into = private_directory;
  bool in_memory_file = false;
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
  const auto uncopied = [&](const Error& e) {
    return make_error("Failed to copy '" + path + "' into '" + into + "': " + e.message);
  };

  // A thread copies the archive while this one hashes each piece it has
  // written: the hash, the longer part, never waits for a read or a write,
  // and hashes the very bytes that went into the copy.
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
  const PieceIo io{
      .read = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
        Result<std::size_t> got = archive.read(buffer, size);
        if (!got) return unreadable(got.error());
        return got;
      },
      .write = [&](std::string_view piece) -> Status {
        if (Status s = copy->file_.write_all(piece); !s) return uncopied(s.error());
        return {};
      },
      .hash =
          [&](std::string_view piece) {
            crypto_generichash_blake2b_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                                              piece.size());
          },
  };
  if (Status s = copy_in_pieces(io, *size, true); !s) return s.error();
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
