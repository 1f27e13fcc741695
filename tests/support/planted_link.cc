#include "support/planted_link.h"

#include "common/path.h"
#include "common/text.h"
#include "platform/platform.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quarry::test {

#ifdef _WIN32
namespace {

// The Linux path Wine maps a Windows path to; nothing outside Wine.
std::optional<std::string> unix_path(const std::string& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return std::nullopt;
  const std::u16string wide = utf8_to_utf16(path);
  char* mapped = to_unix(reinterpret_cast<LPCWSTR>(wide.c_str()));
  if (mapped == nullptr) return std::nullopt;
  std::string out(mapped);
  HeapFree(GetProcessHeap(), 0, mapped);
  return out;
}

// Whether the parent's listing names `path` (a link is not followed).
bool listed(const std::string& path) {
  Result<std::vector<platform::DirectoryEntry>> children = platform::list_directory(parent_path(path));
  if (!children) return false;
  for (const platform::DirectoryEntry& child : *children) {
    if (child.name == file_name(path)) return true;
  }
  return false;
}

// Runs a Linux tool (Wine starts Linux programs too, but gives no handle
// to wait on) and waits until `path` is listed or not, as `present` says.
bool run_linux_tool(const std::string& tool, const std::vector<std::string>& arguments, const std::string& path,
                    bool present) {
  Result<platform::ChildProcess> child = platform::spawn_with_pipes(tool, arguments, "");
  if (!child) return false;
  for (int i = 0; i < 1000; ++i) {
    if (listed(path) == present) return true;
    sleep_ms(10);
  }
  return false;
}

// The Linux path of `path` whose last component need not exist (Wine maps
// existing paths only).
std::optional<std::string> unix_path_of_name(const std::string& path) {
  const std::optional<std::string> parent = unix_path(parent_path(path));
  if (!parent) return std::nullopt;
  return *parent + "/" + file_name(path);
}

}  // namespace

bool plant_link(const std::string& target, const std::string& link) {
  const std::optional<std::string> from = unix_path(target), at = unix_path_of_name(link);
  return from && at && run_linux_tool("Z:\\bin\\ln", {"-sn", *from, *at}, link, true);
}

void remove_planted_link(const std::string& link) {
  if (const std::optional<std::string> at = unix_path_of_name(link)) {
    (void)run_linux_tool("Z:\\bin\\rm", {"-f", *at}, link, false);
  }
}
#else
bool plant_link(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

void remove_planted_link(const std::string& link) { ::unlink(link.c_str()); }
#endif

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const std::string& name : list_tree(root)) {
    out[name] = name.back() == '/' ? "" : read_test_file(join_path(root, name));
  }
  return out;
}

}  // namespace quarry::test
