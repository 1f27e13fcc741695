#include "common/path.h"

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
  if (is_path_separator(path[0])) return true;
  return path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' &&
         is_path_separator(path[2]);
#else
  return path[0] == '/';
#endif
}

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty() || is_absolute_path(name)) return std::string(name);
  std::string out(base);
  if (name.empty()) return out;
  if (!is_path_separator(out.back())) out.push_back(kPathSeparator);
  out.append(name);
  return out;
}

std::string parent_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && is_path_separator(path[end - 1])) --end;  // "a/b/" names "a/b"
  while (end > 0 && !is_path_separator(path[end - 1])) --end;
  if (end == 0) return "";
  std::size_t keep = end;
  while (keep > 1 && is_path_separator(path[keep - 2])) --keep;
  --keep;  // drop the separator itself ...
  if (keep == 0) return std::string(path.substr(0, 1));  // ... but keep a root "/"
#ifdef _WIN32
  if (keep == 2 && is_drive_letter(path[0]) && path[1] == ':') {
    return std::string(path.substr(0, 3));  // "C:\"
  }
#endif
  return std::string(path.substr(0, keep));
}

}  // namespace quarry
