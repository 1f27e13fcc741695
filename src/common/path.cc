/*
 * Takes paths apart and joins them purely as text, without asking the file system whether anything
 * exists. The general functions share one separator test, so a backslash divides a path on Windows
 * but is an ordinary character elsewhere. The extended-length conversion applies Windows rules on
 * every platform instead. Results are returned as new strings that do not refer to the argument.
 */
#include "common/path.h"

#include <random>
#include <vector>

namespace quarry {
#ifdef _WIN32
namespace {

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace
#endif

bool is_path_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

bool is_absolute_path(std::string_view path) {
  if (path.empty()) return false;
#ifdef _WIN32
  // A leading separator is enough, even without a drive; "C:name" is not absolute, as it depends
  // on the drive's current directory.
  if (is_path_separator(path[0])) return true;
  return path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_path_separator(path[2]);
#else
  return path[0] == '/';
#endif
}

// An absolute name replaces the base, and an empty name returns the base with no separator added.
std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty() || is_absolute_path(name)) return std::string(name);
  std::string out(base);
  if (name.empty()) return out;
  if (!is_path_separator(out.back())) out.push_back(kPathSeparator);
  out.append(name);
  return out;
}

// Runs one step past the end to emit the last part. Empty parts and "." are dropped but ".." is
// kept: "a//./b/../c" gives a, b, .., c.
std::vector<std::string> path_components(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i < relative.size() && !is_path_separator(relative[i])) continue;
    const std::string_view part = relative.substr(start, i - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = i + 1;
  }
  return out;
}

std::string temporary_file_name(std::string_view prefix) {
  // One generator per thread, so no lock is needed. The name is random but not checked against
  // existing files.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return std::string(prefix) + std::to_string(random()) + ".tmp";
}

std::string parent_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && is_path_separator(path[end - 1])) --end;  // "a/b/" names "a/b"
  while (end > 0 && !is_path_separator(path[end - 1])) --end;
  if (end == 0) return "";
  // Collapses a run of separators: for "/a//b" end is 4, keep falls to 3 and then 2, giving "/a".
  std::size_t keep = end;
  while (keep > 1 && is_path_separator(path[keep - 2])) --keep;
  --keep;                                                // drop the separator itself ...
  if (keep == 0) return std::string(path.substr(0, 1));  // ... but keep a root "/"
#ifdef _WIN32
  // "C:" alone would mean the drive's current directory, so the root keeps its separator.
  if (keep == 2 && is_drive_letter(path[0]) && path[1] == ':') {
    return std::string(path.substr(0, 3));  // "C:\"
  }
#endif
  return std::string(path.substr(0, keep));
}

std::string file_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && is_path_separator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !is_path_separator(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

namespace {

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// Windows does not normalise paths with this prefix, so slashes, "." and ".." are resolved here.
// Relative paths and those with a single leading separator come back unchanged.
std::string windows_extended_length_path(std::string_view path) {
  const auto starts = [&](std::string_view prefix) { return path.substr(0, prefix.size()) == prefix; };
  if (starts("\\\\?\\") || starts("\\\\.\\") || starts("//?/") || starts("//./")) return std::string(path);
  std::string root;
  std::string_view rest;
  const bool letter = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (letter && path[1] == ':' && is_windows_separator(path[2])) {
    root = "\\\\?\\" + std::string(path.substr(0, 2));
    rest = path.substr(3);
  } else if (path.size() > 2 && is_windows_separator(path[0]) && is_windows_separator(path[1]) &&
             !is_windows_separator(path[2])) {
    // \\server\share: both stay as they are, "." and ".." apply after them.
    std::size_t end = 2;
    // The first pass steps over the server, the second over the share.
    for (int part = 0; part < 2; ++part) {
      while (end < path.size() && is_windows_separator(path[end])) ++end;
      while (end < path.size() && !is_windows_separator(path[end])) ++end;
    }
    std::string server_share(path.substr(2, end - 2));
    for (char& c : server_share) {
      if (c == '/') c = '\\';
    }
    root = "\\\\?\\UNC\\" + server_share;
    rest = path.substr(end);
  } else {
    return std::string(path);
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !is_windows_separator(rest[end])) ++end;
    const std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      // At the root ".." is ignored: "C:\a\..\..\b" becomes "\\?\C:\b".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = root;
  for (const std::string_view part : parts) {
    out.push_back('\\');
    out.append(part);
  }
  if (parts.empty()) out.push_back('\\');  // the root itself: "\\\\?\\C:\\"
  return out;
}

}  // namespace quarry
