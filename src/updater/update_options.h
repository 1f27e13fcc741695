// The command line of the update mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarry::updater {

inline constexpr std::uint64_t DEFAULT_WAIT_SECONDS = 30;

// The usage line; a build with update signing keys names --signature too.
inline constexpr std::string_view USAGE_LINE =
    "quarry-helper --quarry-update --pid <pid> --archive <portable.zip|portable.tar.gz> "
    "--target <appDir> [--restart quarry] [--wait-seconds 30]";
inline constexpr std::string_view SIGNED_USAGE_LINE =
    "quarry-helper --quarry-update --pid <pid> --archive <portable.zip|portable.tar.gz> "
    "--target <appDir> [--restart quarry] [--wait-seconds 30] [--signature <archive>.minisig]";

struct UpdateOptions {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> archive;
  std::optional<std::string> target;
  std::optional<std::string> restart;
  std::optional<std::string> signature;  // default: "<archive>.minisig"
  std::uint64_t wait_seconds = DEFAULT_WAIT_SECONDS;
  bool show_help = false;
};

// Walks the arguments after the mode flag. Option names match exactly; a
// value is the next argument whatever it looks like; the last occurrence of
// an option wins; anything else is ignored. Stops at the first failure.
Result<UpdateOptions> parse_update_options(const std::vector<std::string>& arguments);

// Decimal digits with one optional leading '+', at most `max`. Failures are
// "cannot parse integer from empty string", "invalid digit found in string"
// and "number too large to fit in target type".
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace quarry::updater
