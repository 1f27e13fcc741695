// The built executable: mode dispatch, exit codes and failure logs.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quarry {
namespace {

using test::list_tree;
using test::read_test_file;
using test::run_program;
using test::TempDir;

// These tests run the built executable as a child process and judge it by what a caller can see:
// the exit code, standard output and the files it leaves. The fixture hands the program a fresh
// temporary directory for each test, and the failure log lands there too, so an empty listing
// shows that nothing was written. The expected codes are 0 for help, 1 for an update that fails
// and 2 when no mode is chosen.
class EntryTest : public ::testing::Test {
 protected:
  test::RunResult run(const std::vector<std::string>& args) {
    return run_program(test::built_program("quarry-helper"), args, tmp_.path());
  }
  TempDir tmp_;
};

TEST_F(EntryTest, NoUsableModeEndsWithTwoAndWritesNothing) {
  // Near misses of the mode flags: a letter too many, a dash too few, a value attached, a leading
  // space, and the right flag in second place.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--quarry-updatex"},
      {"-quarry-update"},
      {"quarry-update"},
      {"--quarry-update=1"},
      {" --quarry-update"},
      {"--port", "1", "--quarry-update"},
      {"--help"},
      {"--quarry-elevated-helperx"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const test::RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.standard_output, "");
  }
  EXPECT_TRUE(list_tree(tmp_.path()).empty());
}

// The usage line exactly; a build with update signing keys names
// --signature as well.
TEST_F(EntryTest, UpdateFlagIgnoresAsciiCase) {
  // Help wins over the other options: --pid is given without an archive or target, yet the code is
  // 0.
  const test::RunResult r = run({"--QUARRY-Update", "--help", "--pid", "1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.standard_output,
            "quarry-helper --quarry-update --pid <pid> --archive <portable.zip|portable.tar.gz> "
            "--target <appDir> [--restart quarry] [--wait-seconds 30]\n");
  EXPECT_TRUE(list_tree(tmp_.path()).empty());
  const test::RunResult with_keys =
      run_program(test::built_program("quarry-helper-signed"), {"--quarry-update", "--help"}, tmp_.path());
  EXPECT_EQ(with_keys.exit_code, 0);
  EXPECT_EQ(with_keys.standard_output,
            "quarry-helper --quarry-update --pid <pid> --archive <portable.zip|portable.tar.gz> "
            "--target <appDir> [--restart quarry] [--wait-seconds 30] [--signature <archive>.minisig]\n");
}

TEST_F(EntryTest, FailureLogHoldsOnlyTheLatestMessage) {
  EXPECT_EQ(run({"--quarry-update"}).exit_code, 1);
  // The archive is checked before the target, so with both absent only the archive is named.
  EXPECT_EQ(read_test_file(tmp_ / "quarry-helper-update-error.log"), "Archive path is missing.");
  EXPECT_EQ(run({"--quarry-update", "--archive", "x"}).exit_code, 1);
  // An exact match: the new message replaces the old one and is not appended.
  EXPECT_EQ(read_test_file(tmp_ / "quarry-helper-update-error.log"), "Target directory is missing.");
  // The helper's log is another file and stays untouched.
  EXPECT_EQ(list_tree(tmp_.path()), (std::vector<std::string>{"quarry-helper-update-error.log"}));
  // Success leaves an older log alone.
  EXPECT_EQ(run({"--quarry-update", "-h"}).exit_code, 0);
  EXPECT_EQ(read_test_file(tmp_ / "quarry-helper-update-error.log"), "Target directory is missing.");
}

TEST_F(EntryTest, UnwritableLogStillExitsWithOne) {
  // The "temporary directory" does not exist: the log cannot be written.
  const test::RunResult r = run_program(test::built_program("quarry-helper"), {"--quarry-update"}, tmp_ / "missing");
  // Failing to write the log must not change the exit code.
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace quarry
