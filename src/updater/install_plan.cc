/*
 * Walks the staged tree beside the installation and lists the change each staged name will need,
 * without touching the files of either. A new directory comes before its contents in the list.
 * install_tree() hands the result to the transaction's write_ahead() before it copies anything; a
 * walk that stops early returns what it had gathered, with no error.
 */
#include "updater/install_plan.h"

#include <set>

#include "common/path.h"

namespace quarry::updater {
namespace {

using Kind = RecordedChange::Kind;

// Plans the children of `source` into `into` (none: a directory the update
// makes, which holds nothing yet), `relative` below the installation.
// False where the walk could not go on.
bool plan_children(const platform::Directory& source, const platform::Directory* into, const std::string& relative,
                   InstallTransaction& transaction, std::vector<RecordedChange>& plan) {
  Result<std::vector<platform::DirectoryEntry>> listed = source.list();
  if (!listed) return false;
  // Keyed by path_identity, as in the copy itself, so that both judge alike whether a name is
  // already there.
  std::set<std::string> existing;
  if (into != nullptr) {
    Result<std::vector<platform::DirectoryEntry>> there = into->list();
    if (!there) return false;
    for (const platform::DirectoryEntry& entry : *there) existing.insert(platform::path_identity(entry.name));
  }
  for (const platform::DirectoryEntry& child : *listed) {
    if (relative.empty() && is_updaters_own_name(child.name)) continue;
    const std::string path = relative.empty() ? child.name : join_path(relative, child.name);
    const bool present = existing.count(platform::path_identity(child.name)) != 0;
    // Must come before the next test, which would plan a link as a file.
    if (child.kind == platform::FileKind::link) continue;
    if (child.kind != platform::FileKind::directory) {
      // Only a file that is replaced needs a backup name; a new one is undone by removal.
      plan.push_back(present ? RecordedChange{Kind::set_aside, path, transaction.backup_name()}
                             : RecordedChange{Kind::placed_file, path, {}});
      continue;
    }
    Result<platform::Directory> from = source.open_directory(child.name);
    if (!from) return false;
    if (!present) {
      plan.push_back({Kind::created_directory, path, {}});
      // With no directory to list, everything below counts as new.
      if (!plan_children(*from, nullptr, path, transaction, plan)) return false;
      continue;
    }
    // `into` is not null here: without it `existing` stays empty and no child is present.
    Result<platform::Directory> sub = into->open_directory(child.name);
    if (!sub || !plan_children(*from, &*sub, path, transaction, plan)) return false;
  }
  return true;
}

}  // namespace

bool is_updaters_own_name(const std::string& name) {
  return name.rfind(BACKUP_DIRECTORY_PREFIX, 0) == 0 ||
         platform::path_identity(name) == platform::path_identity(std::string(SIGNED_TIMESTAMP_NAME));
}

std::vector<RecordedChange> plan_install(const platform::Directory& source, InstallTransaction& transaction) {
  std::vector<RecordedChange> plan;
  (void)plan_children(source, &transaction.installation(), "", transaction, plan);
  return plan;
}

}  // namespace quarry::updater
