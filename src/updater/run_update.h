// The update mode: wait for the client, stage the archive, install it,
// restart the client.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarry::updater {

// Runs the update with the arguments after --quarry-update. `keys`: the
// update signing keys built in (minisign's base64 public keys); with any,
// the archive must carry a signature by one of them. Success or one failure
// message; the entry turns it into the exit code and failure log.
Status run_update(const std::vector<std::string>& arguments, std::span<const std::string_view> keys = {});

}  // namespace quarry::updater
