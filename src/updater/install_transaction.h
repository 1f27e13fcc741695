// An update's changes to the installation as one transaction: every change
// is recorded before it is made, every replaced file is set aside (renamed
// into a backup directory inside the installation, so the same volume), and
// the whole is either completed or undone. What a killed update leaves is
// undone by the next run before it does anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"
#include "updater/install_record.h"

namespace quarry::updater {

// ".quarry-update-backup-": the names the updater keeps for itself at the
// top of an installation; an archive's entries of that name are not
// installed.
inline constexpr std::string_view BACKUP_DIRECTORY_PREFIX = ".quarry-update-backup-";

// The hidden file that holds the installation's update lock, there while
// an updater holds it (Directory::try_lock: on POSIX only the updater's own
// user can open it). Its name has the backup prefix, so an archive cannot
// install over it.
inline constexpr std::string_view INSTALLATION_LOCK_NAME = ".quarry-update-backup-lock";
// The hidden file at the top of the installation that holds the signing
// time of the installed update (signed_timestamp.h): the decimal timestamp
// of its trusted comment and a line end. Not the archive's to give either.
inline constexpr std::string_view SIGNED_TIMESTAMP_NAME = ".quarry-update-signed";
// How often a second updater looks whether the lock is free.
inline constexpr std::chrono::milliseconds INSTALLATION_LOCK_POLL{100};
// A record larger than this is not read (no update writes one near it).
inline constexpr std::uint64_t RECORD_SIZE_LIMIT = 64 * 1024 * 1024;

// Added to an update's failure, before "<path>: <error>", when undoing it
// failed as well.
inline constexpr std::string_view NOT_RESTORED = "; the previous version could not be restored: ";

class InstallTransaction {
 public:
  // Creates the backup directory (hidden, ".quarry-update-backup-<pid>")
  // and its record in the held installation, and locks the record for as
  // long as this process lives. Fails with "Failed to create '<path>':
  // <error>".
  static Result<InstallTransaction> begin(const platform::Directory& installation, std::uint32_t process_id);

  InstallTransaction(InstallTransaction&&) noexcept = default;
  InstallTransaction& operator=(InstallTransaction&&) noexcept = default;

  const platform::Directory& installation() const { return *installation_; }
  const platform::Directory& backup() const { return backup_; }
  // Whether commit() makes the installation's directories durable with one
  // flush of its volume (platform::Directory::flushes_volume_at_once(),
  // asked when the transaction begins) rather than one at a time: then a
  // directory on that volume needs no flush of its own.
  bool commit_flushes_volume() const { return commit_flushes_volume_; }

  // Writes the changes a phase is about to make to the record in one go
  // and makes them durable, with the record's own entry and the backup
  // directory's (one flush each), before the first of them is made. Undo
  // passes over a planned change that was never made.
  Status write_ahead(const std::vector<RecordedChange>& planned);
  // Notes one change before it is made: one written ahead is not written
  // again; any other is written and flushed on its own.
  Status record(const RecordedChange& change);
  // A fresh name for a temporary file, and for a backup entry; for the file
  // `relative`, the backup entry written ahead for it, if any.
  std::string temporary_name();
  std::string backup_name();
  std::string backup_name(const std::string& relative);

  // Makes the backup directory's and the installation's entries durable,
  // marks the record complete and flushes it, then removes the backup directory (unless
  // `keep`); what cannot be removed yet (a running program set aside) is
  // removed by the next run. A failure to mark it leaves the transaction
  // open.
  Status commit(bool keep = false);

  // Undoes every recorded change, newest first, and removes the backup
  // directory. On a change that cannot be undone (tried again for
  // `retry_window`), the rest are still undone, the backup directory and
  // its record stay for the next run, and the first such failure is
  // returned as "<path>: <error>".
  // `keep`: the record and backup directory stay even so (undoing again
  // gives the same), for the next run.
  Status roll_back(std::chrono::milliseconds retry_window, std::chrono::milliseconds retry_delay, bool keep = false);

 private:
  InstallTransaction() = default;
  const platform::Directory* installation_ = nullptr;
  bool commit_flushes_volume_ = false;
  platform::Directory backup_;
  std::string backup_name_;
  platform::File record_;
  std::vector<RecordedChange> changes_;
  std::uint64_t next_backup_ = 0;
  std::set<std::string> written_ahead_;                // record lines
  std::map<std::string, std::string> planned_backup_;  // path -> backup entry
};

// The installation's update lock, given up (and its file removed) when
// this goes.
class InstallationLock {
 public:
  InstallationLock(const platform::Directory& installation, platform::File lock)
      : installation_(&installation), lock_(std::move(lock)) {}
  InstallationLock(InstallationLock&& other) noexcept
      : installation_(std::exchange(other.installation_, nullptr)), lock_(std::move(other.lock_)) {}
  InstallationLock& operator=(InstallationLock&&) = delete;
  ~InstallationLock() {
    if (installation_ != nullptr) installation_->unlock(std::move(lock_), std::string(INSTALLATION_LOCK_NAME));
  }

 private:
  const platform::Directory* installation_;
  platform::File lock_;
};

// Takes the installation's update lock, held while the returned lock lives
// (and never past this process): one updater per installation at a time.
// Waits up to `wait` for another updater to finish, then fails with
// "Another update of '<installation>' is still running."
Result<InstallationLock> lock_installation(const platform::Directory& installation, std::chrono::milliseconds wait);

// Undoes every interrupted update found in the held installation (a backup
// directory whose record is not complete and whose updater is gone), under
// the installation's lock, through the held directory only. It removes what
// the killed run left: its temporary files, its staging directory below
// `temp_directory` (only when no process of its id runs any more), then its
// record and backup directory; and the backup directories of completed
// updates. Only what belongs to this process's user is read, undone or
// removed: a backup directory, record or staging directory another user
// made is left alone. A record that cannot be read (too large, not a
// regular file, damaged) fails with "An interrupted update could not be
// undone: <path>: <error>" (nothing was changed); a change that cannot be
// undone with "An interrupted update could not be undone; the previous
// version could not be restored: <path>: <error>"; either way everything
// stays for a later run. What cannot be removed once undone fails with
// "Failed to remove '<path>', left by an interrupted update: <error>".
// Records are read a piece at a time, never past RECORD_SIZE_LIMIT. A
// record another process holds locked is waited for `record_wait`, then
// fails with "Another update of '<installation>' is still running.":
// nothing is undone or installed past it.
Status recover_interrupted_updates(const platform::Directory& installation, const std::string& temp_directory,
                                   std::chrono::milliseconds retry_window, std::chrono::milliseconds retry_delay,
                                   std::chrono::milliseconds record_wait = std::chrono::milliseconds(0));

}  // namespace quarry::updater
