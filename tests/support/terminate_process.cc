/*
 * Kills a process by id without letting it clean up; on Windows an id that cannot be opened is
 * ignored.
 */
#include "support/terminate_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace quarry::test {

void terminate_process(std::uint32_t pid) {
#ifdef _WIN32
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

}  // namespace quarry::test
