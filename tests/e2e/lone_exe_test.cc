// The shipped executable copied alone into an empty folder, as a user
// unpacks it: it needs nothing beside it (no zlib1.dll, no runtime DLLs),
// and a DLL planted beside it is never loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/path.h"
#include "platform/platform.h"
#include "support/helper_process.h"
#include "support/http_client.h"
#include "support/minisign_signer.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

namespace quarry {
namespace {

using test::read_test_file;
using test::TempDir;

class LoneExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::create_directory(folder_).ok());
    // QUARRY_LONE_EXE names another build of it to try alone (the signed
    // release exe, say); by default the one built beside the tests.
    const char* other = std::getenv("QUARRY_LONE_EXE");
    const std::string exe = other != nullptr && *other != '\0' ? other : test::built_program("quarry-helper");
    ASSERT_TRUE(platform::copy_file(exe, exe_).ok()) << exe;
  }

  // Updates a small installation with the lone exe: old file replaced, new
  // one added, exit code 0.
  void expect_update_works() {
    const std::string target = tmp_ / "install";
    test::write_test_file(join_path(target, "app.txt"), "old");
    const std::string archive = tmp_ / "portable.zip";
    const std::string zip = test::build_zip({{"app.txt", "new"}, {"lib/data.bin", std::string(5000, 'z')}});
    test::write_test_file(archive, zip);
    // A build with an update signing key built in: the key's secret half.
    const char* key = std::getenv("QUARRY_LONE_EXE_SIGNING_KEY");
    if (key != nullptr && *key != '\0') {
      // Signed now: after the exe's release, and not in the future.
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      test::write_test_file(
          archive + ".minisig",
          test::minisign_signature(test::read_secret_key(key), zip,
                                   {.trusted_comment = "timestamp:" + std::to_string(now.count()) + "\tfile:a.zip"}));
    }
    const test::RunResult r =
        test::run_program(exe_, {"--quarry-update", "--archive", archive, "--target", target}, tmp_.path());
    EXPECT_EQ(r.exit_code, 0) << read_test_file(tmp_ / "quarry-helper-update-error.log");
    EXPECT_EQ(read_test_file(join_path(target, "app.txt")), "new");
    EXPECT_EQ(read_test_file(join_path(target, "lib/data.bin")), std::string(5000, 'z'));
  }

  // Pings a helper started from the lone exe, then shuts it down.
  void expect_helper_works() {
    const std::uint16_t port = test::free_port();
    test::HelperProcess helper({"--port", std::to_string(port), "--token", "t0ken"}, tmp_.path(), exe_);
    ASSERT_TRUE(test::wait_ready(port));
    EXPECT_EQ(test::http_request(port, "GET", "/ping", test::kAuth).body, "t0ken");
    EXPECT_EQ(test::http_request(port, "GET", "/shutdown", test::kAuth).body, R"({"success":true})");
    EXPECT_EQ(helper.wait_exit(std::chrono::seconds(10)), 0);
  }

  TempDir tmp_;
  const std::string folder_ = tmp_ / "lone";
  const std::string exe_ = join_path(folder_, executable_file_name("quarry-helper"));
};

TEST_F(LoneExeTest, PrintsTheUsageLine) {
  const test::RunResult r = test::run_program(exe_, {"--quarry-update", "--help"}, tmp_.path());
  EXPECT_EQ(r.exit_code, 0);
  // A build with an update signing key names --signature as well.
  const char* key = std::getenv("QUARRY_LONE_EXE_SIGNING_KEY");
  const bool signed_build = key != nullptr && *key != '\0';
  EXPECT_EQ(r.standard_output,
            "quarry-helper --quarry-update --pid <pid> --archive <portable.zip|portable.tar.gz> "
            "--target <appDir> [--restart quarry] [--wait-seconds 30]" +
                std::string(signed_build ? " [--signature <archive>.minisig]" : "") + "\n");
}

TEST_F(LoneExeTest, UpdatesAnInstallation) { expect_update_works(); }

TEST_F(LoneExeTest, ServesTheControlApi) { expect_helper_works(); }

#ifdef _WIN32
// Wine takes a DLL from the application's folder when told to prefer native
// DLLs; Windows does so for every DLL that is not a KnownDLL. The planted
// mswsock.dll leaves a marker when any process loads it.
TEST_F(LoneExeTest, NeverLoadsADllPlantedBesideIt) {
  const std::string planted = join_path(folder_, "mswsock.dll");
  ASSERT_TRUE(platform::copy_file(join_path(platform::executable_directory(), "planted/mswsock.dll"), planted).ok());
  const char* before = std::getenv("WINEDLLOVERRIDES");
  const std::string overrides = before == nullptr ? "" : before;
  platform::set_environment_variable("WINEDLLOVERRIDES", overrides + (overrides.empty() ? "" : ";") + "mswsock=n,b");
  expect_update_works();
  expect_helper_works();
  platform::set_environment_variable("WINEDLLOVERRIDES", overrides);
  EXPECT_FALSE(test::exists(planted + ".loaded")) << "the exe loaded " << planted;
}
#endif

}  // namespace
}  // namespace quarry
