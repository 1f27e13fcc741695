// Bytes in, answer out: a request parsed by Beast as the endpoint does,
// then handled by the control API. Without the token header nothing but 401
// may come back, and nothing may reach an operation.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>

#include "control/handle_request.h"
#include "fuzz_check.h"

namespace {

namespace http = boost::beast::http;

struct Outcome {
  bool body_read = false;
  int answers = 0;
  unsigned status = 0;
};

// Lives only inside handle_request; reports into an Outcome that outlives it.
class MemoryRequest : public quarry::control::ControlRequest {
 public:
  MemoryRequest(const http::request<http::string_body>& r, Outcome& outcome)
      : method_(r.method_string()), target_(r.target()), body_(r.body()), outcome_(outcome) {
    for (const auto& f : r) headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }
  quarry::control::BodyRead read_body() override {
    outcome_.body_read = true;
    return {quarry::control::BodyRead::Outcome::ok, body_, ""};
  }
  quarry::Status respond(unsigned s, const std::string&, const std::string&) override {
    ++outcome_.answers;
    outcome_.status = s;
    return {};
  }

 private:
  std::string method_, target_, body_;
  Outcome& outcome_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(16 * 1024);
  parser.body_limit(1024 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  const auto& request = parser.get();

  bool has_token_header = false;
  for (const auto& f : request) {
    if (boost::beast::iequals(f.name_string(), quarry::control::TOKEN_HEADER)) has_token_header = true;
  }
  std::atomic<bool> stop_requested{false};
  const quarry::control::ControlContext context{"fuzz-token", std::make_shared<quarry::supervisor::SupervisorState>(),
                                                stop_requested};
  Outcome seen;
  // Only routes that touch no process: an authorised start, stop or
  // shutdown would act for real, so those are checked without the token.
  if (has_token_header) {
    const std::string_view target = request.target();
    const std::string route = quarry::control::normalize_route(target.substr(0, target.find('?')));
    if (route == "start" || route == "stop" || route == "shutdown") return 0;
  }
  (void)quarry::control::handle_request(context, std::make_unique<MemoryRequest>(request, seen));
  FUZZ_CHECK(seen.answers == 1);
  if (!has_token_header) {
    FUZZ_CHECK(seen.status == 401 && !seen.body_read && !stop_requested);
  }
  return 0;
}
