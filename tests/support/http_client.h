// A small HTTP client for the end-to-end tests of the control endpoint:
// one request per call (or raw bytes), everything within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarry::test {

struct HttpAnswer {
  int status = 0;  // 0: no answer (refused, closed, timed out)
  std::string content_type;
  std::string body;
};

HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "",
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Sends `bytes` as they are and returns everything received until the
// server closes the connection or `limit` passes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();

}  // namespace quarry::test
