// Whether the update fits on the installation's volume, found out before
// anything is written.
#pragma once

#include <string>

#include "common/result.h"
#include "zip/zip_reader.h"

namespace quarry::updater {

// Compares what the update takes on the installation's volume with its free
// space. Staging is there too (in the backup directory), and each staged
// file is renamed into place, so the archive's files take room once
// (extracted_size), while the old files are only set aside and keep theirs;
// the directories are made twice (staged, then in the installation), and
// the update makes three of its own (the backup directory, its record, the
// staging directory). A file copied instead of renamed (onto another volume
// mounted below the installation) is not counted. Fails with "Not enough
// free space on <volume>: the update needs <n> bytes and <m> bytes are
// free.", and likewise with "inodes" where the file system limits how many
// files it holds and they would not fit. A volume whose free space cannot
// be read, or an archive that cannot be read, is not checked here.
Status check_free_space(zip::ByteSource& archive, const std::string& installation);

}  // namespace quarry::updater
