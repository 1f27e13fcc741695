// The strict record readers never accept what the JSON standard refuses.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/handle_request.h"
#include "fuzz_check.h"
#include "helper/launch_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool launch = quarry::helper::read_launch_request(text).ok();
  const bool start = quarry::control::read_start_request(text).ok();
  if (launch || start) {
    boost::json::parse_options options;
    // Boost.JSON stops at a depth of 32 by default. With that limit, valid but deeper input that a
    // reader accepts would fail the check for its nesting and not for its syntax.
    options.max_depth = 128;
    boost::json::error_code ec;
    (void)boost::json::parse(text, ec, {}, options);
    FUZZ_CHECK(!ec);
  }
  return 0;
}
