// The update mode: wait for the client, stage the archive, install it,
// restart the client.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarry::updater {

// What a build trusts: the update signing keys built in (minisign's base64
// public keys; none: updates are not checked) and the earliest signing time
// an update may carry (the release's own).
struct UpdateTrust {
  std::span<const std::string_view> keys;
  std::uint64_t signed_not_before = 0;
};

// Runs the update with the arguments after --quarry-update. With keys, the
// archive must carry a signature by one of them. Success or one failure
// message; the entry turns it into the exit code and failure log.
Status run_update(const std::vector<std::string>& arguments, const UpdateTrust& trust = {});

}  // namespace quarry::updater
