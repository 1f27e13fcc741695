// Text helpers shared by every module: UTF-8 checks, UTF-16 conversion,
// code page 437 and ASCII case rules. Pure functions, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry {

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Strict UTF-16 to UTF-8: an unpaired surrogate gives no result.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-8 to UTF-16; invalid input bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// Number of UTF-16 code units the valid UTF-8 text takes.
std::size_t utf16_length(std::string_view utf8);

// Decodes bytes as IBM code page 437 (0x00-0x7F as ASCII).
std::string cp437_to_utf8(std::string_view bytes);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim_unicode_whitespace(std::string_view utf8);

}  // namespace quarry
