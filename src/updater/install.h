// Copying the staged files over the installation, and starting the client
// program again.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"
#include "platform/platform.h"
#include "updater/install_transaction.h"

namespace quarry::updater {

inline constexpr std::chrono::milliseconds COPY_RETRY_WINDOW{15000};
inline constexpr std::chrono::milliseconds COPY_RETRY_DELAY{150};

// How one staged file (`from_name` of the held `from`) is copied into a new
// file `name` of a held destination directory, and how long a locked
// destination is retried. Tests replace the copy, shorten the window and
// watch the refusals; the updater uses the defaults.
struct CopyPolicy {
  std::function<Status(const platform::Directory& from, const std::string& from_name, const platform::Directory& into,
                       const std::string& name)>
      copy_file;
  std::chrono::milliseconds retry_window = COPY_RETRY_WINDOW;
  std::chrono::milliseconds retry_delay = COPY_RETRY_DELAY;
  // When set, told of each step of a file's copy that is refused for now,
  // before it is retried (or given up once the window has passed).
  std::function<void(const Error&)> on_refused_for_now;
  // When set, how a staged regular file is put in place instead of copied:
  // `from_name` of `from` becomes `name` of `into`, renamed (the update
  // stages on the installation's volume). A refusal for another volume
  // (is_cross_device_error: a mount point below the installation) falls
  // back to copy_file.
  std::function<Status(const platform::Directory& from, const std::string& from_name, const platform::Directory& into,
                       const std::string& name)>
      move_file;
};

// Copies with Directory::write_copy, moves nothing.
CopyPolicy default_copy_policy();
// The update's: staged files moved with Directory::take_file, copied only
// across volumes.
CopyPolicy default_install_policy();

// Copies the tree under `source` over `destination`, depth first in listing
// order, as one transaction (install_transaction.h): directories are
// created, each file is written beside its destination under a temporary
// name (or, with a policy that moves, is the source file itself), the old
// file is set aside into the backup directory, and the new one renamed into
// place (a locked or refused destination is retried for the retry window).
// Each destination directory that was there is listed once: a name it does
// not show is recorded as new and not looked for again. Links in the source are skipped; nothing the archive
// does not hold is touched. Below `destination` nothing is followed: a link
// planted where a directory is needed fails the copy, one at a file's name
// is set aside like a file. On any failure every change is undone and the
// failure returned unchanged, with NOT_RESTORED and what could not be
// restored added when undoing failed too.
Status copy_dir_recursive(const std::string& source, const std::string& destination,
                          const CopyPolicy& policy = default_copy_policy());

// copy_dir_recursive's copy of the held `source` inside a transaction the
// caller began and finishes with finish_install() (the update begins it
// before staging and finishes it after removing the staging directory, so
// that a kill at any point leaves a record through which the next run finds
// that directory). Everything below `source` is listed and read through its
// handle: what is at its path meanwhile does not matter. A staged name that
// is no regular file when it is opened fails the copy.
Status install_tree(const platform::Directory& source, InstallTransaction& transaction,
                    const CopyPolicy& policy = default_copy_policy());

// Installs the file `from_name` of the held `from` as `name` at the top of
// the installation, one more file of the transaction, as install_tree()
// installs each of its files.
Status install_file(const platform::Directory& from, const std::string& from_name, const std::string& name,
                    InstallTransaction& transaction, const CopyPolicy& policy = default_copy_policy());

// Commits the transaction after `status` succeeded, else undoes it; returns
// `status`, with what could not be restored added. `keep_record`: the record
// and backup directory stay for the next run to clean up (the staging
// directory could not be removed, and the record is how that run finds it).
Status finish_install(Status status, InstallTransaction& transaction, const CopyPolicy& policy = default_copy_policy(),
                      bool keep_record = false);

// How the program `name` of the held installation is started without
// waiting: in the installation, with no arguments. The updater uses
// platform::start_client for the user whose client was replaced; tests
// put a recorder in its place.
using ProgramStarter = std::function<Status(const platform::Directory& installation, const std::string& name)>;

// Starts `restart_name` of the held installation (reached through it, never
// through a link) with no arguments in the installation directory, without
// waiting, when it is an existing regular file: nothing else at that name
// is handed to `start` (through the desktop's shell a directory would open
// in a window). The update never fails by it: an error says why the program
// was not started (one line, for the failure log); nothing to start is no
// error.
Status restart_client(
    const platform::Directory& installation, const std::string& restart_name,
    const ProgramStarter& start = [](const platform::Directory& installation, const std::string& name) {
      return platform::start_client(installation, name, platform::ClientUser{});
    });

}  // namespace quarry::updater
