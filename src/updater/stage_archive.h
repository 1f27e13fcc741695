// Extracting the portable archive into the staging directory, and choosing
// the directory whose contents are installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/platform.h"
#include "zip/zip_reader.h"

namespace quarry::updater {

// Each worker's piece between the entry's reader and its file.
inline constexpr std::size_t EXTRACT_BUFFER_SIZE = 256 * 1024;
// Workers of one extraction: one per core, up to this many.
inline constexpr std::size_t EXTRACT_WORKERS_MAX = 16;

// The staging directory's name inside the transaction's backup directory.
inline constexpr std::string_view STAGING_DIRECTORY_NAME = "stage";

// "<temporary directory>/quarry-update-stage-<process id>": where staging
// lived before it moved into the installation; the next run still removes
// one that a killed run of that time left.
std::string staging_directory_path(const std::string& temp_directory, std::uint32_t process_id);

struct StageOutcome {
  // The staging directory, held open from its creation: everything staged
  // is read through it, never again by its path, and remove_held_tree()
  // removes it. Not open when it could not be made.
  platform::Directory staging;
  Status status;
};

// Removes any leftover staging directory, creates it afresh and extracts
// every entry of the ZIP archive (read through `archive` only) into it, with the outcome of extracting them
// in central-directory order: a later entry with the same path wins, and the
// failure reported is the first in that order. Unsafe names are skipped
// silently; a damaged, encrypted or unreadable entry fails the whole
// extraction, even when its name is skipped, and an entry deeper than
// ENTRY_DEPTH_LIMIT fails it before anything is extracted ("The archive entry
// '<name>' lies more than 128 levels deep."). The workers together hold at
// most a quarter of the process's descriptor limit in open directories
// (held_directories_max()), so any number of them is made under the usual
// limit of 1,024. Entries go to one worker per
// core when no two of them meet on one path; otherwise one after another.
StageOutcome stage_archive(zip::ByteSource& archive, const std::string& staging_directory);

// stage_archive() into the new directory `name` of the held `parent` (the
// update's: STAGING_DIRECTORY_NAME in the transaction's backup directory, on
// the installation's volume, so that staged files are renamed into place),
// made exclusively with `parent`'s protection: anything at the name fails
// with "Failed to create '<path>': <error>".
StageOutcome stage_archive(zip::ByteSource& archive, const platform::Directory& parent, const std::string& name);

// What extracting the archive would take on disk, from its central
// directory: every file that would be written, each rounded up to whole
// 4 KiB blocks, and a block per directory; how many files and directories
// it makes (entries of one path counted once, directories made for a file's
// path too), and how many of those are directories. A size larger than the entry's data could inflate
// to counts as that much; an archive that cannot be read is nothing here:
// staging reports both.
struct ExtractedSize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;  // files and directories
  std::uint64_t directories = 0;
  bool operator==(const ExtractedSize&) const = default;
};
std::optional<ExtractedSize> extracted_size(zip::ByteSource& archive);

// The staged directory to install, opened through the held staging
// directory: the only child when it is a directory, otherwise the staging
// directory itself.
Result<platform::Directory> pick_install_source(const platform::Directory& staging);

}  // namespace quarry::updater
