/*
 * Turns the words of the update command line into an UpdateOptions in one forward pass. Numeric
 * values go through parse_unsigned, bounded by the width of the field they fill, and its error is
 * returned unchanged. An absent option is no failure here: its field keeps its default, so a
 * caller must check for those it needs.
 */
#include "updater/update_options.h"

#include <limits>

namespace quarry::updater {

Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return make_error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return make_error("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return make_error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > max without computing it, as that could wrap. With max 4294967295
    // and value 429496729, digit 5 passes, while digit 6 lowers the bound to 429496728 and is
    // refused.
    if (too_large || value > (max - digit) / 10) {
      too_large = true;  // keep looking: a later non-digit is the failure to report
      continue;
    }
    value = value * 10 + digit;
  }
  if (too_large) return make_error("number too large to fit in target type");
  return value;
}

Result<UpdateOptions> parse_update_options(const std::vector<std::string>& arguments) {
  UpdateOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "-h" || name == "--help") {
      options.show_help = true;
      continue;
    }
    // A name added here needs its own branch below, or its value lands in restart.
    if (name != "--pid" && name != "--archive" && name != "--target" && name != "--restart" &&
        name != "--wait-seconds" && name != "--signature") {
      continue;
    }
    // Checked before ++i, which would otherwise step past the end.
    if (i + 1 >= arguments.size()) return make_error("Missing value for " + name + ".");
    const std::string& value = arguments[++i];
    if (name == "--pid") {
      Result<std::uint64_t> pid = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
      if (!pid) return pid.error();
      options.pid = static_cast<std::uint32_t>(*pid);
    } else if (name == "--wait-seconds") {
      Result<std::uint64_t> seconds = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
      if (!seconds) return seconds.error();
      options.wait_seconds = *seconds;
    } else if (name == "--archive") {
      options.archive = value;
    } else if (name == "--target") {
      options.target = value;
    } else if (name == "--signature") {
      options.signature = value;
    } else {
      options.restart = value;
    }
  }
  return options;
}

}  // namespace quarry::updater
