// Staging and sizing an archive file the way the update does: through one
// opening of it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "updater/stage_archive.h"
#include "zip/zip_reader.h"

namespace quarry::test {

// When the archive can't be opened or wrapped as a source, the error comes back beside a default
// Directory, the same shape staging itself returns, so a test checks one kind of outcome. `held`
// is declared before `source` and therefore outlives it.
inline updater::StageOutcome stage_archive_file(const std::string& archive, const std::string& staging) {
  Result<platform::File> held = platform::open_regular_for_reading(archive, true);
  if (!held) return {platform::Directory(), held.error()};
  Result<std::unique_ptr<zip::FileSource>> source = zip::FileSource::open(*held);
  if (!source) return {platform::Directory(), source.error()};
  return updater::stage_archive(**source, staging);
}

// Unlike stage_archive_file, this drops the reason for a failed opening: the caller only sees
// nullopt.
inline std::optional<updater::ExtractedSize> extracted_size_of(const std::string& archive) {
  Result<platform::File> held = platform::open_regular_for_reading(archive, true);
  if (!held) return std::nullopt;
  Result<std::unique_ptr<zip::FileSource>> source = zip::FileSource::open(*held);
  if (!source) return std::nullopt;
  return updater::extracted_size(**source);
}

}  // namespace quarry::test
