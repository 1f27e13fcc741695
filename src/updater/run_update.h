// The update mode: wait for the client, stage the archive, install it,
// restart the client.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace quarry::updater {

// Runs the update with the arguments after --quarry-update. Success or one
// failure message; the entry turns it into the exit code and failure log.
Status run_update(const std::vector<std::string>& arguments);

}  // namespace quarry::updater
