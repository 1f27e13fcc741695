// The body of the start command.
#pragma once

#include <optional>
#include <string>

namespace quarry::supervisor {

struct WindowsHelperStartRequest {
  std::string sing_box_path;
  std::string config_path;
  std::string working_directory;
  std::string log_path;
  std::string result_file_path;
  std::string api_address;
  std::optional<std::string> api_secret;
};

}  // namespace quarry::supervisor
