#include "updater/run_update.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "entry.h"
#include "platform/platform.h"
#include "updater/archive_copy.h"
#include "updater/free_space.h"
#include "updater/install.h"
#include "updater/stage_archive.h"
#include "updater/signed_timestamp.h"
#include "updater/update_options.h"
#include "updater/update_signature.h"
#include "updater/wait_for_client.h"
#include "zip/zip_reader.h"

namespace quarry::updater {
namespace {

// How long a second updater waits for the installation's lock: its own wait
// time (at least a second; a limit past any real wait counts as a year).
std::chrono::milliseconds wait_limit(std::uint64_t seconds) {
  constexpr std::uint64_t kYear = 365ull * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, kYear));
}

Status check_not_older_than_installed(const platform::Directory& installation, std::uint64_t signed_at) {
  Result<std::optional<std::uint64_t>> installed = read_signed_timestamp(installation);
  if (!installed) return installed.error();
  return check_not_older(signed_at, *installed);
}

// The seconds of the system clock.
std::uint64_t clock_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

}  // namespace

Status run_update(const std::vector<std::string>& arguments, const UpdateTrust& trust) {
  Result<UpdateOptions> parsed = parse_update_options(arguments);
  if (!parsed) return parsed.error();
  const UpdateOptions& options = *parsed;

  if (options.show_help) {
    platform::write_standard_output(std::string(trust.keys.empty() ? USAGE_LINE : SIGNED_USAGE_LINE) + "\n");
    return {};
  }
  if (!options.archive) return make_error("Archive path is missing.");
  if (!options.target) return make_error("Target directory is missing.");
  if (!platform::is_regular_file(*options.archive)) {
    return make_error("Archive path does not exist: " + *options.archive);
  }
  if (!platform::is_directory(*options.target)) {
    return make_error("Target directory does not exist: " + *options.target);
  }
  std::vector<PublicKey> keys;
  for (const std::string_view text : trust.keys) {
    Result<PublicKey> key = parse_public_key(text);
    if (!key) return make_error("A built-in update key is not a minisign public key: " + key.error().message);
    keys.push_back(*key);
  }
  if (keys.empty() && options.signature) {
    return make_error("This build checks no signatures: --signature cannot be used.");
  }
  const std::optional<std::string> temp = platform::temp_directory();
  if (!temp) return make_error("The temporary directory is not available.");

  // Without keys, the archive is opened once, and everything (the free-space
  // count, the extraction) reads that one opening, held (Windows: shared for
  // reading only) so that nothing at its path swaps in between. With keys,
  // its bytes are read once, into a copy of this process's own, hashed on
  // the way, and everything (the check, the free-space count, the
  // extraction) reads that copy: what was checked is what is installed,
  // whatever happens to the file, its file system or its server meanwhile.
  // Before the archive is read: the signature, its key, and the legacy
  // form's bound.
  // Without keys nothing vouches for the archive's bytes, so its path is
  // followed through no link that another user could have made.
  std::optional<std::uint64_t> signed_at;
  Result<platform::File> opened = keys.empty() ? platform::open_trusted_for_reading(*options.archive)
                                               : platform::open_regular_for_reading(*options.archive, false);
  std::unique_ptr<zip::FileSource> unsigned_source;
  std::unique_ptr<ArchiveCopy> copy;
  zip::ByteSource* archive = nullptr;
  if (keys.empty()) {
    if (!opened) return make_error("Failed to open '" + *options.archive + "': " + opened.error().message);
    Result<std::unique_ptr<zip::FileSource>> source = zip::FileSource::open(*opened);
    if (!source) return source.error();
    unsigned_source = std::move(*source);
    archive = unsigned_source.get();
  } else {
    Result<Signature> signature = read_signature(options.signature.value_or(*options.archive + ".minisig"));
    if (!signature) return signature.error();
    Result<const PublicKey*> key = signing_key(keys, *signature);
    if (!key) return key.error();
    if (!opened) return make_error("Failed to open '" + *options.archive + "': " + opened.error().message);
    Result<std::uint64_t> size = opened->size();
    if (!size) return make_error("Failed to read '" + *options.archive + "': " + size.error().message);
    if (Status s = check_legacy_size(*signature, *size); !s) return s;
    Result<std::unique_ptr<ArchiveCopy>> copied = copy_archive(*opened, *options.archive, signature->prehashed, *temp,
                                                               memory_copy_limit(platform::physical_memory()));
    if (!copied) return copied.error();
    copy = std::move(*copied);
    opened->close();
    // The legacy form is in memory: its bound is the memory copy's.
    static_assert(LEGACY_SIGNED_SIZE_LIMIT <= MEMORY_COPY_MIN);
    Result<std::uint64_t> verified = verify_signed_bytes(
        **key, *signature, signature->prehashed ? std::span<const std::uint8_t>(copy->hash()) : copy->in_memory());
    if (!verified) return verified.error();
    if (Status s = check_signing_time(*verified, trust.signed_not_before, clock_now()); !s) return s;
    signed_at = *verified;
    archive = &copy->source();
  }
  // Through no link another user could have made: an elevated updater
  // must not be led to change a directory that is not the installation.
  Result<platform::Directory> installation = platform::Directory::open_trusted(*options.target);
  if (!installation) {
    return make_error("Failed to open '" + *options.target + "': " + installation.error().message);
  }
  // A signed archive no older than the installed update, or nothing at all
  // happens: checked before the client is waited for, and again under the
  // installation's lock.
  if (signed_at) {
    if (Status s = check_not_older_than_installed(*installation, *signed_at); !s) return s;
  }

  // Whose client is restarted, read while its process is still there.
  const platform::ClientUser client = platform::client_user(options.pid.value_or(0));
  if (options.pid && *options.pid != 0) wait_for_client_exit(*options.pid, options.wait_seconds);

  // One updater per installation: a second one waits (within its wait time)
  // and never touches a live transaction. Then an update killed half-way is
  // undone, so that this one starts from a whole installation, and the
  // space this one needs is looked for.
  Result<InstallationLock> lock = lock_installation(*installation, wait_limit(options.wait_seconds));
  if (!lock) return lock.error();
  if (Status s = recover_interrupted_updates(*installation, *temp, COPY_RETRY_WINDOW, COPY_RETRY_DELAY,
                                             wait_limit(options.wait_seconds));
      !s) {
    return s;
  }
  if (signed_at) {
    if (Status s = check_not_older_than_installed(*installation, *signed_at); !s) return s;
  }
  if (Status s = check_free_space(*archive, *options.target); !s) return s;

  // Begun before staging, which is made in its backup directory: on the
  // installation's volume (staged files are renamed into place, not copied)
  // and under the installation's protection; a later run removes a killed
  // one's backup directory, staging and all.
  Result<InstallTransaction> transaction = InstallTransaction::begin(*installation, platform::current_process_id());
  if (!transaction) return transaction.error();

  // The staging directory is held from its creation to its removal, and
  // everything staged is read through it: whatever is put at its path
  // meanwhile is never installed.
  StageOutcome staged = stage_archive(*archive, transaction->backup(), std::string(STAGING_DIRECTORY_NAME));
  Status status = staged.status;
  if (status) {
    Result<platform::Directory> source = pick_install_source(staged.staging);
    status = source ? install_tree(*source, *transaction, default_install_policy()) : Status(source.error());
  }
  // The signing time goes in with the files it came with, and out with them.
  if (status && signed_at) status = record_signed_timestamp(*transaction, *signed_at);
  // The staging directory never outlives the run, whatever happened; it
  // goes before the record does. One that cannot be removed is left to the
  // next run, which finds it through the record.
  Status removed;
  if (staged.staging.is_open()) removed = platform::remove_held_tree(std::move(staged.staging));
  status = finish_install(status, *transaction, default_copy_policy(), /*keep_record=*/!removed);
  if (!status) return status;

  // A client not restarted leaves the update a success, and one line in the
  // failure log saying why.
  if (options.restart) {
    const Status s =
        restart_client(*installation, *options.restart, [&](const platform::Directory& in, const std::string& name) {
          return platform::start_client(in, name, client);
        });
    if (!s) write_failure_log(UPDATE_FAILURE_LOG, s.error().message);
  }
  return {};
}

}  // namespace quarry::updater
