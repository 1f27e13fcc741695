// Process entry of quarry-helper. Only reads the command line and hands it
// to the mode dispatch; the process ends at once with its exit code, without
// waiting for threads that may still run.
#include <cstdlib>

#include "entry.h"
#include "platform/platform.h"
#include "update_keys.h"

namespace {

[[noreturn]] void run(int argc, char** argv) {
  const auto arguments = quarry::platform::program_arguments(argc, argv);
  // Read: now keep the token out of the process list.
  quarry::platform::conceal_option_values(argc, argv, "--token");
  const int code = quarry::run_program(arguments, {quarry::BUILT_IN_UPDATE_KEYS, quarry::UPDATE_SIGNED_NOT_BEFORE});
  std::_Exit(code);
}

}  // namespace

#ifdef _WIN32
// Windowed subsystem with a Unicode entry; the arguments come from
// GetCommandLineW through our own splitter, so argv is not used.
int wmain(int, wchar_t**) { run(0, nullptr); }
#else
int main(int argc, char** argv) { run(argc, argv); }
#endif
