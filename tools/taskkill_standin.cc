// A stand-in for taskkill.exe in the Wine test prefix, whose own taskkill
// lacks /T. Understands "/PID <n> [/T] [/F]": ends the process and, with /T,
// every process it started (found through the parent links of a process
// snapshot). With QUARRY_TASKKILL_HANGS set in its environment it hangs
// instead (for a minute), as a real taskkill stuck on a process can. A test
// tool; never shipped.
//
// Parent links outlive their parents: Wine hands a freed process id out again
// at once, and the prefix's own services still name the long-gone wineboot as
// their parent. A link counts only when the child was created after the
// parent, or a sing-box that inherits that id would take the prefix's
// services down with it.
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <map>
#include <set>
#include <string>

namespace {

// The creation time of a running process; 0 when it cannot be read.
ULONGLONG creation_time(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  ULONGLONG time = 0;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    time = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  }
  CloseHandle(process);
  return time;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (GetEnvironmentVariableW(L"QUARRY_TASKKILL_HANGS", nullptr, 0) != 0) {
    Sleep(60000);
    return 1;
  }
  DWORD pid = 0;
  bool tree = false;
  for (int i = 1; i < argc; ++i) {
    if (_wcsicmp(argv[i], L"/PID") == 0 && i + 1 < argc)
      pid = wcstoul(argv[++i], nullptr, 10);
    else if (_wcsicmp(argv[i], L"/T") == 0)
      tree = true;
  }
  if (pid == 0) return 1;

  std::set<DWORD> victims{pid};
  if (tree) {
    std::multimap<DWORD, DWORD> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
      PROCESSENTRY32W entry{};
      entry.dwSize = sizeof entry;
      for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID != entry.th32ParentProcessID) {
          children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
        }
      }
      CloseHandle(snapshot);
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [parent, child] : children) {
        if (victims.count(parent) == 0 || victims.count(child) != 0) continue;
        const ULONGLONG parent_time = creation_time(parent);
        const ULONGLONG child_time = creation_time(child);
        if (parent_time == 0 || child_time == 0 || child_time < parent_time) continue;
        victims.insert(child);
        grew = true;
      }
    }
  }
  bool found = false;
  for (DWORD victim : victims) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, victim);
    if (process == nullptr) continue;
    if (TerminateProcess(process, 1)) {
      found = true;
      WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
  }
  if (!found) {
    wprintf(L"ERROR: The process \"%lu\" not found.\n", static_cast<unsigned long>(pid));
    return 128;
  }
  wprintf(L"SUCCESS: The process with PID %lu has been terminated.\n", static_cast<unsigned long>(pid));
  return 0;
}
