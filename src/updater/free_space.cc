/*
 * Estimates the bytes and file entries an update needs and compares each with what the volume has
 * left, bytes first; when either side cannot be determined the check succeeds, so success does not
 * prove that there is room.
 */
#include "updater/free_space.h"

#include "platform/platform.h"
#include "updater/stage_archive.h"

namespace quarry::updater {
namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kOwnFiles = 3;  // the backup directory, its record, the staging directory

}  // namespace

Status check_free_space(zip::ByteSource& archive, const std::string& installation) {
  const std::optional<ExtractedSize> size = extracted_size(archive);
  if (!size) return {};
  const Result<platform::VolumeSpace> volume = platform::volume_space(installation);
  if (!volume) return {};
  const std::uint64_t bytes = size->bytes + size->directories * kBlock;
  const std::uint64_t files = size->files + size->directories + kOwnFiles;
  const std::string on = "Not enough free space on " + volume->volume + ": the update needs ";
  // An exact fit passes; only a need above the free amount fails.
  if (bytes > volume->free_bytes) {
    return make_error(on + std::to_string(bytes) + " bytes and " + std::to_string(volume->free_bytes) +
                      " bytes are free.");
  }
  // Without a value in free_files there is no inode count to compare, and bytes alone decide.
  if (volume->free_files && files > *volume->free_files) {
    return make_error(on + std::to_string(files) + " inodes and " + std::to_string(*volume->free_files) +
                      " inodes are free.");
  }
  return {};
}

}  // namespace quarry::updater
