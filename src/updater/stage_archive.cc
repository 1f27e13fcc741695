#include "updater/stage_archive.h"

#include "common/path.h"
#include "platform/platform.h"
#include "updater/entry_name.h"
#include "zip/zip_reader.h"

namespace quarry::updater {
namespace {

Status extract_file(zip::EntryReader& reader, const std::string& path,
                    std::uint32_t permissions) {
  if (Status s = platform::create_directories(parent_path(path)); !s) return s;
  Result<platform::File> out = platform::create_file(path, permissions);
  if (!out) return out.error();
  char buffer[EXTRACT_BUFFER_SIZE];
  for (;;) {
    Result<std::size_t> n = reader.read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Status s = out->write_all(std::string_view(buffer, *n)); !s) return s;
  }
}

Status extract_all(const std::string& archive_path, const std::string& staging_directory) {
  Result<platform::File> file = platform::open_for_reading(archive_path);
  if (!file) return file.error();
  Result<std::unique_ptr<zip::FileSource>> source = zip::FileSource::open(*file);
  if (!source) return source.error();
  Result<zip::Archive> archive = zip::Archive::open(**source);
  if (!archive) return archive.error();

  for (std::size_t i = 0; i < archive->size(); ++i) {
    // Opened before the name is looked at: an encrypted or damaged entry
    // fails the update even when its name would have been skipped.
    Result<zip::EntryReader> reader = archive->open_entry(i);
    if (!reader) return reader.error();
    const zip::EntryRecord& record = archive->record(i);
    const std::optional<std::string> relative = enclosed_entry_path(record.raw_name);
    if (!relative) continue;
    const std::string path = join_path(staging_directory, *relative);
    if (record.is_directory()) {
      if (Status s = platform::create_directories(path); !s) return s;
      continue;
    }
    // A file entry whose name comes down to nothing ("C:", "//server/share")
    // names no file; writing it would hit the staging directory itself.
    if (relative->empty()) continue;
    if (Status s = extract_file(*reader, path, record.unix_permissions().value_or(0644)); !s) {
      return s;
    }
  }
  return {};
}

}  // namespace

std::string staging_directory_path(const std::string& temp_directory, std::uint32_t process_id) {
  return join_path(temp_directory, "quarry-update-stage-" + std::to_string(process_id));
}

StageOutcome stage_archive(const std::string& archive_path, const std::string& staging_directory) {
  StageOutcome outcome;
  platform::remove_tree(staging_directory);
  // Created new and private: a directory of that name planted in a shared
  // temporary directory (or a link put there) is never extracted into.
  if (Status s = platform::create_directories(parent_path(staging_directory)); !s) {
    outcome.status = s;
    return outcome;
  }
  if (Status s = platform::create_private_directory(staging_directory); !s) {
    outcome.status = s;
    return outcome;
  }
  outcome.created = true;
  outcome.status = extract_all(archive_path, staging_directory);
  return outcome;
}

Result<std::string> pick_install_source(const std::string& staging_directory) {
  Result<std::vector<platform::DirectoryEntry>> children =
      platform::list_directory(staging_directory);
  if (!children) return children.error();
  if (children->size() == 1) {
    const std::string only = join_path(staging_directory, children->front().name);
    if (platform::is_directory(only)) return only;
  }
  return staging_directory;
}

}  // namespace quarry::updater
