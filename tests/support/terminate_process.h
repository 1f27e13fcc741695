// Ends one process at once, as a crash or Task Manager would: SIGKILL on
// POSIX, TerminateProcess on Windows. Nothing it started is touched.
#pragma once

#include <cstdint>

namespace quarry::test {

void terminate_process(std::uint32_t pid);

}  // namespace quarry::test
