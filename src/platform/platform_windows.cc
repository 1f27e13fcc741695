// Windows implementation of platform.h: wide (W) calls only, UTF-8 at the
// interface.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <algorithm>
#include <thread>

#include "common/path.h"
#include "common/text.h"
#include "common/windows_command_line.h"
#include "platform/platform.h"
#include "platform/windows_io.h"
#include "platform/windows_rules.h"

namespace quarry::platform {

struct NativeFile {
  static File adopt(HANDLE h) {
    File f;
    f.handle_ = reinterpret_cast<std::intptr_t>(h);
    return f;
  }
  static HANDLE handle(const File& f) { return reinterpret_cast<HANDLE>(f.handle_); }
};

namespace windows {

File adopt_file(HANDLE h) { return NativeFile::adopt(h); }
HANDLE file_handle(const File& file) { return NativeFile::handle(file); }

std::wstring wide(std::string_view utf8) {
  const std::u16string u = utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::wstring file_path(std::string_view utf8) { return wide(windows_extended_length_path(utf8)); }

std::string narrow(std::wstring_view text) {
  const std::u16string u(text.begin(), text.end());
  std::optional<std::string> s = utf16_to_utf8(u);
  return s ? *s : utf8_lossy(std::string(u.begin(), u.end()));
}

Error last_error() { return system_error(static_cast<int>(GetLastError())); }

}  // namespace windows

namespace {

using windows::last_error;
using windows::narrow;
using windows::UniqueHandle;
using windows::wide;

// Past the stop's own wait (1.5 s, or 3 s for a forced stop).
constexpr DWORD TASKKILL_WAIT_LIMIT_MS = 5000;

std::wstring system_directory() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buffer, n);
}

std::string system_tool(const wchar_t* name) {
  // Always the system directory: an elevated helper must never run a
  // program of the same name planted beside it or in the current directory.
  return narrow(system_directory()) + "\\" + narrow(name);
}

// An attribute list that lets the child inherit exactly `handles`.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!handles_.empty() && !UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
  UniqueHandle process;
  UniqueHandle thread;
};

Result<Started> create_process(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_directory, HANDLE in, HANDLE out, HANDLE err,
                               DWORD extra_flags = 0) {
  std::wstring application = wide(program);
  std::wstring command_line = wide(build_windows_command_line(program, args));
  std::wstring directory = wide(working_directory);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }
  if (!inherit.empty()) {
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in;
    info.StartupInfo.hStdOutput = out;
    info.StartupInfo.hStdError = err;
  }
  InheritList list(inherit);
  info.lpAttributeList = list.get();
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | extra_flags;
  if (list.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;

  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(application.c_str(), command_line.data(),
                                 /*lpProcessAttributes=*/nullptr, /*lpThreadAttributes=*/nullptr,
                                 /*bInheritHandles=*/inherit.empty() ? FALSE : TRUE, flags,
                                 /*lpEnvironment=*/nullptr, directory.empty() ? nullptr : directory.c_str(),
                                 &info.StartupInfo, &pi);
  if (!ok) return last_error();
  return Started{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread)};
}

// The job of the children that end with this process. Its one handle is
// this process's and is not inheritable; when the process ends, however it
// ends, the system closes the handle and the job kills every process in it,
// children of children included. Null when the system refused to make it.
HANDLE kill_on_close_job() {
  static const HANDLE job = [] {
    HANDLE j = CreateJobObjectW(/*lpJobAttributes=*/nullptr, /*lpName=*/nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE(nullptr);
    }
    return j;
  }();
  return job;
}

// A duplicate of a standard handle that the child may inherit, or none.
UniqueHandle inheritable_standard_handle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0,
                       /*bInheritHandle=*/TRUE, DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle();
  }
  return UniqueHandle(copy);
}

// Starts a program that shares this process's standard handles.
Result<Started> create_process_with_own_standard_handles(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& working_directory) {
  UniqueHandle in = inheritable_standard_handle(STD_INPUT_HANDLE);
  UniqueHandle out = inheritable_standard_handle(STD_OUTPUT_HANDLE);
  UniqueHandle err = inheritable_standard_handle(STD_ERROR_HANDLE);
  return create_process(program, args, working_directory, in.get(), out.get(), err.get());
}

}  // namespace

// ---- errors and the process itself ----------------------------------------

// Runs before any other code of the process, static constructors included
// (priority 101 comes first): from here on every LoadLibrary, ours or a
// library's, searches System32 only, never the exe's folder or the current
// directory. The load-config's DependentLoadFlags do the same for the DLLs
// the loader maps before this runs.
__attribute__((constructor(101))) static void restrict_library_search() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// An elevated process refuses every junction or mount point that a
// non-administrator made, anywhere on a path it opens (Windows 11 22H2 and
// later). Older systems and Wine refuse the policy; nothing else changes.
__attribute__((constructor(102))) static void enforce_redirection_trust() {
  if (!process_is_elevated()) return;
  using SetPolicy = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
  const auto set_policy = reinterpret_cast<SetPolicy>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessMitigationPolicy")));
  if (set_policy == nullptr) return;
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
  policy.EnforceRedirectionTrust = 1;
  set_policy(ProcessRedirectionTrustPolicy, &policy, sizeof policy);
}

Error system_error(int code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n != 0 && text != nullptr) {
    std::wstring w(text, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) {
      w.pop_back();
    }
    message = narrow(w);
  } else {
    message = "Unknown error";
  }
  if (text != nullptr) LocalFree(text);
  return Error{message + " (os error " + std::to_string(code) + ")", code};
}

std::optional<std::vector<std::string>> program_arguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  const std::wstring_view view(line == nullptr ? L"" : line);
  return windows_command_line_arguments(std::u16string(view.begin(), view.end()));
}

void conceal_option_values(int, char**, const char*) {}

std::optional<std::string> temp_directory() {
  using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto get_temp_path2 = reinterpret_cast<GetTempPath2Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 2, buffer) : GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::nullopt;
  return narrow(std::wstring_view(buffer, n));
}

std::string executable_directory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return ".";
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const std::string dir = parent_path(narrow(buffer));
  return dir.empty() ? "." : dir;
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

void write_standard_output(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

void set_environment_variable(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

// ---- files ------------------------------------------------------------------

File::~File() { close(); }
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
bool File::is_open() const { return handle_ != -1 && handle_ != 0; }
void File::close() {
  if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(NativeFile::handle(*this), buffer, want, &n, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return system_error(static_cast<int>(code));
  }
  return static_cast<std::size_t>(n);
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(NativeFile::handle(*this), buffer, want, &n, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return system_error(static_cast<int>(code));
  }
  return static_cast<std::size_t>(n);
}

Status File::write_all(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(NativeFile::handle(*this), data.data(), want, &written, nullptr)) {
      return last_error();
    }
    data.remove_prefix(written);
  }
  return {};
}

bool File::try_lock() {
  // An exclusive lock "denies all other processes both read and write
  // access to the specified region", and outlives a killed process for a
  // while: on one byte far past any end a file of ours reaches, it stands
  // in nobody's way of reading the file. Locking past the end is allowed.
  OVERLAPPED beyond{};
  beyond.OffsetHigh = 0x40000000;  // 2^62
  return LockFileEx(NativeFile::handle(*this), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beyond) !=
         0;
}

Status File::flush() {
  // flush_rules::windows_call(file_data or record).
  if (!FlushFileBuffers(NativeFile::handle(*this))) return last_error();
  return {};
}

Result<File::Identity> File::identity() {
  const HANDLE h = NativeFile::handle(*this);
  Identity identity;
  // Pipes, consoles and other devices are no files of ours.
  if (GetFileType(h) != FILE_TYPE_DISK) return identity;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return last_error();
  identity.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory : FileKind::regular;
  identity.links = info.nNumberOfLinks;
  return identity;
}

Result<std::uint64_t> File::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(NativeFile::handle(*this), &size)) return last_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

FileKind file_kind(const std::string& path) {
  const std::wstring w = windows::file_path(path);
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Follow the link: ask the file it leads to.
    UniqueHandle h(CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !GetFileInformationByHandle(h.get(), &info)) return FileKind::missing;
    attributes = info.dwFileAttributes;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::other;
  return FileKind::regular;
}

Result<std::vector<DirectoryEntry>> list_directory(const std::string& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(windows::file_path(join_path(path, "*")).c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return last_error();
  std::vector<DirectoryEntry> out;
  for (;;) {
    const std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") {
      FileKind kind = FileKind::regular;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        kind = FileKind::link;
      else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        kind = FileKind::directory;
      out.push_back({narrow(name), kind});
    }
    if (!FindNextFileW(find, &data)) {
      const DWORD code = GetLastError();
      FindClose(find);
      if (code != ERROR_NO_MORE_FILES) return system_error(static_cast<int>(code));
      return out;
    }
  }
}

std::string path_identity(const std::string& path) {
  std::wstring name = wide(path);
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }
  if (!name.empty()) {
    std::wstring upper(name.size(), L'\0');
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                                upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (n == static_cast<int>(name.size())) name = std::move(upper);
  }
  return std::string(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(wchar_t));  // a key, not a text
}

Status create_directory(const std::string& path) {
  if (CreateDirectoryW(windows::file_path(path).c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && is_directory(path)) return {};
  return system_error(static_cast<int>(code));
}

Status remove_file(const std::string& path) {
  if (!DeleteFileW(windows::file_path(path).c_str())) return last_error();
  return {};
}

Result<File> open_for_reading(const std::string& path) {
  HANDLE h = CreateFileW(windows::file_path(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return NativeFile::adopt(h);
}

Result<File> open_regular_for_reading(const std::string& path, bool hold) {
  static_assert(FILE_SHARE_READ == windows_rules::kShareRead && FILE_SHARE_WRITE == windows_rules::kShareWrite &&
                FILE_SHARE_DELETE == windows_rules::kShareDelete);
  const DWORD sharing = hold ? windows_rules::kHeldFileSharing : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueHandle h(CreateFileW(windows::file_path(path).c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return last_error();
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return make_error(std::string(NOT_A_REGULAR_FILE));
  return NativeFile::adopt(h.release());
}

namespace {

// The string form of this process's user SID.
Result<std::string> process_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return last_error();
  const UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return last_error();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return last_error();
  std::string sid = windows::narrow(text);
  LocalFree(text);
  return sid;
}

}  // namespace

// No memory file without a name here: a private file marked temporary
// (kept in the cache while memory allows) serves.
Result<File> create_memory_file() { return system_error(ERROR_NOT_SUPPORTED); }
Status seal_memory_file(File&) { return system_error(ERROR_NOT_SUPPORTED); }

Result<File> create_private_file(const std::string& directory) {
  Result<std::string> user = process_user_sid();
  if (!user) return user.error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          windows::wide(windows_rules::private_file_access(*user)).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return last_error();
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // Made and opened in one call, sharing nothing: no other open of it ever
  // succeeds, and it is deleted with this handle.
  HANDLE h = CreateFileW(windows::file_path(join_path(directory, temporary_file_name(".quarry-private-"))).c_str(),
                         GENERIC_READ | GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  const DWORD code = GetLastError();
  LocalFree(descriptor);
  if (h == INVALID_HANDLE_VALUE) return system_error(static_cast<int>(code));
  return NativeFile::adopt(h);
}

Result<File> create_file(const std::string& path, std::uint32_t) {
  HANDLE h = CreateFileW(windows::file_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return NativeFile::adopt(h);
}

Result<File> open_for_appending(const std::string& path) {
  // The link itself is opened, not what it points to, and then refused: an
  // elevated helper must not append to a file somebody pointed its log at.
  const std::wstring native = windows::file_path(path);
  constexpr DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueHandle h(CreateFileW(native.c_str(), access, share, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return last_error();
  if (windows::redirects_name(h.get())) return system_error(windows::kErrorStoppedOnSymlink);
  // Any other reparse point (a log in a folder a cloud drive syncs) is
  // opened again the ordinary way, so that its filter serves it, and must
  // still be the same file.
  BY_HANDLE_FILE_INFORMATION first{};
  if (GetFileInformationByHandle(h.get(), &first) && (first.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    UniqueHandle again(
        CreateFileW(native.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!again) return last_error();
    BY_HANDLE_FILE_INFORMATION second{};
    if (!GetFileInformationByHandle(again.get(), &second) ||
        second.dwVolumeSerialNumber != first.dwVolumeSerialNumber || second.nFileIndexHigh != first.nFileIndexHigh ||
        second.nFileIndexLow != first.nFileIndexLow) {
      return system_error(windows::kErrorStoppedOnSymlink);
    }
    h = std::move(again);
  }
  return NativeFile::adopt(h.release());
}

bool is_link_refused_error(const Error& error) { return error.os_code == windows::kErrorStoppedOnSymlink; }
bool is_missing_error(const Error& error) {
  return error.os_code == ERROR_FILE_NOT_FOUND || error.os_code == ERROR_PATH_NOT_FOUND;
}
bool is_not_empty_error(const Error& error) { return error.os_code == ERROR_DIR_NOT_EMPTY; }
bool is_cross_device_error(const Error& error) { return error.os_code == ERROR_NOT_SAME_DEVICE; }

bool is_out_of_space_error(const Error& error) {
  return error.os_code == ERROR_HANDLE_DISK_FULL || error.os_code == ERROR_DISK_FULL ||
         error.os_code == 1295;  // ERROR_DISK_QUOTA_EXCEEDED
}

std::uint64_t physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

std::uint64_t descriptor_limit() { return 65536; }

bool process_is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

bool is_refused_for_now_error(const Error& error) {
  return error.os_code == ERROR_ACCESS_DENIED || error.os_code == ERROR_SHARING_VIOLATION ||
         error.os_code == ERROR_LOCK_VIOLATION || error.os_code == ERROR_USER_MAPPED_FILE;
}

// ---- processes ----------------------------------------------------------------

struct NativeProcess {
  static ChildProcess make(Started started, File in, File out, File err) {
    ChildProcess child;
    child.pid_ = GetProcessId(started.process.get());
    child.process_handle_ = reinterpret_cast<std::intptr_t>(started.process.release());
    child.thread_handle_ = reinterpret_cast<std::intptr_t>(started.thread.release());
    child.stdin_ = std::move(in);
    child.stdout_ = std::move(out);
    child.stderr_ = std::move(err);
    return child;
  }
  static HANDLE process(const ChildProcess& c) { return reinterpret_cast<HANDLE>(c.process_handle_); }
};

ChildProcess::~ChildProcess() { reset(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      process_handle_(std::exchange(other.process_handle_, -1)),
      thread_handle_(std::exchange(other.thread_handle_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, 0);
    process_handle_ = std::exchange(other.process_handle_, -1);
    thread_handle_ = std::exchange(other.thread_handle_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

void ChildProcess::reset() {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (process_handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(process_handle_));
  if (thread_handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(thread_handle_));
  process_handle_ = thread_handle_ = -1;
  pid_ = 0;
  exit_code_.reset();
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  // Signalled first, then the code: 259 (STILL_ACTIVE) is also a legal exit
  // code, and a code read before the end would be stale.
  const DWORD waited = WaitForSingleObject(NativeProcess::process(*this), 0);
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(NativeProcess::process(*this), &code)) return last_error();
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (WaitForSingleObject(NativeProcess::process(*this), INFINITE) == WAIT_FAILED) {
    return last_error();
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(NativeProcess::process(*this), &code)) return last_error();
  exit_code_ = static_cast<int>(code);
  return *exit_code_;
}

Result<ChildProcess> spawn_with_pipes(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& working_directory, ChildLifetime lifetime) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ends[3][2] = {};
  int made = 0;
  for (; made < 3; ++made) {
    if (!CreatePipe(&ends[made][0], &ends[made][1], &inheritable, 0)) break;
  }
  if (made < 3) {
    const Error e = last_error();
    for (int i = 0; i < made; ++i) {
      CloseHandle(ends[i][0]);
      CloseHandle(ends[i][1]);
    }
    return e;
  }
  // Our ends must not be inherited; the child's ends are in the inherit list.
  UniqueHandle child_in(ends[0][0]), child_out(ends[1][1]), child_err(ends[2][1]);
  File parent_in = NativeFile::adopt(ends[0][1]);
  File parent_out = NativeFile::adopt(ends[1][0]);
  File parent_err = NativeFile::adopt(ends[2][0]);
  for (HANDLE h : {ends[0][1], ends[1][0], ends[2][0]}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  const bool bound = lifetime == ChildLifetime::ends_with_this_process;
  Result<Started> started = create_process(program, arguments, working_directory, child_in.get(), child_out.get(),
                                           child_err.get(), bound ? CREATE_SUSPENDED : 0);
  if (!started) return started.error();
  if (bound) {
    // Into the job before its first instruction, so that nothing it starts
    // escapes. Should the system refuse (a job of ours that it will not
    // nest), the child still runs: the watchdog and the tree kill remain.
    if (HANDLE job = kill_on_close_job()) AssignProcessToJobObject(job, started->process.get());
    ResumeThread(started->thread.get());
  }
  return NativeProcess::make(std::move(*started), std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& working_directory) {
  Result<Started> started = create_process_with_own_standard_handles(program, arguments, working_directory);
  if (!started) return started.error();
  return {};
}

void kill_process_tree(std::uint32_t pid) {
  if (pid == 0) return;
  Result<Started> started = create_process_with_own_standard_handles(system_tool(L"taskkill.exe"),
                                                                     {"/PID", std::to_string(pid), "/T", "/F"}, "");
  // Bounded: a taskkill that hangs must not hang the stop, the shutdown or
  // the updater's wait; past the limit it is ended and the caller goes on as
  // when the kill did not succeed.
  if (started && WaitForSingleObject(started->process.get(), TASKKILL_WAIT_LIMIT_MS) == WAIT_TIMEOUT) {
    TerminateProcess(started->process.get(), 1);
  }
}

bool is_process_running(std::uint32_t pid) {
  Result<ChildProcess> child =
      spawn_with_pipes(system_tool(L"tasklist.exe"), {"/FI", "PID eq " + std::to_string(pid), "/NH"}, "");
  if (!child) return false;
  child->standard_input().close();  // empty standard input
  // Drain standard error beside standard output, so that neither pipe can
  // fill up and stall the tool.
  std::thread drain([&err = child->standard_error()] {
    char buffer[4096];
    for (;;) {
      Result<std::size_t> n = err.read(buffer, sizeof buffer);
      if (!n || *n == 0) return;
    }
  });
  std::string output;
  char buffer[4096];
  for (;;) {
    Result<std::size_t> n = child->standard_output().read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    output.append(buffer, *n);
  }
  drain.join();
  if (!child->wait()) return false;
  return utf8_lossy(output).find(std::to_string(pid)) != std::string::npos;
}

bool is_client_process_alive(std::uint32_t pid) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  DWORD code = 0;
  return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

// The shell's user and level decide whose the restarted client is.
ClientUser client_user(std::uint32_t) { return {}; }

Status start_client(const Directory& directory, const std::string& name, const ClientUser&) {
  // Only a regular file (a directory would open in a window).
  if (Result<File> program = directory.open_file(name); !program) return program.error();
  return spawn_detached_at_user_level(join_path(directory.path(), name), directory.path());
}

}  // namespace quarry::platform
