// The changes install_tree() is about to make, worked out before it makes
// any, so that the record can hold them all, durable, after one flush.
#pragma once

#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "updater/install_record.h"
#include "updater/install_transaction.h"

namespace quarry::updater {

// Whether `name`, at the top of the installation, is one the updater keeps
// for itself (its backup directories, the installed signing time): never
// installed from an archive.
bool is_updaters_own_name(const std::string& name);

// What install_tree() records for `source` over the installation, in the
// order it records it: a created directory (D) for each directory the
// installation lacks, a set-aside file (S, with a backup entry of the
// transaction's) for each file name the installation's listing shows, a
// new file (N) for the others. Where something cannot be listed or opened
// the plan ends there: install_tree() meets it again and reports it, and
// records what it makes past it one line (and one flush) at a time.
std::vector<RecordedChange> plan_install(const platform::Directory& source, InstallTransaction& transaction);

}  // namespace quarry::updater
