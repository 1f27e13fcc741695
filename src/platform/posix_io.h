// What the POSIX platform files share: descriptors made into Files, and the
// kernel's file copy. Included by *_posix.cc files only.
#pragma once

#include "common/result.h"
#include "platform/platform.h"

namespace quarry::platform::posix {

File adopt_file(int fd);

// Copies from the start of `in` to the end of `out` (copy_file_range where
// the kernel offers it, else reads and writes).
Status copy_contents(int in, int out);

}  // namespace quarry::platform::posix
