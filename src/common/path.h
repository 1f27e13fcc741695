// Paths above the platform layer are UTF-8 strings in the native form of the
// family we build for; these helpers join and split them without touching
// the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarry {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

bool is_path_separator(char c);

// True for "/x" on POSIX; for "\x", "/x", "C:\x", "C:/x" and "\\server" on
// Windows.
bool is_absolute_path(std::string_view path);

// `base` joined with `name`; an absolute `name` stands for itself, and no
// separator is doubled when `base` already ends with one.
std::string join_path(std::string_view base, std::string_view name);

// The file name of a program called `base`: "<base>.exe" on Windows.
inline std::string executable_file_name(std::string_view base) {
#ifdef _WIN32
  return std::string(base) + ".exe";
#else
  return std::string(base);
#endif
}

// Everything before the last separator ("" when there is none; the root
// itself for a path directly below a root).
std::string parent_path(std::string_view path);

// The last component, after any trailing separators ("" for a root).
std::string file_name(std::string_view path);

// The components of a relative path, split at this family's separators
// ('/' on POSIX; '\\' and '/' on Windows), without empty and "." ones.
std::vector<std::string> path_components(std::string_view relative);

// A fresh name for a file of ours made beside its final name:
// "<prefix><random number>.tmp" (a 64-bit number from a generator of each
// thread's own, seeded by the system).
std::string temporary_file_name(std::string_view prefix);

// The extended-length form (\\?\C:\..., \\?\UNC\server\share\...) of an
// absolute Windows path, so that file calls work past MAX_PATH without the
// system's long-path policy. Windows takes that form literally, so the path
// is normalised here as Windows would: '/' becomes '\', doubled separators
// and "." go, ".." takes the component before it (never the root). A path
// already in a \\?\ or \\.\ form, and every relative one (a\b, \a, C:a),
// comes back unchanged. Pure text, so testable everywhere.
std::string windows_extended_length_path(std::string_view path);

}  // namespace quarry
