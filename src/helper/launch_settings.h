// The helper's launch settings, from the command line or from a launch
// request file that expires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/record_reader.h"

namespace quarry::helper {

struct LaunchSettings {
  std::string token;  // untrimmed
  std::uint32_t parent_pid = 0;
  std::uint16_t port = 0;
  bool operator==(const LaunchSettings&) const = default;
};

struct WindowsHelperLaunchRequest {
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t parent_pid = 0;
  std::optional<std::string> expires_at_utc;
};

const records::RecordFormat& launch_request_format();

// Reads the text of a launch request file.
Result<WindowsHelperLaunchRequest> read_launch_request(std::string_view text);

// Seconds since 1970-01-01T00:00:00Z of an expiry time in the RFC 3339 form
// the client writes ("2030-01-01T00:30:00+01:00", fraction optional), or
// nothing when the text does not have that form or a value is out of range.
std::optional<std::int64_t> parse_expiry_instant(std::string_view text);

// The outcome of the helper options: settings, none (exit 0, nothing
// written), or a failure (a request file that is not a valid record).
// `now_utc_seconds` is the system's UTC clock, nothing when it reads before
// 1970.
Result<std::optional<LaunchSettings>> read_launch_settings(const std::vector<std::string>& arguments,
                                                           std::optional<std::int64_t> now_utc_seconds);

// The UTC clock in whole seconds, nothing before 1970.
std::optional<std::int64_t> utc_now_seconds();

}  // namespace quarry::helper
