// One request of the control API as the request handler sees it. The HTTP
// endpoint implements it; tests use a fake. Used by one thread at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quarry::control {

struct BodyRead {
  enum class Outcome { ok, too_large, failed } outcome = Outcome::failed;
  std::string body;
  std::string error;  // for `failed`
};

class ControlRequest {
 public:
  virtual ~ControlRequest() = default;  // dropped unanswered: an empty 500 goes out

  virtual const std::string& method() const = 0;
  virtual const std::string& target() const = 0;
  // In the order received.
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  // Reads the whole body (sending "100 Continue" first when the client asked
  // for it). Bodies beyond the endpoint's cap are `too_large`.
  virtual BodyRead read_body() = 0;
  // Hands the answer over for sending; at most once. Fails when it cannot be
  // handed over (answered already, or the endpoint is closed).
  virtual Status respond(unsigned status, const std::string& content_type, const std::string& body) = 0;
};

}  // namespace quarry::control
