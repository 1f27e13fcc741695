// The readiness probe: one GET of "<apiAddress>/version" within one second.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quarry::supervisor {

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{1000};

// True when the API answers 200-299, 401, 403, 404 or 405. Trailing slashes
// of `address` are removed before "/version" is appended; only http:// is
// spoken. A non-blank secret is sent as "Authorization: Bearer <secret>".
// Name resolution, connecting, sending and receiving share the one limit.
bool probe_api_ready(const std::string& address, const std::optional<std::string>& secret);

// The parts of an http:// URL, or nothing when it is not one we can use.
struct HttpTarget {
  std::string host;
  std::string port;
  std::string path;
};
std::optional<HttpTarget> parse_http_url(const std::string& url);

}  // namespace quarry::supervisor
