// The Windows command-line rules, as pure functions so that they are tested
// on every platform: splitting the line the system hands us, and quoting the
// arguments of the programs we start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry {

// Splits a whole command line into its arguments, the program name first.
// The program name ends at the first space or tab outside quotes, and its
// quotes only toggle grouping. The other arguments follow the usual rules:
// space and tab separate them outside quotes; 2n backslashes before a quote
// give n and the quote groups, 2n+1 give n and a literal quote; backslashes
// elsewhere are literal; inside quotes two quotes give one literal quote.
std::vector<std::u16string> split_windows_command_line(std::u16string_view line);

// The arguments after the program name as UTF-8, or nothing when one of them
// is not valid UTF-16 (an unpaired surrogate).
std::optional<std::vector<std::string>> windows_command_line_arguments(std::u16string_view line);

// Quotes one argument so that the splitting rules above give it back
// unchanged.
std::string quote_windows_argument(std::string_view argument);

// The program followed by its quoted arguments, separated by spaces.
std::string build_windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace quarry
