// The Windows command-line splitter on any UTF-16 text, and the quoting
// round trip for whatever arguments it produced.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "common/windows_command_line.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string line;
  for (std::size_t i = 0; i + 1 < size; i += 2) line.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  const auto arguments = quarry::windows_command_line_arguments(line);
  if (!arguments) return 0;
  const std::string rebuilt = quarry::build_windows_command_line("C:\\p.exe", *arguments);
  const auto again = quarry::windows_command_line_arguments(quarry::utf8_to_utf16(rebuilt));
  FUZZ_CHECK(again && *again == *arguments);
  return 0;
}
