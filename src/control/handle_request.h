// The control API: token check, routing and answers. Runs on the service
// loop's thread, one request at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "control/control_request.h"
#include "records/helper_records.h"
#include "supervisor/supervisor_state.h"

namespace quarry::control {

inline constexpr std::string_view TOKEN_HEADER = "X-Quarry-Helper-Token";
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";
inline constexpr std::string_view INVALID_PAYLOAD = R"({"success":false,"error":"invalid payload"})";

// What the handler works on; the helper service owns all of it. The token
// never changes, the supervisor has its own lock, the flag is atomic.
struct ControlContext {
  std::string_view token;
  std::shared_ptr<supervisor::SupervisorState> supervisor;
  std::atomic<bool>& stop_requested;  // set by shutdown
};

// Answers one request: 401 without the right token, then ping, status,
// start (POST only), stop, shutdown; 404 for anything else. Returns an error
// only when the start body cannot be read or the answer cannot be handed over.
Status handle_request(const ControlContext& context, std::unique_ptr<ControlRequest> request);

// The start body, as a WindowsHelperStartRequest.
Result<records::WindowsHelperStartRequest> read_start_request(std::string_view body);

// Lower-cased route without leading and trailing '/'.
std::string normalize_route(std::string_view raw_route);

// Byte-for-byte equality in a time that does not depend on where the first
// difference is.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace quarry::control
