#include "updater/run_update.h"

#include <algorithm>
#include <chrono>

#include "platform/platform.h"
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

}  // namespace

Status run_update(const std::vector<std::string>& arguments, std::span<const std::string_view> key_texts) {
  Result<UpdateOptions> parsed = parse_update_options(arguments);
  if (!parsed) return parsed.error();
  const UpdateOptions& options = *parsed;

  if (options.show_help) {
    platform::write_standard_output(std::string(USAGE_LINE) + "\n");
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
  for (const std::string_view text : key_texts) {
    Result<PublicKey> key = parse_public_key(text);
    if (!key) return make_error("A built-in update key is not a minisign public key: " + key.error().message);
    keys.push_back(*key);
  }
  if (keys.empty() && options.signature) {
    return make_error("This build checks no signatures: --signature cannot be used.");
  }
  const std::optional<std::string> temp = platform::temp_directory();
  if (!temp) return make_error("The temporary directory is not available.");

  // The archive is opened once, and everything (the signature check, the
  // free-space count, the extraction) reads that one opening. When it is
  // checked, what is read must be what was checked: on Windows nobody may
  // write it while it is held; on Linux a read lease shows whether anybody
  // opened it for writing (looked at after the extraction); elsewhere the
  // bytes are copied where nobody else can write.
  // Without keys nothing vouches for the archive's bytes, so its path is
  // followed through no link that another user could have made.
  Result<platform::HeldFile> held = keys.empty() ? platform::hold_trusted_for_reading(*options.archive)
                                                 : platform::hold_for_reading(*options.archive, true, *temp);
  if (!held) return make_error("Failed to open '" + *options.archive + "': " + held.error().message);
  Result<std::unique_ptr<zip::FileSource>> archive = zip::FileSource::open(held->file);
  if (!archive) return archive.error();
  // Through no link another user could have made: an elevated updater
  // must not be led to change a directory that is not the installation.
  Result<platform::Directory> installation = platform::Directory::open_trusted(*options.target);
  if (!installation) {
    return make_error("Failed to open '" + *options.target + "': " + installation.error().message);
  }

  // With keys built in, a signed archive, no older than the installed
  // update, or nothing at all happens: checked before the client is waited
  // for, and again under the installation's lock.
  std::optional<std::uint64_t> signed_at;
  if (!keys.empty()) {
    Result<Signature> signature = read_signature(options.signature.value_or(*options.archive + ".minisig"));
    if (!signature) return signature.error();
    Result<std::uint64_t> verified = verify_archive(keys, *signature, **archive);
    if (!verified) return verified.error();
    signed_at = *verified;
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
  if (Status s = recover_interrupted_updates(*installation, *temp, COPY_RETRY_WINDOW, COPY_RETRY_DELAY); !s) {
    return s;
  }
  if (signed_at) {
    if (Status s = check_not_older_than_installed(*installation, *signed_at); !s) return s;
  }
  if (Status s = check_free_space(**archive, *options.target); !s) return s;

  // Begun before staging, which is made in its backup directory: on the
  // installation's volume (staged files are renamed into place, not copied)
  // and under the installation's protection; a later run removes a killed
  // one's backup directory, staging and all.
  Result<InstallTransaction> transaction = InstallTransaction::begin(*installation, platform::current_process_id());
  if (!transaction) return transaction.error();

  // The staging directory is held from its creation to its removal, and
  // everything staged is read through it: whatever is put at its path
  // meanwhile is never installed.
  StageOutcome staged = stage_archive(**archive, transaction->backup(), std::string(STAGING_DIRECTORY_NAME));
  Status status = staged.status;
  if (status && signed_at) {
    if (Status s = platform::held_unchanged(*held); !s) {
      status = make_error("Failed to read '" + *options.archive + "': " + s.error().message);
    }
  }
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

  if (options.restart) {
    restart_client(*installation, *options.restart, [&](const platform::Directory& in, const std::string& name) {
      return platform::start_client(in, name, client);
    });
  }
  return {};
}

}  // namespace quarry::updater
