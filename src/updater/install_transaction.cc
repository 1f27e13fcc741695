#include "updater/install_transaction.h"

#include <set>
#include <thread>

#include "common/path.h"
#include "common/retry.h"
#include "updater/stage_archive.h"
#include "updater/staged_directories.h"

namespace quarry::updater {
namespace {

constexpr const char* kRecordName = "record";

// Puts back a file set aside as a copy (its own volume is another: a mount
// point below the installation): copied beside `name`, renamed over it,
// then the backup entry goes. Done twice, it restores the same.
Status copy_back(const platform::Directory& backup, const std::string& entry, const platform::Directory& into,
                 const std::string& name) {
  const std::string temporary = temporary_file_name(".quarry-update-");
  if (Status s = into.write_copy(backup, entry, temporary); !s) return s;
  if (Status s = into.move_file(temporary, into, name); !s) {
    (void)into.remove(temporary);
    return s;
  }
  return backup.remove(entry);
}

// Undoes one change through the directories `held` below the installation:
// a rollback walks each directory once while it is held, not from the top
// for every change, so a deep tree is undone in time linear in its changes.
Status undo_one(StagedDirectories& held, const platform::Directory& backup, const RecordedChange& change) {
  const std::string parent = parent_path(change.path);
  const std::string in = parent == change.path ? std::string() : parent;
  const std::string name = file_name(change.path);
  if (change.kind == RecordedChange::Kind::set_aside) {
    // Renamed back over the new file in one step, so that undoing twice (a
    // rollback killed half-way, done again by the next run) restores the
    // same; a missing entry was never moved, or is back already.
    if (backup.kind(change.backup) == platform::FileKind::missing) return {};
    Result<const platform::Directory*> into = held.directory(in);
    if (!into) return into.error();
    const Status moved = backup.move_file(change.backup, **into, name);
    if (moved || !platform::is_cross_device_error(moved.error())) return moved;
    return copy_back(backup, change.backup, **into, name);
  }
  // A directory about to go is held no longer (Windows refuses to remove
  // one that is open without delete sharing, and ours are).
  if (change.kind == RecordedChange::Kind::created_directory) held.forget(change.path);
  Result<const platform::Directory*> dir = held.existing(in);
  if (!dir) return platform::is_missing_error(dir.error()) ? Status{} : Status(dir.error());
  const Status removed = (*dir)->remove(name);
  // A directory we made that holds what is not ours stays.
  if (!removed && change.kind == RecordedChange::Kind::created_directory &&
      platform::is_not_empty_error(removed.error())) {
    return {};
  }
  return removed;
}

// Makes what undoing `changes` did durable before the record goes: the
// entries of every directory a change was undone in, and of the backup
// directory renamed out of. A directory gone meanwhile (one the update made,
// removed) has nothing left to flush.
Status flush_undone(const platform::Directory& installation, const platform::Directory& backup,
                    const std::vector<RecordedChange>& changes) {
  std::set<std::string> parents;
  for (const RecordedChange& change : changes) parents.insert(parent_path(change.path));
  for (const std::string& parent : parents) {
    Result<platform::Directory> in = installation.open_directory(parent);
    if (!in) {
      if (platform::is_missing_error(in.error())) continue;
      return make_error(join_path(installation.path(), parent) + ": " + in.error().message);
    }
    if (Status s = in->flush(); !s) return make_error(in->path() + ": " + s.error().message);
  }
  if (Status s = backup.flush(); !s) return make_error(backup.path() + ": " + s.error().message);
  return {};
}

// Undoes `changes`, newest first. Every change is tried; the first that
// could not be undone is returned as "<path>: <error>".
Status undo(const platform::Directory& installation, const platform::Directory& backup,
            const std::vector<RecordedChange>& changes, std::chrono::milliseconds window,
            std::chrono::milliseconds delay) {
  StagedDirectories held(installation, held_directories_max(platform::descriptor_limit(), 1));
  Status first;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    const Status s =
        retry_for(window, delay, platform::is_refused_for_now_error, [&] { return undo_one(held, backup, *change); });
    if (!s && first) first = make_error(join_path(installation.path(), change->path) + ": " + s.error().message);
  }
  if (first) first = flush_undone(installation, backup, changes);
  return first;
}

constexpr std::string_view kNotUndone = "An interrupted update could not be undone";

// A record that cannot be read: nothing was changed, nothing restored.
Error not_read(const std::string& path, const Error& error) {
  return make_error(std::string(kNotUndone) + ": " + path + ": " + error.message);
}

// Undone, but what the run left could not be removed.
Error not_removed(const std::string& path, const Error& error) {
  return make_error("Failed to remove '" + path + "', left by an interrupted update: " + error.message);
}

// Removes the staging directory a run of `pid` left in the temporary
// directory, and only when it is this updater's user's: in a temporary
// directory all users share, another user's of that name is not ours.
Status remove_own_staging(const std::string& temp_directory, std::uint32_t pid) {
  Result<platform::Directory> temp = platform::Directory::open(temp_directory);
  if (!temp) return platform::is_missing_error(temp.error()) ? Status{} : Status(temp.error());
  const std::string name = file_name(staging_directory_path(temp_directory, pid));
  if (temp->kind(name) == platform::FileKind::missing || !temp->is_own(name)) return {};
  return temp->remove_tree(name);
}

}  // namespace

Result<InstallTransaction> InstallTransaction::begin(const platform::Directory& installation,
                                                     std::uint32_t process_id) {
  // A directory of this name that could not be removed earlier (a running
  // program set aside in it) is left to a later run.
  std::string name = std::string(BACKUP_DIRECTORY_PREFIX) + std::to_string(process_id);
  for (int n = 2; installation.kind(name) != platform::FileKind::missing; ++n) {
    name = std::string(BACKUP_DIRECTORY_PREFIX) + std::to_string(process_id) + "-" + std::to_string(n);
  }
  const auto failed = [&](const std::string& path, const Error& error) {
    return make_error("Failed to create '" + join_path(installation.path(), path) + "': " + error.message);
  };
  Result<platform::Directory> backup = installation.create_directory(name, /*hidden=*/true);
  if (!backup) return failed(name, backup.error());
  InstallTransaction t;
  t.installation_ = &installation;
  t.commit_flushes_volume_ = installation.flushes_volume_at_once();
  t.backup_ = std::move(*backup);
  t.backup_name_ = name;
  Result<platform::File> record = t.backup_.create_file(kRecordName, 0600);
  Status status = record ? Status{} : Status(record.error());
  if (status) {
    t.record_ = std::move(*record);
    // Held until this process ends: a later run leaves a live update alone.
    t.record_.try_lock();
    status = t.record_.write_all(record_header(process_id));
  }
  if (!status) {
    t.record_.close();
    t.backup_ = platform::Directory();
    (void)installation.remove_tree(name);
    return failed(join_path(name, kRecordName), status.error());
  }
  return t;
}

Status InstallTransaction::write_ahead(const std::vector<RecordedChange>& planned) {
  std::string lines;
  for (const RecordedChange& change : planned) {
    std::string line = record_line(change);
    lines += line;
    written_ahead_.insert(std::move(line));
    if (change.kind == RecordedChange::Kind::set_aside) planned_backup_[change.path] = change.backup;
  }
  // Durable before the first change: the lines, the record's name in the
  // backup directory and the backup directory's in the installation (a
  // power cut must not keep a change and lose the record of it).
  if (Status s = record_.write_all(lines); !s) return s;
  if (Status s = record_.flush(); !s) return s;
  if (Status s = backup_.flush(); !s) return s;
  return installation_->flush();
}

Status InstallTransaction::record(const RecordedChange& change) {
  // Written (and durable) before the change is made: a change planned
  // ahead is in the record already; any other is flushed on its own.
  if (written_ahead_.count(record_line(change)) == 0) {
    if (Status s = record_.write_all(record_line(change)); !s) return s;
    if (Status s = record_.flush(); !s) return s;
  }
  changes_.push_back(change);
  return {};
}

std::string InstallTransaction::temporary_name() { return temporary_file_name(".quarry-update-"); }

std::string InstallTransaction::backup_name() { return std::to_string(next_backup_++); }

std::string InstallTransaction::backup_name(const std::string& relative) {
  const auto planned = planned_backup_.find(relative);
  return planned != planned_backup_.end() ? planned->second : backup_name();
}

Status InstallTransaction::commit(bool keep) {
  // What the update renamed and made is durable before the record says it
  // is complete, and that is durable before the backup goes: a power cut
  // then leaves either an incomplete record and every change to undo, or
  // a complete one and the new version whole. Where one flush of the
  // installation's volume reaches every directory on it, that one flush
  // does it all (one journal commit instead of one per directory: 2 s of
  // 5,000 directory flushes for an archive of 5,000 directories); else each
  // subdirectory was flushed when its files were in, and the backup
  // directory and the installation are flushed here.
  if (commit_flushes_volume_) {
    if (Status s = installation_->flush_volume(); !s) {
      return make_error("Failed to flush '" + installation_->path() + "': " + s.error().message);
    }
  } else {
    if (Status s = backup_.flush(); !s)
      return make_error("Failed to flush '" + backup_.path() + "': " + s.error().message);
    if (Status s = installation_->flush(); !s) {
      return make_error("Failed to flush '" + installation_->path() + "': " + s.error().message);
    }
  }
  const std::string record_path = join_path(backup_.path(), kRecordName);
  if (Status s = record_.write_all(RECORD_COMPLETE_LINE); !s) {
    return make_error("Failed to write '" + record_path + "': " + s.error().message);
  }
  if (Status s = record_.flush(); !s) return make_error("Failed to write '" + record_path + "': " + s.error().message);
  record_.close();
  if (keep) return {};
  backup_ = platform::Directory();
  (void)installation_->remove_tree(backup_name_);
  return {};
}

Status InstallTransaction::roll_back(std::chrono::milliseconds retry_window, std::chrono::milliseconds retry_delay,
                                     bool keep) {
  const Status undone = undo(*installation_, backup_, changes_, retry_window, retry_delay);
  if (!undone) return undone;  // the record and the set-aside files stay for the next run
  record_.close();
  if (keep) return {};
  // The record first: without it nothing is left to undo, should the rest
  // stay for a later run.
  (void)backup_.remove(kRecordName);
  backup_ = platform::Directory();
  (void)installation_->remove_tree(backup_name_);
  return {};
}

Result<InstallationLock> lock_installation(const platform::Directory& installation, std::chrono::milliseconds wait) {
  const Error busy = make_error("Another update of '" + installation.path() + "' is still running.");
  std::optional<platform::File> held;
  // Whether the last attempt found the lock held by another updater (as
  // try_lock tells it, not the message): only that is waited out.
  bool held_elsewhere = false;
  const Status locked = retry_for(
      wait, INSTALLATION_LOCK_POLL, [&](const Error&) { return held_elsewhere; },
      [&]() -> Status {
        Result<std::optional<platform::File>> lock = installation.try_lock(std::string(INSTALLATION_LOCK_NAME));
        held_elsewhere = lock && !*lock;
        if (!lock) return make_error("Failed to lock '" + installation.path() + "': " + lock.error().message);
        if (held_elsewhere) return busy;
        held = std::move(*lock);
        return {};
      });
  if (!locked) return locked.error();
  return InstallationLock(installation, std::move(*held));
}

Status recover_interrupted_updates(const platform::Directory& installation, const std::string& temp_directory,
                                   std::chrono::milliseconds retry_window, std::chrono::milliseconds retry_delay,
                                   std::chrono::milliseconds record_wait) {
  Result<std::vector<platform::DirectoryEntry>> entries = installation.list();
  if (!entries) return make_error("Failed to list '" + installation.path() + "': " + entries.error().message);
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::directory || entry.name.rfind(BACKUP_DIRECTORY_PREFIX, 0) != 0) continue;
    const std::string path = join_path(installation.path(), entry.name);
    const std::string record_path = join_path(path, kRecordName);
    Result<platform::Directory> backup = installation.open_directory(entry.name);
    if (!backup) continue;  // a link, or gone
    // Only what this updater's user left: a backup directory or record
    // another user made is not read, undone or removed.
    if (!backup->is_own("") ||
        (backup->kind(kRecordName) != platform::FileKind::missing && !backup->is_own(kRecordName))) {
      continue;
    }
    // Opened without waiting, and only a regular file (a FIFO planted here
    // is refused, never waited on).
    Result<platform::File> record = backup->open_file(kRecordName);
    if (!record && !platform::is_missing_error(record.error())) return not_read(record_path, record.error());
    InstallRecord parsed;
    if (record) {
      // Locked: its updater may still run (an old one that takes no
      // installation lock; or a killed one whose lock the system has not
      // let go yet: LockFile leaves that to "available system resources").
      // Waited for within the wait time, then this update fails; it never
      // installs past a live one. Looked at before anything is read.
      const Status unlocked = retry_for(
          record_wait, INSTALLATION_LOCK_POLL, [](const Error&) { return true; },
          [&]() -> Status {
            if (record->try_lock()) return {};
            return make_error("Another update of '" + installation.path() + "' is still running.");
          });
      if (!unlocked) return unlocked;
      Result<std::uint64_t> size = record->size();
      if (!size) return not_read(record_path, size.error());
      if (*size > RECORD_SIZE_LIMIT) return not_read(record_path, make_error("the record is too large"));
      // Read as a stream, a piece at a time, never past the limit.
      InstallRecordReader reader;
      std::string piece(64 * 1024, '\0');
      std::uint64_t total = 0;
      bool whole_line = false;
      for (;;) {
        Result<std::size_t> n = record->read(piece.data(), piece.size());
        if (!n) return not_read(record_path, n.error());
        if (*n == 0) break;
        total += *n;
        if (total > RECORD_SIZE_LIMIT) return not_read(record_path, make_error("the record is too large"));
        const std::string_view got(piece.data(), *n);
        whole_line = whole_line || got.find('\n') != std::string_view::npos;
        if (!reader.add(got)) return not_read(record_path, make_error("the record cannot be read"));
      }
      // Nothing whole in it: killed before its first change.
      if (whole_line) {
        std::optional<InstallRecord> read = reader.finish();
        if (!read) return not_read(record_path, make_error("the record cannot be read"));
        parsed = std::move(*read);
      }
    }
    if (!parsed.complete) {
      const Status undone = undo(installation, *backup, parsed.changes, retry_window, retry_delay);
      if (!undone) return make_error(std::string(kNotUndone) + std::string(NOT_RESTORED) + undone.error().message);
    }
    // The killed run's staging directory goes before its record: killed in
    // between, the next run finds it again through the record. Its name is
    // made from the recorded id, never read from the file, and it goes only
    // when no process of that id runs (an id used again since may be
    // another updater's, with its staging directory in use).
    const std::uint32_t pid = parsed.process_id;
    if (pid != 0 && pid != platform::current_process_id() && !platform::is_process_running(pid)) {
      if (Status s = remove_own_staging(temp_directory, pid); !s) {
        return not_removed(staging_directory_path(temp_directory, pid), s.error());
      }
    }
    // Without its record the rest is nothing to undo: removed now, or by a
    // later run when something in it cannot go yet.
    if (record) {
      record->close();
      if (Status s = backup->remove(kRecordName); !s) return not_removed(record_path, s.error());
    }
    *backup = platform::Directory();
    (void)installation.remove_tree(entry.name);
  }
  return {};
}

}  // namespace quarry::updater
