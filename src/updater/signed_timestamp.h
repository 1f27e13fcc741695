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

// How far past the system clock a signing time may lie (clocks differ).
inline constexpr std::uint64_t SIGNING_CLOCK_TOLERANCE = 24 * 3600;

// Refuses a signing time before `not_before` (the release's own signing
// time, built in): "The update was signed before this program was
// released: signed at <signed_at>, released at <not_before>."; and one more
// than SIGNING_CLOCK_TOLERANCE past `now` (the system clock), which, once
// recorded, would block every later update: "The update is signed in the
// future: signed at <signed_at>, more than a day past the system clock
// (<now>)."
Status check_signing_time(std::uint64_t signed_at, std::uint64_t not_before, std::uint64_t now);

// Records `timestamp` in the installation as one more file of the
// transaction: undone with the rest.
Status record_signed_timestamp(InstallTransaction& transaction, std::uint64_t timestamp,
                               const CopyPolicy& policy = default_copy_policy());

}  // namespace quarry::updater
