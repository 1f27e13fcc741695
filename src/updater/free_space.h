// Whether the update fits on its volumes, found out before anything is
// written.
#pragma once

#include <string>

#include "common/result.h"
#include "zip/zip_reader.h"

namespace quarry::updater {

// Compares what the archive's files take (extracted_size) with the free space
// of the staging directory's volume, and the same again with the free space
// of the installation's volume (the old files are only set aside, so the
// new ones need room of their own); both on one volume need both. Fails with
// "Not enough free space on <volume>: the update needs <n> bytes and <m>
// bytes are free.", and likewise with "inodes" where the file system limits
// how many files it holds and the archive's files and directories would
// not fit. A volume whose free space cannot be read, or an archive
// that cannot be read, is not checked here.
Status check_free_space(zip::ByteSource& archive, const std::string& staging_parent, const std::string& installation);

}  // namespace quarry::updater
