// The query part of a control request target.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::control {

// '+' becomes a space first, then %XX (two hex digits) becomes that byte;
// any other '%' stays. Invalid UTF-8 becomes U+FFFD.
std::string decode_query_component(std::string_view raw);

// Pieces split at '&' (empty ones skipped), each at its first '='; both
// sides decoded; the last occurrence of a key wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// "afterStartupLogSequence" and "pid": digits with an optional '+', in
// range; anything else counts as absent.
std::optional<std::uint64_t> query_number(const std::map<std::string, std::string>& query, const std::string& key,
                                          std::uint64_t max);

}  // namespace quarry::control
