#include "updater/free_space.h"

#include "platform/platform.h"
#include "updater/stage_archive.h"

namespace quarry::updater {

Status check_free_space(zip::ByteSource& archive, const std::string& staging_parent, const std::string& installation) {
  const std::optional<ExtractedSize> size = extracted_size(archive);
  if (!size) return {};
  const Result<platform::VolumeSpace> staging = platform::volume_space(staging_parent);
  const Result<platform::VolumeSpace> target = platform::volume_space(installation);
  const bool shared = staging && target && staging->device == target->device;
  const auto check = [](const platform::VolumeSpace& volume, std::uint64_t bytes, std::uint64_t files) -> Status {
    const std::string on = "Not enough free space on " + volume.volume + ": the update needs ";
    if (bytes > volume.free_bytes) {
      return make_error(on + std::to_string(bytes) + " bytes and " + std::to_string(volume.free_bytes) +
                        " bytes are free.");
    }
    if (volume.free_files && files > *volume.free_files) {
      return make_error(on + std::to_string(files) + " inodes and " + std::to_string(*volume.free_files) +
                        " inodes are free.");
    }
    return {};
  };
  // Each side also makes one directory of its own (staging; the backup
  // directory with its record in the installation).
  const std::uint64_t files = size->files + 2;
  if (shared) return check(*staging, 2 * size->bytes, 2 * files);
  if (staging) {
    if (Status s = check(*staging, size->bytes, files); !s) return s;
  }
  if (target) return check(*target, size->bytes, files);
  return {};
}

}  // namespace quarry::updater
