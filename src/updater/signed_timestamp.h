// The signing time of the installed update, kept in the installation, so
// that an archive signed earlier (an old version, replayed) is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/platform.h"
#include "updater/install.h"
#include "updater/install_transaction.h"

namespace quarry::updater {

// The recorded timestamp; nothing when no signed update was installed yet.
// Read through the held installation, never through a link, never waiting.
// Fails with "The installed update's signing time cannot be read: '<path>':
// <error>".
Result<std::optional<std::uint64_t>> read_signed_timestamp(const platform::Directory& installation);

// Refuses an update signed before the installed one: "The update is older
// than the installed one: signed at <signed_at>, the installed one at
// <installed>." The same time again is allowed (the same update once more).
Status check_not_older(std::uint64_t signed_at, std::optional<std::uint64_t> installed);

// Records `timestamp` in the installation as one more file of the
// transaction: undone with the rest.
Status record_signed_timestamp(InstallTransaction& transaction, std::uint64_t timestamp,
                               const CopyPolicy& policy = default_copy_policy());

}  // namespace quarry::updater
