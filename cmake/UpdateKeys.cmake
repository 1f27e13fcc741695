# quarry_update_keys_header(<directory> <keys> <not_before>): writes
# <directory>/update_keys.h, the update signing keys a program is built with
# and the earliest signing time it accepts (decimal seconds since 1970: the
# release's own time). Each key is the base64
# line of a minisign public key ("Ed", 8-byte key id, 32-byte Ed25519 key:
# 56 characters, starting "RW"); at most two, so that a build can trust the
# next key before updates are signed with it. Anything else stops the
# configure step.
function(quarry_update_keys_header directory keys not_before)
  set(entries "")
  set(count 0)
  foreach(key IN LISTS keys)
    string(STRIP "${key}" key)
    if(key STREQUAL "")
      continue()
    endif()
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 56 OR NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
      message(FATAL_ERROR "QUARRY_UPDATE_PUBLIC_KEYS: '${key}' is not a minisign public key. Give the "
                          "56-character base64 line that minisign -G writes below the comment line of the .pub file.")
    endif()
    string(APPEND entries "    \"${key}\",\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count GREATER 2)
    message(FATAL_ERROR "QUARRY_UPDATE_PUBLIC_KEYS: ${count} keys given; at most two (the current and the next).")
  endif()
  if(NOT not_before MATCHES "^[0-9]+$" OR not_before MATCHES "^0[0-9]")
    message(FATAL_ERROR "QUARRY_SIGNED_NOT_BEFORE: '${not_before}' is not a time in decimal seconds since 1970.")
  endif()
  file(CONFIGURE OUTPUT ${directory}/update_keys.h CONTENT [[
// The update signing keys this program is built with (generated from
// QUARRY_UPDATE_PUBLIC_KEYS; none: updates are not checked), and the
// earliest signing time an update may have (QUARRY_SIGNED_NOT_BEFORE: the
// release's SOURCE_DATE_EPOCH), so that nothing signed before this program
// was released installs.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quarry {

inline constexpr std::array<std::string_view, @count@> BUILT_IN_UPDATE_KEYS{
@entries@};

inline constexpr std::uint64_t UPDATE_SIGNED_NOT_BEFORE = @not_before@;

}  // namespace quarry
]] @ONLY)
endfunction()
