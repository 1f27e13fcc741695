// A stand-in for tasklist.exe in the Wine test prefix, whose own tasklist
// prints nothing. Understands /FI "PID eq <n>" /NH: prints one line with the
// image name and the process id when that process runs, else the INFO line.
// A test tool; never shipped.
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  DWORD pid = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (_wcsicmp(argv[i], L"/FI") == 0) {
      const wchar_t* filter = argv[i + 1];
      if (_wcsnicmp(filter, L"PID eq ", 7) == 0) pid = wcstoul(filter + 7, nullptr, 10);
    }
  }
  std::wstring image;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == pid) image = entry.szExeFile;
    }
    CloseHandle(snapshot);
  }
  bool running = false;
  if (!image.empty()) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    DWORD code = 0;
    running = process != nullptr && GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    if (process != nullptr) CloseHandle(process);
  }
  if (running) {
    wprintf(L"%-25ls %8lu Console                    1      4,096 K\n", image.c_str(), static_cast<unsigned long>(pid));
  } else {
    wprintf(L"INFO: No tasks are running which match the specified criteria.\n");
  }
  return 0;
}
