// Signed updates end to end: quarry-helper-signed, built with the test keys
// "first" and "second", over archives signed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/path.h"
#include "platform/platform.h"
#include "support/minisign_signer.h"
#include "support/planted_link.h"
#include "support/terminate_process.h"
#include "support/test_support.h"
#include "support/zip_builder.h"
#include "updater/archive_copy.h"
#include "updater/install_transaction.h"
#include "updater/update_signature.h"
#include "zip/zip_reader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quarry {
namespace {

using test::build_zip;
using test::read_test_file;
using test::TempDir;
using test::write_test_file;

const std::string kTimestampFile(updater::SIGNED_TIMESTAMP_NAME);

// Another file put at `to` by renaming (replacing what is there).
Status rename_over(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::rename(std::filesystem::u8path(from), std::filesystem::u8path(to), error);
  if (error) return make_error(error.message());
  return {};
}

std::string signed_at(std::uint64_t timestamp) {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:portable.zip\thashed";
}

// One base64 character of line `line` (0-based) of a signature file turned
// into another, so that the decoded bytes differ in one bit.
std::string flip_character(std::string text, int line, std::size_t column) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = text.find('\n', start) + 1;
  char& c = text[start + column];
  c = alphabet[alphabet.find(c) ^ 0x10];
  return text;
}

class SignedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_file(target_ / "quarry.exe", "old program");
    write_test_file(target_ / "user.cfg", "kept");
  }
  test::RunResult update(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--quarry-update", "--archive", archive_, "--target", target_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_program(test::built_program("quarry-helper-signed"), args, tmp_.path());
  }
  // Writes the archive and its signature by `key` beside it.
  void sign(const std::string& zip, const std::string& key = "first", const test::SignOptions& options = {}) {
    write_test_file(archive_, zip);
    write_test_file(archive_ + ".minisig", test::minisign_signature(test::test_secret_key(key), zip, options));
  }
  std::string log() { return read_test_file(tmp_ / "quarry-helper-update-error.log"); }
#ifndef _WIN32
  // Waits for an event of the inotify descriptor `watch`, then closes it;
  // fails when `updater` ends first.
  void wait_for_watch(int watch, platform::ChildProcess& updater) {
    for (;;) {
      pollfd event{watch, POLLIN, 0};
      if (::poll(&event, 1, 20) == 1) break;
      Result<std::optional<int>> ended = updater.try_wait();
      ASSERT_TRUE(ended);
      ASSERT_FALSE(*ended) << log();
    }
    ::close(watch);
  }

  // An update of the archive at `archive` (signed in downloads_), waiting
  // for a client of its own.
  struct HeldUpdate {
    platform::ChildProcess client;
    platform::ChildProcess updater;
  };
  // Starts it and returns once the updater has closed the archive: read
  // whole, the updater now waits for the client.
  void start_held_update(const std::string& archive, std::optional<HeldUpdate>& held) {
    Result<platform::ChildProcess> client =
        test::start_program(test::built_program("quarry-test-child"), {"sleep", "3600000"}, tmp_.path());
    ASSERT_TRUE(client);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, archive.c_str(), IN_CLOSE_NOWRITE), 0);
    Result<platform::ChildProcess> updater = test::start_program(
        test::built_program("quarry-helper-signed"),
        {"--quarry-update", "--archive", archive, "--signature", downloads_ / "portable.zip.minisig", "--target",
         target_.path(), "--pid", std::to_string(client->pid()), "--wait-seconds", "3600"},
        tmp_.path());
    ASSERT_TRUE(updater);
    held.emplace(HeldUpdate{std::move(*client), std::move(*updater)});
    ASSERT_NO_FATAL_FAILURE(wait_for_watch(watch, held->updater));
  }
  // Ends the client the update waits for; the updater's exit code.
  Result<int> end_held_update(HeldUpdate& held) {
    test::terminate_process(held.client.pid());
    (void)held.client.wait();
    return held.updater.wait();
  }
#endif

  TempDir tmp_, target_, downloads_;
  std::string archive_ = downloads_ / "portable.zip";
  const std::string zip_ = build_zip({{"app/", ""}, {"app/quarry.exe", "new program"}, {"app/data.bin", "data"}});
};

TEST_F(SignedUpdateTest, ASignedArchiveInstallsAndItsTimeIsRecorded) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> prepare;  // the extra arguments
  };
  const Case cases[] = {
      {"the first key", [&] { return sign(zip_), std::vector<std::string>{}; }},
      {"the second key", [&] { return sign(zip_, "second"), std::vector<std::string>{}; }},
      {"the legacy form over the bytes",
       [&] {
         return sign(zip_, "first", {.trusted_comment = signed_at(1700000000), .prehashed = false}),
                std::vector<std::string>{};
       }},
      {"a signature named with --signature",
       [&] {
         sign(zip_);
         write_test_file(downloads_ / "elsewhere.sig", read_test_file(archive_ + ".minisig"));
         write_test_file(archive_ + ".minisig", "not a signature");
         return std::vector<std::string>{"--signature", downloads_ / "elsewhere.sig"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_test_file(target_ / "quarry.exe", "old program");
    (void)platform::remove_file(target_ / kTimestampFile);
    const std::vector<std::string> extra = c.prepare();
    ASSERT_EQ(update(extra).exit_code, 0) << log();
    EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
    EXPECT_EQ(read_test_file(target_ / kTimestampFile), "1700000000\n");
  }
}

// Each refusal: exit code 1, its one line in the failure log, nothing
// touched, and the client never waited for (it runs on; the wait would
// last an hour).
TEST_F(SignedUpdateTest, EveryRefusalLeavesTheInstallationAndTheClientAlone) {
  const std::string signature = test::minisign_signature(test::test_secret_key("first"), zip_);
  std::string flipped_zip = zip_;
  flipped_zip[zip_.size() / 3] ^= 0x08;
  struct Case {
    const char* name;
    std::string zip;
    std::optional<std::string> signature;  // nothing: no signature file
    std::string message;
    std::vector<std::string> extra = {};
    std::uint64_t sparse_size = 0;  // the archive made this large (a hole, nothing written)
  };
  const std::string sig_path = archive_ + ".minisig";
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string in_two_days =
      test::minisign_signature(test::test_secret_key("first"), zip_, {.trusted_comment = signed_at(now + 2 * 86400)});
  const Case cases[] = {
      {"a bit flipped in the archive", flipped_zip, signature, "The update's signature does not match the archive."},
      {"a bit flipped in the signature", zip_, flip_character(signature, 1, 60),
       "The update's signature does not match the archive."},
      {"a bit flipped in the trusted comment", zip_, flip_character(signature, 2, 20),
       "The update's trusted comment does not verify."},
      {"a signature of another file", zip_,
       test::minisign_signature(test::test_secret_key("first"), build_zip({{"quarry.exe", "other"}})),
       "The update's signature does not match the archive."},
      {"a key built into no program", zip_, test::minisign_signature(test::test_secret_key("stranger"), zip_),
       "The update is signed with an unknown key: " + updater::key_id_text(test::test_secret_key("stranger").key_id)},
      {"a truncated signature file", zip_, signature.substr(0, signature.find('\n', signature.find('\n') + 1) + 1),
       "The update's signature is malformed: the third line is not a trusted comment"},
      {"an empty signature file", zip_, "",
       "The update's signature is malformed: the first line is not an untrusted comment"},
      {"no signature file", zip_, std::nullopt, "The update is not signed: '" + sig_path + "' does not exist."},
      {"--signature naming nothing",
       zip_,
       signature,
       "The update is not signed: '" + downloads_ / "none.minisig" + "' does not exist.",
       {"--signature", downloads_ / "none.minisig"}},
      {"older than the installed update", zip_, signature,
       "The update is older than the installed one: signed at 1700000000, the installed one at 1800000000."},
      {"signed before this program was released", zip_,
       test::minisign_signature(test::test_secret_key("first"), zip_, {.trusted_comment = signed_at(1600000000)}),
       "The update was signed before this program was released: signed at 1600000000, released at " +
           std::to_string(QUARRY_TEST_SIGNED_NOT_BEFORE) + "."},
      {"signed two days ahead of the clock", zip_, in_two_days,
       "The update is signed in the future: signed at " + std::to_string(now + 2 * 86400) +
           ", more than a day past the system clock ("},
      {"a legacy signature over 3 GiB",
       zip_,
       test::minisign_signature(test::test_secret_key("first"), zip_, {.prehashed = false}),
       "The update's signature is in minisign's legacy form, which this program checks over at most 67108864 bytes: "
       "sign the archive in minisign's default form.",
       {},
       std::uint64_t{3} << 30},
      {"an archive past the size limit",
       zip_,
       signature,
       "The update archive '" + archive_ + "' is larger than 4294967296 bytes.",
       {},
       (std::uint64_t{4} << 30) + 1},
  };
  Result<platform::ChildProcess> client =
      test::start_program(test::built_program("quarry-test-child"), {"sleep", "3600000"}, tmp_.path());
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "older than the installed update") {
      (void)platform::remove_file(target_ / kTimestampFile);
    } else {
      write_test_file(target_ / kTimestampFile, "1800000000\n");
    }
    const auto installed = test::snapshot(target_.path());
    write_test_file(archive_, c.zip);
    if (c.sparse_size != 0) std::filesystem::resize_file(std::filesystem::u8path(archive_), c.sparse_size);
    (void)platform::remove_file(sig_path);
    if (c.signature) write_test_file(sig_path, *c.signature);
    std::vector<std::string> extra = {"--pid", std::to_string(client->pid()), "--wait-seconds", "3600"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(update(extra).exit_code, 1);
    if (c.message.back() == '(') {
      // The clock's reading at the check ends the message.
      EXPECT_EQ(log().substr(0, c.message.size()), c.message);
      EXPECT_EQ(log().back(), '.');
    } else {
      EXPECT_EQ(log(), c.message);
    }
    EXPECT_EQ(test::snapshot(target_.path()), installed);
    EXPECT_EQ(test::list_tree(tmp_.path()), (std::vector<std::string>{"quarry-helper-update-error.log"}));
    Result<std::optional<int>> running = client->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running) << "the client was stopped";
  }
  test::terminate_process(client->pid());
  (void)client->wait();
}

// An archive signed before the installed one is an old version replayed;
// signed again (a new time), it installs.
TEST_F(SignedUpdateTest, AnOlderSignatureIsRefusedUntilSignedAgain) {
  sign(build_zip({{"quarry.exe", "version 2"}}), "first", {.trusted_comment = signed_at(1750000000)});
  ASSERT_EQ(update({}).exit_code, 0) << log();
  sign(build_zip({{"quarry.exe", "version 1"}}), "second", {.trusted_comment = signed_at(1700000000)});
  EXPECT_EQ(update({}).exit_code, 1);
  EXPECT_EQ(log(),
            "The update is older than the installed one: signed at 1700000000, the installed one at 1750000000.");
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "version 2");
  sign(build_zip({{"quarry.exe", "version 1"}}), "second", {.trusted_comment = signed_at(1760000000)});
  ASSERT_EQ(update({}).exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "version 1");
  EXPECT_EQ(read_test_file(target_ / kTimestampFile), "1760000000\n");
}

// The recorded time is the signature's, never a file of the archive: a
// record at the archive's top is skipped by a build with keys and by one
// without (which would otherwise leave a time far ahead to block the next
// signed update).
TEST_F(SignedUpdateTest, AnArchiveCannotSetTheRecordedTime) {
  const std::string zip = build_zip({{"quarry.exe", "new program"}, {kTimestampFile, "9999999999\n"}});
  sign(zip);
  ASSERT_EQ(update({}).exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / kTimestampFile), "1700000000\n");
  (void)platform::remove_file(target_ / kTimestampFile);
  const test::RunResult r =
      test::run_program(test::built_program("quarry-helper"),
                        {"--quarry-update", "--archive", archive_, "--target", target_.path()}, tmp_.path());
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
  EXPECT_FALSE(test::exists(target_ / kTimestampFile));
}

#ifndef _WIN32
// An update installed by another updater while this one waits for its
// client, signed later than this one's archive: this one, once it has the
// installation's lock, finds itself older and installs nothing (its first
// look, before the wait, found nothing newer).
TEST_F(SignedUpdateTest, ANewerUpdateInstalledDuringTheWaitIsNotUndone) {
  write_test_file(target_ / kTimestampFile, "1700000000\n");
  sign(build_zip({{"quarry.exe", "version 2"}}), "first", {.trusted_comment = signed_at(1750000000)});
  Result<platform::ChildProcess> client =
      test::start_program(test::built_program("quarry-test-child"), {"sleep", "3600000"}, tmp_.path());
  ASSERT_TRUE(client);
  // The first look reads the record, then the wait begins.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (target_ / kTimestampFile).c_str(), IN_CLOSE_NOWRITE), 0);
  Result<platform::ChildProcess> waiting =
      test::start_program(test::built_program("quarry-helper-signed"),
                          {"--quarry-update", "--archive", archive_, "--target", target_.path(), "--pid",
                           std::to_string(client->pid()), "--wait-seconds", "3600"},
                          tmp_.path());
  ASSERT_TRUE(waiting);
  ASSERT_NO_FATAL_FAILURE(wait_for_watch(watch, *waiting));
  // Another archive, signed later, installs meanwhile.
  const std::string first_archive = archive_;
  archive_ = downloads_ / "newer.zip";
  sign(build_zip({{"quarry.exe", "version 3"}}), "second", {.trusted_comment = signed_at(1760000000)});
  ASSERT_EQ(update({}).exit_code, 0) << log();
  test::terminate_process(client->pid());
  (void)client->wait();
  Result<int> code = waiting->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(log(),
            "The update is older than the installed one: signed at 1750000000, the installed one at 1760000000.");
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "version 3");
  EXPECT_EQ(read_test_file(target_ / kTimestampFile), "1760000000\n");
  archive_ = first_archive;
}
#endif

// A failing update leaves the recorded time as it was.
TEST_F(SignedUpdateTest, AFailedUpdateKeepsTheRecordedTime) {
  write_test_file(target_ / kTimestampFile, "1600000000\n");
  test::ZipTestEntry broken{"app/broken.bin", std::string(5000, 'b')};
  broken.crc = 0x1234;
  sign(build_zip({{"app/", ""}, {"app/quarry.exe", "new program"}, broken}));
  EXPECT_EQ(update({}).exit_code, 1);
  EXPECT_EQ(log(), "Invalid checksum");
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "old program");
  EXPECT_EQ(read_test_file(target_ / kTimestampFile), "1600000000\n");
}

// The archive changed after the check, while the updater waits for its
// client: rewritten in place, or replaced by another file. The updater read
// its bytes once, into a copy of its own (a memory file on Linux, a private
// file on Windows), and closed it: nothing holds the archive any more, and
// what is installed is what was checked.
TEST_F(SignedUpdateTest, TheArchiveChangedAfterTheCheckIsNotWhatIsInstalled) {
  const std::string large(300000, 'p');
  const std::string zip =
      build_zip({{"app/", ""}, {"app/quarry.exe", "new program"}, {"app/large.bin", large, /*method=*/0}});
  const std::string other = build_zip({{"app/", ""}, {"app/quarry.exe", "a stranger's program"}});
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "replaced by another file");
    write_test_file(target_ / "quarry.exe", "old program");
    (void)platform::remove_file(target_ / kTimestampFile);
    sign(zip);
    Result<platform::ChildProcess> client =
        test::start_program(test::built_program("quarry-test-child"), {"sleep", "3600000"}, tmp_.path());
    ASSERT_TRUE(client);
#ifndef _WIN32
    // The updater's one opening of the archive ends once it is copied.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, archive_.c_str(), IN_CLOSE_NOWRITE), 0);
#endif
    Result<platform::ChildProcess> updater =
        test::start_program(test::built_program("quarry-helper-signed"),
                            {"--quarry-update", "--archive", archive_, "--target", target_.path(), "--pid",
                             std::to_string(client->pid()), "--wait-seconds", "3600"},
                            tmp_.path());
    ASSERT_TRUE(updater);
    for (;;) {
      Result<std::optional<int>> ended = updater->try_wait();
      ASSERT_TRUE(ended);
      ASSERT_FALSE(*ended) << log();
#ifndef _WIN32
      pollfd closed{watch, POLLIN, 0};
      if (::poll(&closed, 1, 20) == 1) break;
#else
      // The private copy is there (made after the archive was opened) and
      // the archive can be opened sharing nothing: the updater closed it.
      const std::vector<std::string> names = test::list_tree(tmp_.path());
      const bool copying = std::any_of(names.begin(), names.end(),
                                       [](const std::string& name) { return name.rfind(".quarry-private-", 0) == 0; });
      if (copying) {
        HANDLE h = CreateFileW(std::filesystem::u8path(archive_).wstring().c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
          CloseHandle(h);
          break;
        }
      }
#endif
    }
#ifndef _WIN32
    ::close(watch);
    EXPECT_TRUE(test::list_tree(tmp_.path()).empty()) << "the private copy has a name";
#endif
    if (in_place) {
      ASSERT_TRUE(platform::write_file(archive_, other));  // truncated and written: the same file
    } else {
      write_test_file(downloads_ / "other.zip", other);
      ASSERT_TRUE(rename_over(downloads_ / "other.zip", archive_));
    }
    test::terminate_process(client->pid());
    (void)client->wait();
    Result<int> code = updater->wait();
    ASSERT_TRUE(code);
    ASSERT_EQ(*code, 0) << log();
    EXPECT_EQ(read_test_file(target_ / "app/quarry.exe"), "<missing>");
    EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
    EXPECT_EQ(read_test_file(target_ / "large.bin").size(), large.size());
    EXPECT_EQ(test::list_tree(tmp_.path()), std::vector<std::string>{}) << "the private copy outlived the update";
  }
}

#ifndef _WIN32
// The restarted client gets every signal at its default handling, whatever
// the updater inherited or set: started with SIGIO, SIGPIPE, SIGHUP and
// SIGUSR1 ignored, the updater restarts a client that ignores none.
TEST_F(SignedUpdateTest, TheRestartedClientIgnoresNoSignal) {
  const std::string client = read_test_file(test::built_program("quarry-test-child"));
  test::ZipTestEntry program{"client", client};
  program.unix_mode = 0755;
  sign(build_zip({program, {"quarry.exe", "new program"}}));
  const test::RunResult r = test::run_program(
      "/bin/sh",
      {"-c", "trap '' IO PIPE HUP USR1; exec \"$0\" \"$@\"", test::built_program("quarry-helper-signed"),
       "--quarry-update", "--archive", archive_, "--target", target_.path(), "--restart", "client", "--pid", "0"},
      tmp_.path());
  ASSERT_EQ(r.exit_code, 0) << log();
  for (int i = 0; i < 500 && !test::exists(target_ / "restarted.txt"); ++i) test::sleep_ms(20);
  const std::string restarted = read_test_file(target_ / "restarted.txt");
  const std::size_t line = restarted.find("SigIgn:\t");
  ASSERT_NE(line, std::string::npos) << restarted;
  // Signals 32 and 33 (bits 31 and 32) are glibc's own, which its
  // posix_spawn leaves ignored in every child and a program's C library
  // takes over at start; no other signal may be ignored.
  const std::uint64_t ignored = std::stoull(restarted.substr(line + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~(std::uint64_t{3} << 31), 0u) << restarted;
}

// An allocation that fails (here: the in-memory copy of a 60 MiB archive
// under a legacy signature, with a 40 MB address-space limit) ends the update with exit code 1 and one
// line in the failure log, never an abort, and touches nothing.
TEST_F(SignedUpdateTest, OutOfMemoryIsAFailureNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#else
  sign(std::string(60 << 20, 'z'), "first", {.prehashed = false});
  const auto installed = test::snapshot(target_.path());
  const test::RunResult r =
      test::run_program("/bin/sh",
                        {"-c", "ulimit -v 40000; exec \"$0\" \"$@\"", test::built_program("quarry-helper-signed"),
                         "--quarry-update", "--archive", archive_, "--target", target_.path()},
                        tmp_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(log(), "Out of memory.");
  EXPECT_EQ(test::snapshot(target_.path()), installed);
#endif
}

// An archive rewritten beneath its file while the updater waits: an
// ordinary user mounts an overlay in a user namespace of its own, the
// archive's path leads into it (through /proc/<pid>/root), and the overlay's
// lower file is rewritten in place once the updater has read the archive.
// No lease or share mode sees that; the updater installs what it checked.
TEST_F(SignedUpdateTest, AnArchiveRewrittenBeneathAnOverlayIsNotWhatIsInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming an ordinary user (setpriv) needs root";
  TempDir layers;
  for (const char* name : {"lower", "upper", "work", "merged"}) ASSERT_TRUE(platform::create_directory(layers / name));
  ASSERT_EQ(::chmod(layers.path().c_str(), 0777), 0);
  for (const char* name : {"lower", "upper", "work", "merged"}) ASSERT_EQ(::chmod((layers / name).c_str(), 0777), 0);
  // Stored entries of the same sizes: the rewrite keeps the file's length.
  const std::string good = build_zip({{"quarry.exe", "new program", /*method=*/0}});
  const std::string bad = build_zip({{"quarry.exe", "bad program", /*method=*/0}});
  ASSERT_EQ(good.size(), bad.size());
  write_test_file(layers / "lower/portable.zip", good);
  ASSERT_EQ(::chmod((layers / "lower/portable.zip").c_str(), 0666), 0);
  write_test_file(downloads_ / "portable.zip.minisig", test::minisign_signature(test::test_secret_key("first"), good));
  const std::string mount = "mount -t overlay overlay -o lowerdir=" + layers / "lower" +
                            ",upperdir=" + layers / "upper" + ",workdir=" + layers / "work" + " " + layers / "merged" +
                            " && touch " + layers / "mounted" + " && exec sleep 3600";
  Result<platform::ChildProcess> attacker = test::start_program(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/unshare", "-Urm", "/bin/sh", "-c", mount},
      tmp_.path());
  ASSERT_TRUE(attacker);
  for (;;) {
    if (test::exists(layers / "mounted")) break;
    Result<std::optional<int>> ended = attacker->try_wait();
    ASSERT_TRUE(ended);
    if (*ended) GTEST_SKIP() << "this machine lets no ordinary user mount an overlay in a user namespace";
  }
  const std::string through = "/proc/" + std::to_string(attacker->pid()) + "/root" + layers / "merged/portable.zip";
  std::optional<HeldUpdate> held;
  ASSERT_NO_FATAL_FAILURE(start_held_update(through, held));
  // The lower file rewritten in place (dd conv=notrunc), seen through the overlay.
  const int lower = ::open((layers / "lower/portable.zip").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(lower, 0);
  ASSERT_EQ(::pwrite(lower, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
  ::close(lower);
  EXPECT_EQ(read_test_file(through), bad);
  Result<int> code = end_held_update(*held);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
  test::terminate_process(attacker->pid());
  (void)attacker->wait();
}

// An archive patched beneath a mounted file system while the updater
// waits: the archive lies in an ext4 image mounted through a loop device,
// and the image file itself is rewritten where the archive's bytes are,
// with the mounted file's cached pages dropped, once the updater has read
// the archive. The file system never sees a write; the updater installs
// what it checked.
TEST_F(SignedUpdateTest, AnArchivePatchedBeneathALoopMountIsNotWhatIsInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop device needs root";
  TempDir disk;
  ASSERT_TRUE(platform::create_directory(disk / "content"));
  ASSERT_TRUE(platform::create_directory(disk / "mounted"));
  // Stored entries of the same sizes: the patch keeps the file's length.
  const std::string good = build_zip({{"quarry.exe", "new program", /*method=*/0}});
  const std::string bad = build_zip({{"quarry.exe", "bad program", /*method=*/0}});
  ASSERT_EQ(good.size(), bad.size());
  write_test_file(disk / "content/portable.zip", good);
  write_test_file(downloads_ / "portable.zip.minisig", test::minisign_signature(test::test_secret_key("first"), good));
  const std::string image = disk / "image.ext4";
  ASSERT_EQ(
      test::run_program("/sbin/mkfs.ext4", {"-q", "-F", "-d", disk / "content", image, "4M"}, tmp_.path()).exit_code,
      0);
  if (test::run_program("/bin/mount", {"-o", "loop", image, disk / "mounted"}, tmp_.path()).exit_code != 0) {
    GTEST_SKIP() << "this machine mounts no loop device";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)test::run_program("/bin/umount", {"-l", at}, "/"); }
  } unmount{disk / "mounted"};
  const std::string through = disk / "mounted/portable.zip";
  const std::string before = read_test_file(image);
  const std::size_t at = before.find(good);
  ASSERT_NE(at, std::string::npos) << "the archive's bytes are not in one piece in the image";
  ASSERT_EQ(before.rfind(good), at) << "the archive's bytes are in the image twice";

  std::optional<HeldUpdate> held;
  ASSERT_NO_FATAL_FAILURE(start_held_update(through, held));
  // The image patched where the archive's bytes are; the mounted file's
  // cached pages dropped, so that its next read comes from the image.
  const int patched = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(patched, 0);
  ASSERT_EQ(::pwrite(patched, bad.data(), bad.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bad.size()));
  ASSERT_EQ(::fsync(patched), 0);
  ::close(patched);
  const int cached = ::open(through.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cached, 0);
  ASSERT_EQ(::posix_fadvise(cached, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(cached);
  EXPECT_EQ(read_test_file(through), bad) << "the patch beneath the mount is not seen through it";
  Result<int> code = end_held_update(*held);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
}

// The real minisign both ways: its signature installs, and it accepts ours.
TEST_F(SignedUpdateTest, MinisignAndThisSignerAgree) {
  write_test_file(archive_, zip_);
  const std::string minisign = QUARRY_MINISIGN;
  ASSERT_EQ(test::run_program(minisign, {"-S", "-s", test::test_key_path("first", ".key"), "-m", archive_}, tmp_.path())
                .exit_code,
            0);
  ASSERT_EQ(update({}).exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
  const std::string recorded = read_test_file(target_ / kTimestampFile);
  EXPECT_NE(read_test_file(archive_ + ".minisig").find("timestamp:" + recorded.substr(0, recorded.size() - 1)),
            std::string::npos);

  // Both forms of ours, checked by minisign with the second key.
  for (const bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "hashed" : "legacy");
    write_test_file(downloads_ / "ours.minisig",
                    test::minisign_signature(test::test_secret_key("second"), zip_, {.prehashed = prehashed}));
    EXPECT_EQ(test::run_program(minisign,
                                {"-V", "-q", "-p", test::test_key_path("second", ".pub"), "-m", archive_, "-x",
                                 downloads_ / "ours.minisig"},
                                tmp_.path())
                  .exit_code,
              0);
  }
}

// minisign's own verdict on crafted signature files beside this program's
// parse and check: the same for every one. Debian's minisign (0.11) is the
// reference: each line is what fgets() reads into its buffer, up to a NUL,
// cut at the first CR or LF; base64 as libsodium decodes it.
TEST_F(SignedUpdateTest, EveryCraftedSignatureFileGetsMinisignsVerdict) {
  write_test_file(archive_, zip_);
  const test::SecretKey first = test::test_secret_key("first");
  const auto signed_text = [&](const std::string& comment) {
    return test::minisign_signature(first, zip_, {.trusted_comment = comment});
  };
  const std::string good = signed_text(signed_at(1700000000));
  // The four lines of a signature file, without their line ends.
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  };
  const auto join = [](std::vector<std::string> lines, const std::string& end = "\n") {
    std::string out;
    for (const std::string& line : lines) out += line + end;
    return out;
  };
  const auto with_line = [&](const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines = lines_of(text);
    lines[index] = line;
    return join(lines);
  };
  const std::vector<std::string> four = lines_of(good);
  ASSERT_EQ(four.size(), 4u);
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The last character before the padding with one of its spare bits set.
  const auto spare_bit_set = [](std::string line) {
    const std::size_t last = line.find('=') - 1;
    line[last] = alphabet[alphabet.find(line[last]) ^ 1];
    return line;
  };
  const std::string untrusted = "untrusted comment: ";
  const auto comment_of = [&](std::size_t size) { return signed_at(1700000000) + std::string(size, 'y'); };
  const std::size_t base = signed_at(1700000000).size();
  // A trusted comment signed as `signed_comment` and written as `written`.
  const auto written_as = [&](const std::string& signed_comment, const std::string& written) {
    return with_line(signed_text(signed_comment), 2, "trusted comment: " + written);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"as signed", good},
      {"CRLF line ends", join(four, "\r\n")},
      {"no line end after the last line", good.substr(0, good.size() - 1)},
      {"lines after the fourth", good + "junk\n\nmore junk\n"},
      {"an untrusted comment line of 1,022 bytes", with_line(good, 0, untrusted + std::string(1022 - 19, 'x'))},
      {"an untrusted comment line of 1,023 bytes", with_line(good, 0, untrusted + std::string(1023 - 19, 'x'))},
      {"an untrusted comment line of 1,100 bytes", with_line(good, 0, untrusted + std::string(1100 - 19, 'x'))},
      {"an untrusted comment line of 1,021 bytes and CRLF",
       join({untrusted + std::string(1021 - 19, 'x'), four[1], four[2], four[3]}, "\r\n")},
      {"an untrusted comment line of 1,022 bytes and CRLF",
       join({untrusted + std::string(1022 - 19, 'x'), four[1], four[2], four[3]}, "\r\n")},
      {"an untrusted comment with a NUL", with_line(good, 0, untrusted + std::string("a\0b", 3))},
      {"an untrusted comment with a CR inside", with_line(good, 0, untrusted + "a\rb")},
      {"an untrusted comment line without its space", with_line(good, 0, "untrusted comment:")},
      {"an empty line first", "\n" + good},
      {"a trusted comment of 8,100 bytes", signed_text(comment_of(8100 - base))},
      {"a trusted comment of 8,173 bytes", signed_text(comment_of(8173 - base))},
      {"a trusted comment of 8,174 bytes", signed_text(comment_of(8174 - base))},
      {"a trusted comment of 8,172 bytes and CRLF", join(lines_of(signed_text(comment_of(8172 - base))), "\r\n")},
      {"a trusted comment of 8,173 bytes and CRLF", join(lines_of(signed_text(comment_of(8173 - base))), "\r\n")},
      {"a trusted comment signed with a NUL", signed_text(signed_at(1700000000) + std::string("\0x", 2))},
      {"a trusted comment signed with a CR inside", signed_text(signed_at(1700000000) + "\rx")},
      {"a trusted comment cut at a CR as signed", written_as(signed_at(1700000000), signed_at(1700000000) + "\rx")},
      {"a trusted comment with a control byte and a byte that is not UTF-8",
       signed_text(signed_at(1700000000) + "\x01\xe9\x7f")},
      {"a signature line with a spare bit set", with_line(good, 1, spare_bit_set(four[1]))},
      {"a global signature line with a spare bit set", with_line(good, 3, spare_bit_set(four[3]))},
      {"a signature line of 100 A", with_line(good, 1, std::string(100, 'A'))},
      {"a signature line of 104 A", with_line(good, 1, std::string(104, 'A'))},
      {"a signature line without its padding", with_line(good, 1, four[1].substr(0, four[1].find('=')))},
      {"a signature line with a space after it", with_line(good, 1, four[1] + " ")},
      {"a signature line with a CR and more after it", with_line(good, 1, four[1] + "\rjunk")},
      {"a signature line with a NUL after it", with_line(good, 1, four[1] + std::string("\0", 1))},
      {"a global signature line with a CR and more after it", with_line(good, 3, four[3] + "\rjunk")},
      {"a global signature line with a NUL and more after it", with_line(good, 3, four[3] + std::string("\0junk", 5))},
      {"a global signature line with more base64 after it", with_line(good, 3, four[3] + "AAAA")},
      {"a global signature line with a CR and 200 bytes after it",
       with_line(good, 3, four[3] + "\r" + std::string(200, 'j'))},
      {"no fourth line", join({four[0], four[1], four[2]})},
      {"an empty fourth line", join({four[0], four[1], four[2], ""})},
  };
  const std::string pub = read_test_file(test::test_key_path("first", ".pub"));
  const std::size_t key_line = pub.find('\n') + 1;
  Result<updater::PublicKey> key = updater::parse_public_key(pub.substr(key_line, pub.find('\n', key_line) - key_line));
  ASSERT_TRUE(key);
  const updater::PublicKey keys[] = {*key};
  const std::string minisign = QUARRY_MINISIGN;
  const std::string sig_path = downloads_ / "crafted.minisig";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_test_file(sig_path, c.text);
    const test::RunResult reference = test::run_program(
        minisign, {"-V", "-q", "-p", test::test_key_path("first", ".pub"), "-m", archive_, "-x", sig_path},
        tmp_.path());
    Result<updater::Signature> parsed = updater::read_signature(sig_path);
    bool ours = false;
    if (parsed) {
      zip::MemorySource source(zip_);
      ours = updater::verify_archive(keys, *parsed, source).ok();
    }
    EXPECT_EQ(ours, reference.exit_code == 0)
        << "minisign: exit code " << reference.exit_code << (parsed ? "" : "; ours: " + parsed.error().message);
  }
}
#endif

}  // namespace
}  // namespace quarry
