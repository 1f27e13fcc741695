/*
 * Tests the signing-time record from both sides: the pure comparisons on plain numbers, and the
 * reading and writing on real files in temporary directories. Error messages are compared whole,
 * so a change of wording in the code must be made here too. The cases for links and FIFOs are
 * built only where POSIX calls exist; the last test runs a real transaction to both of its ends.
 */
#include "updater/signed_timestamp.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_support.h"
#include "updater/install.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quarry::updater {
namespace {

using test::TempDir;

// The floor (the release's own time) and the ceiling (a day past the
// clock), each with its own message.
TEST(SignedTimestampTest, SigningTimesBetweenTheReleaseAndADayPastTheClock) {
  // The clock lies 50,000,000 seconds past the release, far more than the day's tolerance, so a
  // refused case breaks one bound and not the other.
  constexpr std::uint64_t released = 1700000000;
  constexpr std::uint64_t now = 1750000000;
  const std::string before = "The update was signed before this program was released: signed at ";
  const std::string future = "The update is signed in the future: signed at ";
  struct Case {
    std::uint64_t signed_at;
    std::uint64_t not_before;
    std::uint64_t now;
    std::string error;  // empty: accepted
  };
  // Both bounds are tried at the last accepted second and one beyond it: 1700000000 passes and
  // 1699999999 fails, 1750000000 + 86400 = 1750086400 passes and 1750086401 fails.
  const Case cases[] = {
      {released, released, now, ""},
      {released - 1, released, now, before + "1699999999, released at 1700000000."},
      {5, released, now, before + "5, released at 1700000000."},
      {5, 0, now, ""},  // no floor built in
      {now, released, now, ""},
      {now + SIGNING_CLOCK_TOLERANCE, released, now, ""},
      {now + SIGNING_CLOCK_TOLERANCE + 1, released, now,
       future + "1750086401, more than a day past the system clock (1750000000)."},
      {now + 10 * 365 * 86400ull, released, now,
       future + "2065360000, more than a day past the system clock (1750000000)."},
      {UINT64_MAX, 0, UINT64_MAX, ""},  // a clock at its end refuses nothing for being late
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signed_at);
    const Status s = check_signing_time(c.signed_at, c.not_before, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

#ifndef _WIN32
// Something else at the record's name is refused, never followed and never
// waited on: a directory, a link (even to a good record), a FIFO.
TEST(SignedTimestampTest, ARecordThatIsNoFileOfItsOwnIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string error;
  };
  // A good record outside the installation: if the link to it were followed, the read would
  // succeed, so the refusal shows that it was not.
  TempDir elsewhere;
  test::write_test_file(elsewhere / "record", "1700000000\n");
  // Nothing ever writes to the FIFO, so a plain blocking open for reading would hang the test
  // rather than fail it.
  const Case cases[] = {
      {"a directory", [](const std::string& at) { ASSERT_TRUE(platform::create_directory(at)); },
       std::string(platform::NOT_A_REGULAR_FILE)},
      {"a link", [&](const std::string& at) { ASSERT_EQ(::symlink((elsewhere / "record").c_str(), at.c_str()), 0); },
       platform::system_error(ELOOP).message},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       std::string(platform::NOT_A_REGULAR_FILE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir target;
    const std::string at = target / std::string(SIGNED_TIMESTAMP_NAME);
    // An ASSERT that fails inside the lambda leaves only the lambda. The test still fails further
    // down, since a name with nothing at it reads as "no record", which is a success.
    c.make(at);
    Result<platform::Directory> installation = platform::Directory::open(target.path());
    ASSERT_TRUE(installation);
    Result<std::optional<std::uint64_t>> read = read_signed_timestamp(*installation);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "The installed update's signing time cannot be read: '" + at + "': " + c.error);
  }
}
#endif

TEST(SignedTimestampTest, RecordedFileIsReadOrRefused) {
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<std::uint64_t> timestamp;
    bool readable;
  };
  // "0\n" is a recorded time, distinct from no file at all. The twenty nines fit within the 32
  // bytes but exceed UINT64_MAX, so the parser refuses them; the row of ones is already too long
  // for the size limit.
  const Case cases[] = {
      {nullptr, std::nullopt, true},
      {"1700000000\n", 1700000000, true},
      {"0\n", 0, true},
      {"1700000000", std::nullopt, false},
      {"", std::nullopt, false},
      {"+5\n", std::nullopt, false},
      {"17x\n", std::nullopt, false},
      {"99999999999999999999\n", std::nullopt, false},
      {"1111111111111111111111111111111111111111\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    TempDir target;
    if (c.text) test::write_test_file(target / std::string(SIGNED_TIMESTAMP_NAME), c.text);
    Result<platform::Directory> installation = platform::Directory::open(target.path());
    ASSERT_TRUE(installation);
    Result<std::optional<std::uint64_t>> read = read_signed_timestamp(*installation);
    ASSERT_EQ(read.ok(), c.readable);
    if (read) {
      EXPECT_EQ(*read, c.timestamp);
    } else {
      EXPECT_EQ(read.error().message, "The installed update's signing time cannot be read: '" +
                                          target / std::string(SIGNED_TIMESTAMP_NAME) + "': not a timestamp");
    }
  }
}

// No record accepts any time, and an equal time passes, so the same update can be installed twice;
// one second less, 4 against 5, is refused.
TEST(SignedTimestampTest, OnlyAnOlderSignatureIsRefused) {
  EXPECT_TRUE(check_not_older(5, std::nullopt));
  EXPECT_TRUE(check_not_older(5, 5));
  EXPECT_TRUE(check_not_older(6, 5));
  Status older = check_not_older(4, 5);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message, "The update is older than the installed one: signed at 4, the installed one at 5.");
}

// The time goes in with the transaction and comes out with its undoing.
TEST(SignedTimestampTest, RecordedInTheTransaction) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    TempDir target;
    // An earlier record is in place beforehand, so undoing has to bring back "100\n" and not
    // merely delete the new file.
    test::write_test_file(target / std::string(SIGNED_TIMESTAMP_NAME), "100\n");
    Result<platform::Directory> installation = platform::Directory::open(target.path());
    ASSERT_TRUE(installation);
    Result<InstallTransaction> transaction = InstallTransaction::begin(*installation, 4243);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(record_signed_timestamp(*transaction, 200));
    // The made-up failure comes after the time was recorded, as when a later step of the update
    // fails; finish_install gets it as the outcome and undoes the transaction.
    const Status outcome = commit ? Status{} : Status(make_error("a later file failed"));
    (void)finish_install(outcome, *transaction);
    EXPECT_EQ(test::read_test_file(target / std::string(SIGNED_TIMESTAMP_NAME)), commit ? "200\n" : "100\n");
    // Whichever way it ended, the record is the only thing left: the backup directory, with the
    // staged copy made in it, must be gone.
    EXPECT_EQ(test::list_tree(target.path()), (std::vector<std::string>{std::string(SIGNED_TIMESTAMP_NAME)}));
  }
}

}  // namespace
}  // namespace quarry::updater
