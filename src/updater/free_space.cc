#include "updater/free_space.h"

#include "platform/platform.h"
#include "updater/stage_archive.h"

namespace quarry::updater {

Status check_free_space(const std::string& archive_path, const std::string& staging_parent,
                        const std::string& installation) {
  const std::optional<std::uint64_t> size = extracted_size(archive_path);
  if (!size) return {};
  const Result<platform::VolumeSpace> staging = platform::volume_space(staging_parent);
  const Result<platform::VolumeSpace> target = platform::volume_space(installation);
  const bool shared = staging && target && staging->device == target->device;
  const auto check = [](const platform::VolumeSpace& volume, std::uint64_t needed) -> Status {
    if (needed <= volume.free_bytes) return {};
    return make_error("Not enough free space on " + volume.volume + ": the update needs " + std::to_string(needed) +
                      " bytes and " + std::to_string(volume.free_bytes) + " bytes are free.");
  };
  if (shared) return check(*staging, 2 * *size);
  if (staging) {
    if (Status s = check(*staging, *size); !s) return s;
  }
  if (target) return check(*target, *size);
  return {};
}

}  // namespace quarry::updater
