#include "updater/install.h"

#include <set>
#include <thread>

#include "common/path.h"
#include "common/retry.h"
#include "platform/platform.h"
#include "updater/install_plan.h"

namespace quarry::updater {
namespace {

using Kind = RecordedChange::Kind;

// Sets the file `name` of `into` aside as `backup_name` of `backup`: a
// rename, or on another volume (a mount point below the installation) a
// copy, which the new file then replaces (and undoing copies back).
Status set_aside(const platform::Directory& into, const std::string& name, const platform::Directory& backup,
                 const std::string& backup_name) {
  const Status moved = into.move_file(name, backup, backup_name);
  if (moved || !platform::is_cross_device_error(moved.error())) return moved;
  return backup.write_copy(into, name, backup_name);
}

struct Copy {
  InstallTransaction& transaction;
  const CopyPolicy& policy;

  // One file: the old one (when `present` says one may be there) set aside,
  // then the new one put in place; each change recorded first, one line per
  // file. The new one is the staged file itself, renamed, when the policy
  // moves; otherwise (or across volumes) a copy written beside the
  // destination and renamed. A step refused for now is retried until the
  // file's window has passed.
  Status install_file(const platform::Directory& from, const platform::Directory& into, const std::string& relative,
                      bool present, bool movable) {
    return install_file(from, file_name(relative), into, relative, present, movable);
  }
  Status install_file(const platform::Directory& from, const std::string& from_name, const platform::Directory& into,
                      const std::string& relative, bool present = true, bool movable = false) {
    const std::string name = file_name(relative);
    const std::string source = join_path(from.path(), from_name);
    const std::string destination = join_path(into.path(), name);
    const auto failed = [&](const Error& error) {
      return make_error("Failed to copy '" + source + "' to '" + destination + "': " + error.message);
    };
    // One window for the file, counted from its first attempt.
    const auto deadline = std::chrono::steady_clock::now() + policy.retry_window;
    const auto for_now = [&](const Error& e) {
      if (!platform::is_refused_for_now_error(e)) return false;
      if (policy.on_refused_for_now) policy.on_refused_for_now(e);
      return true;
    };
    const bool move = movable && policy.move_file;

    // Copied: the copy is made before the old file goes, so that the name
    // is without a file for no longer than two renames.
    std::string temporary;
    const auto copy = [&]() -> Status {
      return retry_until(deadline, policy.retry_delay, for_now, [&]() -> Status {
        temporary = transaction.temporary_name();
        if (Status s = transaction.record({Kind::temporary_file, join_path(parent_path(relative), temporary)}); !s) {
          return make_error(s.error().message);  // not for now: the record cannot be written
        }
        return policy.copy_file(from, from_name, into, temporary);
      });
    };
    if (!move) {
      if (const Status written = copy(); !written) return failed(written.error());
    }

    if (!present) {
      // Nothing there when the directory was listed (or made by us): undone
      // by removing the new file; no set-aside to try.
      if (Status s = transaction.record({Kind::placed_file, relative}); !s) return failed(s.error());
    } else {
      // The old file goes into the backup directory: a rename, which Windows
      // also allows for a running program or a mapped library. Undone by
      // renaming it back over whatever is at the name then, in one step.
      const std::string backup = transaction.backup_name(relative);
      if (Status s = transaction.record({Kind::set_aside, relative, backup}); !s) return failed(s.error());
      const Status moved = retry_until(deadline, policy.retry_delay, for_now,
                                       [&] { return set_aside(into, name, transaction.backup(), backup); });
      if (!moved) {
        // Nothing there before: undone by removing the new file. Only when
        // the name itself is missing (not the backup directory, say): any
        // other refusal fails the file, never puts the new one over an old
        // one that was not set aside.
        if (!platform::is_missing_error(moved.error()) || into.kind(name) != platform::FileKind::missing) {
          return failed(moved.error());
        }
        if (Status s = transaction.record({Kind::placed_file, relative}); !s) return failed(s.error());
      }
    }

    if (move) {
      const Status moved = retry_until(deadline, policy.retry_delay, for_now,
                                       [&] { return policy.move_file(from, from_name, into, name); });
      if (moved) return {};
      // Another volume below the installation (a mount point): copied.
      if (!platform::is_cross_device_error(moved.error())) return failed(moved.error());
      if (const Status written = copy(); !written) return failed(written.error());
    }
    if (Status s = into.move_file(temporary, into, name); !s) return failed(s.error());
    return {};
  }

  // The subdirectory `name` of `into`, made (and recorded) when missing.
  // A failure names the directory: "Failed to create the directory '<path>':
  // <error>".
  // `present`: whether the listing of `into` showed something at the name.
  // `made`: set when this call made it (and it holds nothing old).
  Result<platform::Directory> directory(const platform::Directory& into, const std::string& relative, bool present,
                                        bool& made) {
    made = false;
    const std::string name = file_name(relative);
    const auto failed = [&](const Error& error) {
      return make_error("Failed to create the directory '" + join_path(into.path(), name) + "': " + error.message);
    };
    if (!present) {
      if (Status s = transaction.record({Kind::created_directory, relative}); !s) return failed(s.error());
      Result<platform::Directory> created = into.create_directory(name);
      made = created.ok();
      if (created) return created;
    }
    // There already (or made meanwhile): a link or a file there refuses.
    Result<platform::Directory> opened = into.create_directories(name);
    if (!opened) return failed(opened.error());
    return opened;
  }

  // Copies the children of the held `source` into the held directory
  // `into`, which is `relative` below the installation. `into_is_new`: made
  // by this update, so nothing of the old installation is in it; otherwise
  // it is listed once, and each name looked up there (no probe per file).
  Status children(const platform::Directory& source, const platform::Directory& into, const std::string& relative,
                  bool into_is_new = false) {
    Result<std::vector<platform::DirectoryEntry>> listed = source.list();
    if (!listed) return make_error("Failed to list '" + source.path() + "': " + listed.error().message);
    std::set<std::string> existing;
    if (!into_is_new) {
      Result<std::vector<platform::DirectoryEntry>> there = into.list();
      if (!there) return make_error("Failed to list '" + into.path() + "': " + there.error().message);
      for (const platform::DirectoryEntry& entry : *there) existing.insert(platform::path_identity(entry.name));
    }
    // Something put there since the listing is met all the same: a
    // directory's creation then opens it, a file's rename replaces it.
    const auto present = [&](const std::string& name) { return existing.count(platform::path_identity(name)) != 0; };
    for (const platform::DirectoryEntry& child : *listed) {
      const std::string path = relative.empty() ? child.name : join_path(relative, child.name);
      // The updater's own names at the top are not the archive's to give.
      if (relative.empty() && is_updaters_own_name(child.name)) continue;
      switch (child.kind) {
        case platform::FileKind::directory: {
          Result<platform::Directory> from = source.open_directory(child.name);
          if (!from) {
            return make_error("Failed to open '" + join_path(source.path(), child.name) + "': " + from.error().message);
          }
          bool made = false;
          Result<platform::Directory> sub = directory(into, path, present(child.name), made);
          if (!sub) return sub.error();
          if (Status s = children(*from, *sub, path, made); !s) return s;
          break;
        }
        case platform::FileKind::link:
          break;  // links are not installed
        default:
          // A regular file; anything else (extraction makes none) is
          // refused when it is opened.
          if (Status s =
                  install_file(source, into, path, present(child.name), child.kind == platform::FileKind::regular);
              !s) {
            return s;
          }
          break;
      }
    }
    // Its entries durable before the record says complete: flushed here,
    // unless the commit's one flush of the installation's volume does it
    // (as it does the installation's own).
    const bool flushed_at_commit =
        relative.empty() || (transaction.commit_flushes_volume() && into.on_volume_of(transaction.installation()));
    if (Status s = flushed_at_commit ? Status{} : into.flush(); !s) {
      return make_error("Failed to write '" + into.path() + "': " + s.error().message);
    }
    return {};
  }
};

}  // namespace

CopyPolicy default_copy_policy() {
  return CopyPolicy{[](const platform::Directory& from, const std::string& from_name, const platform::Directory& into,
                       const std::string& name) { return into.write_copy(from, from_name, name); }};
}

CopyPolicy default_install_policy() {
  CopyPolicy policy = default_copy_policy();
  policy.move_file = [](const platform::Directory& from, const std::string& from_name, const platform::Directory& into,
                        const std::string& name) { return into.take_file(from, from_name, name); };
  return policy;
}

Status install_tree(const platform::Directory& source, InstallTransaction& transaction, const CopyPolicy& policy) {
  // Every change planned is in the record, durable, before the first is
  // made: one flush for the phase, not one per file.
  if (Status s = transaction.write_ahead(plan_install(source, transaction)); !s) {
    return make_error("Failed to write '" + join_path(transaction.backup().path(), "record") +
                      "': " + s.error().message);
  }
  return Copy{transaction, policy}.children(source, transaction.installation(), "");
}

Status install_file(const platform::Directory& from, const std::string& from_name, const std::string& name,
                    InstallTransaction& transaction, const CopyPolicy& policy) {
  return Copy{transaction, policy}.install_file(from, from_name, transaction.installation(), name);
}

Status finish_install(Status status, InstallTransaction& transaction, const CopyPolicy& policy, bool keep_record) {
  if (status) status = transaction.commit(keep_record);
  if (status) return status;
  const Status undone = transaction.roll_back(policy.retry_window, policy.retry_delay, keep_record);
  if (!undone) return make_error(status.error().message + std::string(NOT_RESTORED) + undone.error().message);
  return status;
}

Status copy_dir_recursive(const std::string& source, const std::string& destination, const CopyPolicy& policy) {
  if (Status s = platform::create_directories(destination); !s) return s;
  // The installation itself as the client named it; everything below it is
  // reached from the held directory, never through a link.
  Result<platform::Directory> into = platform::Directory::open(destination);
  if (!into) return into.error();
  Result<platform::Directory> from = platform::Directory::open(source);
  if (!from) return from.error();
  Result<InstallTransaction> transaction = InstallTransaction::begin(*into, platform::current_process_id());
  if (!transaction) return transaction.error();
  return finish_install(install_tree(*from, *transaction, policy), *transaction, policy);
}

Status restart_client(const platform::Directory& installation, const std::string& restart_name,
                      const ProgramStarter& start) {
  // Opened as the starter opens it: only a regular file, never through a
  // link; a FIFO there is not waited on.
  if (!installation.open_file(restart_name)) return {};
  // Started as the user whose client it was, at that user's own level (the
  // default starter): an updater elevated for the installation must not
  // hand its rights on to the client it restarts.
  return start(installation, restart_name);
}

}  // namespace quarry::updater
