// Signed updates end to end: quarry-helper-signed, built with the test keys
// "first" and "second", over archives signed here.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/path.h"
#include "platform/platform.h"
#include "support/minisign_signer.h"
#include "support/planted_link.h"
#include "support/terminate_process.h"
#include "support/test_support.h"
#include "support/zip_builder.h"
#include "updater/install_transaction.h"
#include "updater/update_signature.h"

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

#ifdef _WIN32
// Whether another process holds `path` open for reading without sharing
// reading with us: an open that asks to read and shares only writing and
// deleting is then refused. (While this open lasts, the updater's own
// open would be refused in turn; the test starts it again then.)
bool held_by_another(const std::string& path) {
  HANDLE h = CreateFileW(std::filesystem::u8path(path).wstring().c_str(), GENERIC_READ,
                         FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}
#else
// Whether /proc/locks shows a lease on the file `path` ("1: LEASE ACTIVE
// READ <pid> <major>:<minor>:<inode> 0 EOF").
bool leased(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string locks = read_test_file("/proc/locks");
  for (std::size_t start = 0; start < locks.size();) {
    const std::size_t end = locks.find('\n', start);
    const std::string line = locks.substr(start, end - start);
    if (line.find("LEASE") != std::string::npos && line.find(inode) != std::string::npos) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}
#endif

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
  };
  const std::string sig_path = archive_ + ".minisig";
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
    (void)platform::remove_file(sig_path);
    if (c.signature) write_test_file(sig_path, *c.signature);
    std::vector<std::string> extra = {"--pid", std::to_string(client->pid()), "--wait-seconds", "3600"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(update(extra).exit_code, 1);
    EXPECT_EQ(log(), c.message);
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
  sign(build_zip({{"quarry.exe", "version 2"}}), "first", {.trusted_comment = signed_at(1800000000)});
  ASSERT_EQ(update({}).exit_code, 0) << log();
  sign(build_zip({{"quarry.exe", "version 1"}}), "second", {.trusted_comment = signed_at(1700000000)});
  EXPECT_EQ(update({}).exit_code, 1);
  EXPECT_EQ(log(),
            "The update is older than the installed one: signed at 1700000000, the installed one at 1800000000.");
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "version 2");
  sign(build_zip({{"quarry.exe", "version 1"}}), "second", {.trusted_comment = signed_at(1900000000)});
  ASSERT_EQ(update({}).exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "version 1");
  EXPECT_EQ(read_test_file(target_ / kTimestampFile), "1900000000\n");
}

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
// client. Windows: the held archive cannot be written, renamed or deleted.
// Linux: a write breaks the updater's read lease, and the update fails
// whole; a rename does not matter (the updater reads what it opened); where
// no lease is granted the updater reads its own copy. Never are the new
// bytes installed.
TEST_F(SignedUpdateTest, TheArchiveChangedAfterTheCheckIsNotWhatIsInstalled) {
  const std::string other = build_zip({{"app/", ""}, {"app/quarry.exe", "a stranger's program"}});
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "replaced by another file");
    write_test_file(target_ / "quarry.exe", "old program");
    (void)platform::remove_file(target_ / kTimestampFile);
    sign(zip_);
    const auto installed = test::snapshot(target_.path());
    Result<platform::ChildProcess> client =
        test::start_program(test::built_program("quarry-test-child"), {"sleep", "3600000"}, tmp_.path());
    ASSERT_TRUE(client);
#ifndef _WIN32
    // Without a lease the updater copies the archive and closes it.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, archive_.c_str(), IN_CLOSE_NOWRITE), 0);
#endif
    const auto start_updater = [&] {
      return test::start_program(test::built_program("quarry-helper-signed"),
                                 {"--quarry-update", "--archive", archive_, "--target", target_.path(), "--pid",
                                  std::to_string(client->pid()), "--wait-seconds", "3600"},
                                 tmp_.path());
    };
    Result<platform::ChildProcess> updater = start_updater();
    ASSERT_TRUE(updater);
    bool write_refused = false;
#ifndef _WIN32
    bool lease = false;
    for (;;) {
      pollfd copied{watch, POLLIN, 0};
      if (::poll(&copied, 1, 20) == 1) break;
      if ((lease = leased(archive_))) break;
      Result<std::optional<int>> ended = updater->try_wait();
      ASSERT_TRUE(ended);
      ASSERT_FALSE(*ended) << log();
    }
    ::close(watch);
    if (in_place) {
      if (lease) {
        // Opening it for writing breaks the lease (and would wait for it).
        const int fd = ::open(archive_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        if (fd >= 0) ::close(fd);
        write_refused = true;
      } else {
        ASSERT_TRUE(platform::write_file(archive_, other));  // truncated and written: the same file
      }
    } else {
      write_test_file(downloads_ / "other.zip", other);
      ASSERT_TRUE(rename_over(downloads_ / "other.zip", archive_));
    }
#else
    while (!held_by_another(archive_)) {
      Result<std::optional<int>> ended = updater->try_wait();
      ASSERT_TRUE(ended);
      if (*ended) {
        // Its open met the probe's: once more.
        ASSERT_EQ(log().rfind("Failed to open '" + archive_ + "'", 0), 0u) << log();
        updater = start_updater();
        ASSERT_TRUE(updater);
      }
    }
    // Held: nobody may write it or take its name.
    write_test_file(downloads_ / "other.zip", other);
    EXPECT_FALSE(in_place ? platform::write_file(archive_, other) : rename_over(downloads_ / "other.zip", archive_));
#endif
    test::terminate_process(client->pid());
    (void)client->wait();
    Result<int> code = updater->wait();
    ASSERT_TRUE(code);
    if (write_refused) {
      ASSERT_EQ(*code, 1);
      EXPECT_EQ(log(), "Failed to read '" + archive_ + "': the file was opened for writing while it was held");
      EXPECT_EQ(test::snapshot(target_.path()), installed);
      continue;
    }
    ASSERT_EQ(*code, 0) << log();
    EXPECT_EQ(read_test_file(target_ / "app/quarry.exe"), "<missing>");
    EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
    EXPECT_EQ(read_test_file(target_ / "data.bin"), "data");
  }
}

#ifndef _WIN32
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
#endif

}  // namespace
}  // namespace quarry
