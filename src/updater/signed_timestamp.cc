/*
 * Keeps the signing time of the installed update as one decimal line in a file of the
 * installation, and holds the tests a new signing time must pass. An update's verified time goes
 * through check_signing_time first, then is compared with the value read back, before the client
 * is waited for and again under the installation's lock. The new time is written after the tree is
 * installed, through the same transaction.
 */
#include "updater/signed_timestamp.h"

#include <string>

#include "common/path.h"
#include "updater/update_options.h"

namespace quarry::updater {
namespace {

// More than any decimal timestamp and its line end.
constexpr std::size_t kSizeLimit = 32;
// Its name in the backup directory, from which the transaction installs it.
constexpr std::string_view kStagedName = "signed-timestamp";

}  // namespace

Result<std::optional<std::uint64_t>> read_signed_timestamp(const platform::Directory& installation) {
  const std::string name(SIGNED_TIMESTAMP_NAME);
  const auto failed = [&](const std::string& why) {
    return make_error("The installed update's signing time cannot be read: '" + join_path(installation.path(), name) +
                      "': " + why);
  };
  Result<platform::File> file = installation.open_file(name);
  if (!file) {
    // A missing file is an answer, not a failure: check_not_older then accepts any time. Other
    // errors stop the update, so an unreadable record never passes for none.
    if (platform::is_missing_error(file.error())) return std::optional<std::uint64_t>();
    return failed(file.error().message);
  }
  Result<std::string> read = platform::read_at_most(*file, kSizeLimit);
  if (!read) return failed(read.error().message);
  std::string& text = *read;
  // The line end is required, so a record cut short, "17000" left of "1700000000\n", is not taken
  // for a much earlier time.
  if (text.size() > kSizeLimit || text.empty() || text.back() != '\n') return failed("not a timestamp");
  text.pop_back();
  Result<std::uint64_t> value = parse_unsigned(text, UINT64_MAX);
  if (!value || text.front() == '+') return failed("not a timestamp");
  return std::optional<std::uint64_t>(*value);
}

Status check_not_older(std::uint64_t signed_at, std::optional<std::uint64_t> installed) {
  if (!installed || signed_at >= *installed) return {};
  return make_error("The update is older than the installed one: signed at " + std::to_string(signed_at) +
                    ", the installed one at " + std::to_string(*installed) + ".");
}

Status check_signing_time(std::uint64_t signed_at, std::uint64_t not_before, std::uint64_t now) {
  if (signed_at < not_before) {
    return make_error("The update was signed before this program was released: signed at " + std::to_string(signed_at) +
                      ", released at " + std::to_string(not_before) + ".");
  }
  // The first half keeps the sum from wrapping: with now at UINT64_MAX it would come to 86399 and
  // refuse nearly every time.
  if (now <= UINT64_MAX - SIGNING_CLOCK_TOLERANCE && signed_at > now + SIGNING_CLOCK_TOLERANCE) {
    return make_error("The update is signed in the future: signed at " + std::to_string(signed_at) +
                      ", more than a day past the system clock (" + std::to_string(now) + ").");
  }
  return {};
}

Status record_signed_timestamp(InstallTransaction& transaction, std::uint64_t timestamp, const CopyPolicy& policy) {
  const std::string staged(kStagedName);
  // Staged in the backup directory first, because install_file takes its source from a held
  // directory.
  if (Status s = transaction.backup().publish_contents(staged, std::to_string(timestamp) + "\n"); !s) {
    return make_error("Failed to create '" + join_path(transaction.backup().path(), staged) +
                      "': " + s.error().message);
  }
  return install_file(transaction.backup(), staged, std::string(SIGNED_TIMESTAMP_NAME), transaction, policy);
}

}  // namespace quarry::updater
