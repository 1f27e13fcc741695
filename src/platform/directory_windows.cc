// Windows: the link-safe file operations of platform.h. Every name below a
// held directory is opened with NtCreateFile relative to the directory's
// handle (Win32 has no openat), one component at a time, with
// FILE_OPEN_REPARSE_POINT, so that a symbolic link, junction or mount point
// met on the way is the object opened and can be refused or removed as
// itself. Held directories are open without FILE_SHARE_DELETE: nobody can
// rename them away and put a link in their place while we work in them.
//
// Wine differs (checked on Wine 8): it shows a link to a directory as a
// reparse point only in directory listings (never on an open handle), a
// link to a file not at all, and deleting through a handle to a link
// deletes its target. So a listing that names a reparse point is believed
// as well, and a plain file at the top of a removal is never deleted.
//
// Only name surrogates (symbolic links, junctions, mount points) redirect a
// name (windows_rules::redirects_name). Other reparse points, such as cloud
// placeholders of a synced folder and WOF-compressed or deduplicated files,
// are files and directories like any other: they are opened again without
// FILE_OPEN_REPARSE_POINT, so that their filter serves their contents, and
// must still be the file first opened. Wine lists its links to directories
// with the reparse attribute and no tag: those count as links.
#include <windows.h>
// after windows.h:
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "common/path.h"
#include "platform/made_files.h"
#include "platform/platform.h"
#include "platform/flush_rules.h"
#include "platform/removal.h"
#include "platform/windows_io.h"
#include "platform/windows_rules.h"

namespace quarry::platform {

struct NativeDirectory {
  static Directory adopt(std::string path, HANDLE h) {
    Directory d;
    d.path_ = std::move(path);
    d.handle_ = reinterpret_cast<std::intptr_t>(h);
    return d;
  }
  static HANDLE handle(const Directory& d) { return reinterpret_cast<HANDLE>(d.handle_); }
};

namespace windows {

bool redirects_name(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
    return windows_rules::redirects_name(tag.FileAttributes, tag.ReparseTag);
  }
  // No tag to be had: a reparse point is taken for a link.
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(file, &info) && windows_rules::redirects_name(info.dwFileAttributes, 0);
}

}  // namespace windows

namespace {

using windows::last_error;
using windows::UniqueHandle;

// What a held directory may do: list, add files and subdirectories, be
// walked through.
constexpr ACCESS_MASK kDirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The NT information classes of deleting and renaming; the Ex ones (POSIX
// semantics: the name goes, or is replaced, at once while others still hold
// the file; Windows 10 1809 and later) are newer than the headers' minimum.
constexpr ULONG kFileRenameInformation = 10, kFileDispositionInformation = 13;
constexpr ULONG kFileDispositionInformationEx = 64, kFileRenameInformationEx = 65;
constexpr ULONG kDispositionDelete = 0x1, kDispositionPosixSemantics = 0x2, kDispositionIgnoreReadOnly = 0x10;

constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);

// ntdll's file creation, taken from the module every process has loaded.
struct NtFunctions {
  using CreateFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                      ULONG, ULONG, ULONG, PVOID, ULONG);
  using SetInformation = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
  using StatusToError = ULONG(NTAPI*)(NTSTATUS);
  CreateFile create_file = nullptr;
  SetInformation set_information = nullptr;
  StatusToError status_to_error = nullptr;

  static const NtFunctions& get() {
    static const NtFunctions functions = [] {
      NtFunctions f;
      const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
      f.create_file = reinterpret_cast<CreateFile>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
      f.set_information =
          reinterpret_cast<SetInformation>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
      f.status_to_error =
          reinterpret_cast<StatusToError>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
      return f;
    }();
    return functions;
  }
};

struct Opened {
  UniqueHandle handle;
  NTSTATUS status = 0;
};

// Opens or creates `name` (one component) below `root`, the link itself
// when it is one.
Opened open_relative(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                     ULONG options, PSECURITY_DESCRIPTOR security = nullptr, ULONG attributes = FILE_ATTRIBUTE_NORMAL,
                     bool as_itself = true) {
  const NtFunctions& nt = NtFunctions::get();
  if (nt.create_file == nullptr) return {UniqueHandle(), static_cast<NTSTATUS>(0xC0000002)};  // not implemented
  UNICODE_STRING text{};
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object{};
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, root, security);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      nt.create_file(&h, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                     options | FILE_SYNCHRONOUS_IO_NONALERT | (as_itself ? FILE_OPEN_REPARSE_POINT : 0), nullptr, 0);
  if (status < 0) return {UniqueHandle(), status};
  return {UniqueHandle(h), status};
}

int status_code(NTSTATUS status) {
  const NtFunctions& nt = NtFunctions::get();
  const int mapped = nt.status_to_error != nullptr ? static_cast<int>(nt.status_to_error(status)) : ERROR_GEN_FAILURE;
  return windows_rules::error_for_status(static_cast<std::uint32_t>(status), mapped);
}

Error status_error(NTSTATUS status) { return system_error(status_code(status)); }

NTSTATUS set_information(HANDLE h, const void* data, ULONG size, ULONG information_class) {
  const NtFunctions& nt = NtFunctions::get();
  if (nt.set_information == nullptr) return static_cast<NTSTATUS>(windows_rules::kStatusNotImplemented);
  IO_STATUS_BLOCK io{};
  return nt.set_information(h, &io, const_cast<void*>(data), size, information_class);
}

// Whether the newer call made on `file` was refused as such; the volume is
// asked only when the status does not say it.
bool refused_as_newer(NTSTATUS status, HANDLE file) {
  const auto code = static_cast<std::uint32_t>(status);
  if (windows_rules::refused_by_status(code)) return true;
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return windows_rules::newer_call_refused(code, flags);
}

Error link_refused() { return system_error(windows::kErrorStoppedOnSymlink); }

// A file's identity: volume serial and file ID. NTFS gives an ID again only
// with a new sequence number in its top 16 bits; no creation time is
// needed (and Wine's changes as the file is written).
FileKey file_key(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, 0};
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// What is to be used of `name`, opened below `parent` as itself: a link is
// refused; any other reparse point (a cloud placeholder, a WOF-compressed
// or deduplicated file) is opened again the ordinary way, so that its
// filter serves its contents, and must still be the same file (nothing
// swapped in at the name meanwhile); anything else is used as it is.
Result<UniqueHandle> as_ordinary(HANDLE parent, const std::wstring& name, UniqueHandle opened, ACCESS_MASK access,
                                 ULONG share, ULONG options) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(opened.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    if (windows::redirects_name(opened.get())) return link_refused();
    return opened;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return opened;
  if (windows_rules::redirects_name(tag.FileAttributes, tag.ReparseTag)) return link_refused();
  Opened again = open_relative(parent, name, access, share, FILE_OPEN, options, nullptr, FILE_ATTRIBUTE_NORMAL,
                               /*as_itself=*/false);
  if (!again.handle) return status_error(again.status);
  if (!same_file(opened.get(), again.handle.get())) return link_refused();
  return std::move(again.handle);
}

// The attributes a listing gives, the reparse attribute kept only for a
// name that redirects (the tag is in the entry's EaSize field then, MS-FSCC
// 2.4.17; in WIN32_FIND_DATAW's dwReserved0).
DWORD as_listed(DWORD attributes, DWORD reparse_tag) {
  if (windows_rules::redirects_name(attributes, reparse_tag)) return attributes;
  return attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
}

// The components of a relative path, in UTF-16.
std::vector<std::wstring> components(const std::string& relative) {
  std::vector<std::wstring> out;
  for (const std::string& part : path_components(relative)) out.push_back(windows::wide(part));
  return out;
}

// Walks `count` components down from `at`, never through a link: existing
// ones only (FILE_OPEN), or creating what is missing (FILE_OPEN_IF).
Result<UniqueHandle> walk(HANDLE at, const std::vector<std::wstring>& parts, std::size_t count, ULONG disposition) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), at, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  UniqueHandle current(copy);
  for (std::size_t i = 0; i < count; ++i) {
    Opened next = open_relative(current.get(), parts[i], kDirectoryAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                disposition, FILE_DIRECTORY_FILE);
    // A file where a directory is to be made: the name exists (as
    // CreateDirectoryW says).
    if (disposition == FILE_OPEN_IF && next.status == kStatusNotADirectory) {
      return system_error(ERROR_ALREADY_EXISTS);
    }
    if (!next.handle) return status_error(next.status);
    Result<UniqueHandle> usable = as_ordinary(current.get(), parts[i], std::move(next.handle), kDirectoryAccess,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE);
    if (!usable) return usable.error();
    current = std::move(*usable);
  }
  return current;
}

// Deletes the open file or directory with POSIX semantics (the name goes at
// once, even while others hold the file, and the read-only attribute is
// ignored), where the system and file system have them.
NTSTATUS delete_posix(HANDLE h) {
  const ULONG flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  return set_information(h, &flags, sizeof flags, kFileDispositionInformationEx);
}

// Deletes the open file or directory (a link: the link itself, on Windows):
// with POSIX semantics, else (systems before Windows 10 1809, FAT, Wine) the
// classic disposition, for which a read-only file has its attribute cleared
// (the handle needs FILE_WRITE_ATTRIBUTES), put back when it still fails.
// False with the error in GetLastError.
bool delete_by_handle(HANDLE h) {
  NTSTATUS status = delete_posix(h);
  if (status >= 0) return true;
  if (refused_as_newer(status, h)) {
    const BOOLEAN classic = TRUE;
    status = set_information(h, &classic, sizeof classic, kFileDispositionInformation);
    if (status >= 0) return true;
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        windows_rules::clear_read_only_for_delete(static_cast<std::uint32_t>(status), basic.FileAttributes)) {
      FILE_BASIC_INFO change{};  // zero times: left as they are
      change.FileAttributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) {
        status = set_information(h, &classic, sizeof classic, kFileDispositionInformation);
        if (status >= 0) return true;
        change.FileAttributes = basic.FileAttributes;
        SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change);
      }
    }
  }
  SetLastError(static_cast<DWORD>(status_code(status)));
  return false;
}

struct Child {
  std::wstring name;
  DWORD attributes;
};

// The children of an open directory, with the attributes its listing gives.
Result<std::vector<Child>> list_children(HANDLE dir) {
  std::vector<Child> out;
  alignas(8) unsigned char buffer[16384];
  for (FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;; what = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(dir, what, buffer, sizeof buffer)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return out;
      return last_error();
    }
    for (auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer);;
         e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<unsigned char*>(e) + e->NextEntryOffset)) {
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") out.push_back({std::move(name), as_listed(e->FileAttributes, e->EaSize)});
      if (e->NextEntryOffset == 0) break;
    }
  }
}

// A new file under a fresh name in `dir`, open for writing and deleting.
Result<std::pair<UniqueHandle, std::wstring>> create_temporary(HANDLE dir) {
  for (int attempt = 0;; ++attempt) {
    std::wstring name = windows::wide(temporary_file_name(".quarry-"));
    Opened made =
        open_relative(dir, name, GENERIC_WRITE | DELETE, FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
    if (made.handle) return std::make_pair(std::move(made.handle), std::move(name));
    if (made.status != kStatusObjectNameCollision || attempt == 15) return status_error(made.status);
  }
}

// Renames the open file (opened with DELETE access) to `name` in `dir`,
// replacing what is there (a link there is replaced, not followed): with
// POSIX semantics where the system has them (a file others hold open is
// replaced too), else the classic rename.
Status rename_relative(HANDLE file, HANDLE dir, const std::wstring& name) {
  // FILE_RENAME_INFORMATION relative to the directory's handle (the Win32
  // form takes the name as a path of its own under Wine); its first member
  // is ReplaceIfExists for the classic class and Flags for the Ex one.
  struct Rename {
    ULONG flags;
    HANDLE root;
    ULONG length;
    WCHAR name[1];
  };
  std::vector<unsigned char> buffer(sizeof(Rename) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<Rename*>(buffer.data());
  rename->flags = windows_rules::kReplacingRenameFlags;
  rename->root = dir;
  rename->length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), rename->name);
  const ULONG size = static_cast<ULONG>(buffer.size());
  NTSTATUS result = set_information(file, rename, size, kFileRenameInformationEx);
  if (result < 0 && refused_as_newer(result, file)) {
    rename->flags = TRUE;  // ReplaceIfExists
    result = set_information(file, rename, size, kFileRenameInformation);
  }
  if (result < 0) return status_error(result);
  return {};
}

// Removes the file `name` of `parent`, open as `opened`: deleted with POSIX
// semantics (Windows 10 1809 and later; the handle is a link itself when
// the name is one). Where they are refused, a fresh empty file of ours is
// renamed over it, then deleted: Wine cannot show a link to a file and
// deletes its target, but a rename replaces the link. When no file can be
// made (a full disk), it is deleted as it is.
Status remove_file_at(HANDLE parent, const std::wstring& name, HANDLE opened) {
  if (const NTSTATUS posix = delete_posix(opened); posix >= 0) {
    return {};
  } else if (!refused_as_newer(posix, opened)) {
    return status_error(posix);
  }
  auto stand_in = create_temporary(parent);
  if (stand_in && rename_relative(stand_in->first.get(), parent, name)) {
    return delete_by_handle(stand_in->first.get()) ? Status{} : Status(last_error());
  }
  if (stand_in) delete_by_handle(stand_in->first.get());
  return delete_by_handle(opened) ? Status{} : Status(last_error());
}

// One directory of a removal in progress: held open (to delete it, and to
// walk it), with the children still to be removed.
struct Level {
  UniqueHandle opened;
  UniqueHandle walk;
  std::vector<Child> pending;
  HANDLE directory() const { return walk ? walk.get() : opened.get(); }
};

// Opens `name` below `parent` (`listed`: the attributes a listing gave for
// it). A link or a file is removed at once and nothing comes back; a
// directory comes back with its children listed.
Result<std::optional<Level>> open_level(HANDLE parent, const std::wstring& name, DWORD listed) {
  Opened opened =
      open_relative(parent, name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    kShareAll, FILE_OPEN, 0);
  if (!opened.handle) {
    const Error e = status_error(opened.status);
    if (is_missing_error(e)) return std::optional<Level>();
    return e;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened.handle.get(), &info)) return last_error();
  const bool link = (listed & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || windows::redirects_name(opened.handle.get());
  if (link || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const Status removed = link ? (delete_by_handle(opened.handle.get()) ? Status{} : Status(last_error()))
                                : remove_file_at(parent, name, opened.handle.get());
    if (!removed) return removed.error();
    return std::optional<Level>();
  }
  Level level;
  level.opened = std::move(opened.handle);
  // Walked through a handle that may also add the stand-in files.
  level.walk = open_relative(parent, name, kDirectoryAccess, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE).handle;
  Result<std::vector<Child>> children = list_children(level.directory());
  if (!children) return children.error();
  level.pending = std::move(*children);
  return std::optional<Level>(std::move(level));
}

// Removes `name` below `parent`: a link as a link, a directory with
// everything in it. `listed` holds the attributes a listing gave for it.
// Walked without recursion; every level on the way down stays open (a
// handle cannot lead back up), so a tree deeper than REMOVE_DEPTH_LIMIT is
// refused rather than exhausting anything.
Status remove_at(HANDLE parent, const std::wstring& name, DWORD listed) {
  std::vector<Level> levels;
  Result<std::optional<Level>> first = open_level(parent, name, listed);
  if (!first) return first.error();
  if (*first) levels.push_back(std::move(**first));
  while (!levels.empty()) {
    Level& top = levels.back();
    if (!top.pending.empty()) {
      const Child child = std::move(top.pending.back());
      top.pending.pop_back();
      Result<std::optional<Level>> next = open_level(top.directory(), child.name, child.attributes);
      if (!next) return next.error();
      if (*next) {
        if (levels.size() >= REMOVE_DEPTH_LIMIT) return system_error(ERROR_FILENAME_EXCED_RANGE);
        levels.push_back(std::move(**next));
      }
      continue;
    }
    // Emptied (its children gone as their handles closed): deleted once
    // this level's handles close too.
    if (!delete_by_handle(top.opened.get())) return last_error();
    levels.pop_back();
  }
  return {};
}

// Renames the open file to `name` in `dir`, replacing what is there (a link
// there is replaced, not followed); on failure the file is deleted.
Status rename_into_place(HANDLE file, HANDLE dir, const std::wstring& name, Status status,
                         std::chrono::milliseconds retry_window = std::chrono::milliseconds(0)) {
  const auto deadline = std::chrono::steady_clock::now() + retry_window;
  while (status) {
    status = rename_relative(file, dir, name);
    if (status) break;
    // A reader holding the old file without delete sharing (.NET's
    // File.ReadAllText shares read only) lets go soon.
    if (is_refused_for_now_error(status.error()) && std::chrono::steady_clock::now() < deadline) {
      status = {};
      Sleep(static_cast<DWORD>(REPLACE_RETRY_DELAY.count()));
    }
  }
  if (!status) delete_by_handle(file);
  return status;
}

// The path of an open file on its volume ("\\dir\\name"), as the system
// names it.
std::optional<std::wstring> handle_name(HANDLE h) {
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(buffer.size()))) return std::nullopt;
  std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  while (name.size() > 1 && name.back() == L'\\') name.pop_back();
  return name;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The staged file a copy reads.
HANDLE open_source(const std::string& source) {
  return CreateFileW(windows::file_path(source).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Copies the rest of `in` to `out`.
Status copy_contents(HANDLE in, HANDLE out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return last_error();
    if (got == 0) return {};
    DWORD written = 0;
    if (!WriteFile(out, buffer.data(), got, &written, nullptr) || written != got) return last_error();
  }
}

// Whether the descriptor has a mandatory label.
bool has_label(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL sacl = nullptr;
  if (descriptor == nullptr || !GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) || !present ||
      sacl == nullptr) {
    return false;
  }
  for (DWORD i = 0; i < sacl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(sacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      return true;
    }
  }
  return false;
}

// Gives the open `file` exactly the security a file this process creates
// in `directory` gets: CreatePrivateObjectSecurityEx works it out from the
// directory's descriptor and this process's token as the system does for a
// new file (inherited entries marked so, the token's default DACL where
// nothing is inheritable, a label only when one is passed on), and
// SetKernelObjectSecurity sets it as it is (it propagates nothing from the
// directory the file is in now). windows_rules::fresh_file_security says
// what is set.
Status give_fresh_security(HANDLE file, HANDLE directory) {
  constexpr SECURITY_INFORMATION kRead =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
  // The held directory has no READ_CONTROL: opened again through itself.
  Opened parent = open_relative(directory, L"", READ_CONTROL, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (!parent.handle) return status_error(parent.status);
  PSECURITY_DESCRIPTOR parent_descriptor = nullptr, staged = nullptr;
  DWORD error = GetSecurityInfo(parent.handle.get(), SE_FILE_OBJECT, kRead, nullptr, nullptr, nullptr, nullptr,
                                &parent_descriptor);
  if (error != ERROR_SUCCESS) return system_error(static_cast<int>(error));
  const std::unique_ptr<void, decltype(&LocalFree)> parent_owned(parent_descriptor, &LocalFree);
  error =
      GetSecurityInfo(file, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &staged);
  const std::unique_ptr<void, decltype(&LocalFree)> staged_owned(error == ERROR_SUCCESS ? staged : nullptr, &LocalFree);
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error();
  const UniqueHandle token_owned(token);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PSECURITY_DESCRIPTOR fresh = nullptr;
  if (!CreatePrivateObjectSecurityEx(
          parent_descriptor, nullptr, &fresh, nullptr, FALSE,
          SEF_DACL_AUTO_INHERIT | SEF_SACL_AUTO_INHERIT | SEF_AVOID_OWNER_CHECK | SEF_AVOID_PRIVILEGE_CHECK, token,
          &mapping)) {
    return last_error();
  }
  BOOL dacl_present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(fresh, &dacl_present, &dacl, &defaulted)) dacl_present = FALSE;
  const std::uint32_t what = windows_rules::fresh_file_security(dacl_present != FALSE && dacl != nullptr,
                                                                has_label(fresh), has_label(staged_owned.get()));
  const bool set = what == 0 || SetKernelObjectSecurity(file, what, fresh);
  if (!set) error = GetLastError();
  DestroyPrivateObjectSecurity(&fresh);
  if (!set) return system_error(static_cast<int>(error));
  return {};
}

// This process's user SID as text; empty when it cannot be read.
std::string process_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  UniqueHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size < sizeof(TOKEN_USER) || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return {};
  std::string sid = windows::narrow(text);
  LocalFree(text);
  return sid;
}

// The private access list of an elevated process's directories
// (windows_rules::private_access_list), built once it is asked for.
class PrivateAccessList {
 public:
  PrivateAccessList() {
    const std::wstring list = windows::wide(windows_rules::private_access_list(process_user_sid()));
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(list.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      error_ = last_error();
      descriptor_ = nullptr;
    }
  }
  ~PrivateAccessList() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  PrivateAccessList(const PrivateAccessList&) = delete;
  PrivateAccessList& operator=(const PrivateAccessList&) = delete;
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  // Why it could not be built.
  const Error& error() const { return error_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  Error error_;
};

// The security descriptor a private directory is created with: nothing for
// an unelevated process (what its parent passes on: the temporary
// directory is private to its user already; the installation is its own),
// the private access list for an elevated one, and an error when that list
// cannot be built (never a directory the user's programs may write).
Result<std::shared_ptr<const PrivateAccessList>> private_security() {
  const bool elevated = process_is_elevated();
  std::shared_ptr<const PrivateAccessList> security;
  if (elevated) security = std::make_shared<const PrivateAccessList>();
  if (windows_rules::private_access(elevated, security && security->get() != nullptr) ==
      windows_rules::PrivateAccess::refused) {
    return security->error();
  }
  return security;
}

// The directory holding `path`, opened by path (links in it followed), and
// the last component of `path`.
Result<std::pair<UniqueHandle, std::wstring>> open_parent(const std::string& path, ACCESS_MASK access) {
  std::string parent = parent_path(path);
  if (parent.empty()) parent = ".";
  UniqueHandle h(CreateFileW(windows::file_path(parent).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return last_error();
  return std::make_pair(std::move(h), windows::wide(file_name(path)));
}

}  // namespace

Directory::~Directory() {
  if (handle_ != -1) CloseHandle(NativeDirectory::handle(*this));
}
Directory::Directory(Directory&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}
Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(NativeDirectory::handle(*this));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<Directory> Directory::open(const std::string& path) {
  UniqueHandle h(CreateFileW(windows::file_path(path).c_str(), kDirectoryAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return system_error(ERROR_DIRECTORY);
  return NativeDirectory::adopt(path, h.release());
}

Result<Directory> Directory::create_private(const std::string& path) {
  auto parent = open_parent(path, FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE | SYNCHRONIZE);
  if (!parent) return parent.error();
  // With the delete right: remove_held_tree() deletes it through this
  // handle, never again by its name.
  // Created and opened in one call: the handle is the directory we made,
  // whatever happens at its name afterwards.
  Result<std::shared_ptr<const PrivateAccessList>> security = private_security();
  if (!security) return security.error();
  Opened made =
      open_relative(parent->first.get(), parent->second, kDirectoryAccess | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    FILE_CREATE, FILE_DIRECTORY_FILE, *security ? (*security)->get() : nullptr);
  if (!made.handle) return status_error(made.status);
  return NativeDirectory::adopt(path, made.handle.release());
}

Result<Directory> Directory::create_directories(const std::string& relative) const {
  const std::vector<std::wstring> parts = components(relative);
  Result<UniqueHandle> h = walk(NativeDirectory::handle(*this), parts, parts.size(), FILE_OPEN_IF);
  if (!h) return h.error();
  return NativeDirectory::adopt(join_path(path_, relative), h->release());
}

Result<File> Directory::create_file(const std::string& relative, std::uint32_t) const {
  const std::vector<std::wstring> parts = components(relative);
  if (parts.empty()) return system_error(ERROR_ACCESS_DENIED);
  Result<UniqueHandle> dir = walk(NativeDirectory::handle(*this), parts, parts.size() - 1, FILE_OPEN_IF);
  if (!dir) return dir.error();
  const std::wstring& name = parts.back();
  for (int attempt = 0;; ++attempt) {
    Opened made = open_relative(dir->get(), name, GENERIC_WRITE, FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
    if (made.handle) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (GetFileInformationByHandle(made.handle.get(), &info)) remember_made_file(file_key(info));
      return windows::adopt_file(made.handle.release());
    }
    if (made.status != kStatusObjectNameCollision || attempt == 3) return status_error(made.status);
    // An earlier entry of the same name (the later one wins), or a link:
    // the name goes. A directory stays and refuses, as writing over it does.
    // (Write-attributes access: a read-only one has its attribute cleared on
    // systems without the POSIX-semantics delete.)
    Opened existing =
        open_relative(dir->get(), name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
    if (!existing.handle) return status_error(existing.status);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(existing.handle.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !windows::redirects_name(existing.handle.get())) {
      return system_error(ERROR_ACCESS_DENIED);
    }
    if (!delete_by_handle(existing.handle.get())) return last_error();
  }
}

Status Directory::install_copy(const std::string& source, const std::string& name) const {
  UniqueHandle in(open_source(source));
  if (!in) return last_error();
  const HANDLE dir = NativeDirectory::handle(*this);
  // A new file beside the destination gets what the installation passes on;
  // the rename then replaces the old file (or a link at its name) whole.
  auto temp = create_temporary(dir);
  if (!temp) return temp.error();
  const Status status = copy_contents(in.get(), temp->first.get());
  return rename_into_place(temp->first.get(), dir, windows::wide(name), status);
}

Status Directory::write_copy(const Directory& from, const std::string& from_name, const std::string& name) const {
  Result<File> in = from.open_file(from_name);
  if (!in) return in.error();
  Opened made = open_relative(NativeDirectory::handle(*this), windows::wide(name), GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  if (!made.handle) return status_error(made.status);
  Status status = copy_contents(windows::file_handle(*in), made.handle.get());
  // Durable before it is renamed into place (flush_rules: file_data).
  if (status && !FlushFileBuffers(made.handle.get())) status = last_error();
  if (!status) delete_by_handle(made.handle.get());
  return status;
}

FileKind Directory::kind(const std::string& name) const {
  Opened opened =
      open_relative(NativeDirectory::handle(*this), windows::wide(name), FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
  if (!opened.handle) return FileKind::missing;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened.handle.get(), &info)) return FileKind::other;
  if (windows::redirects_name(opened.handle.get())) return FileKind::link;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::directory;
  return FileKind::regular;
}

Result<Directory> Directory::open_directory(const std::string& relative) const {
  const std::vector<std::wstring> parts = components(relative);
  Result<UniqueHandle> h = walk(NativeDirectory::handle(*this), parts, parts.size(), FILE_OPEN);
  if (!h) return h.error();
  return NativeDirectory::adopt(join_path(path_, relative), h->release());
}

Result<Directory> Directory::create_directory(const std::string& name, bool hidden) const {
  // The updater's own (hidden) directory is private to an elevated process
  // from the call that creates it, never under the installation's list: a
  // user-writable installation would let the user's programs replace what
  // is staged in it.
  Result<std::shared_ptr<const PrivateAccessList>> security =
      hidden ? private_security() : std::shared_ptr<const PrivateAccessList>();
  if (!security) return security.error();
  // With the delete right, as create_private(): remove_held_tree() may
  // delete it through this handle.
  Opened made =
      open_relative(NativeDirectory::handle(*this), windows::wide(name), kDirectoryAccess | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE,
                    *security ? (*security)->get() : nullptr, hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL);
  if (!made.handle) return status_error(made.status);
  return NativeDirectory::adopt(join_path(path_, name), made.handle.release());
}

Result<File> Directory::open_file(const std::string& relative) const {
  const std::vector<std::wstring> parts = components(relative);
  if (parts.empty()) return system_error(ERROR_ACCESS_DENIED);
  Result<UniqueHandle> dir = walk(NativeDirectory::handle(*this), parts, parts.size() - 1, FILE_OPEN);
  if (!dir) return dir.error();
  Opened opened = open_relative(dir->get(), parts.back(), GENERIC_READ, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!opened.handle) return status_error(opened.status);
  Result<UniqueHandle> usable =
      as_ordinary(dir->get(), parts.back(), std::move(opened.handle), GENERIC_READ, kShareAll, FILE_NON_DIRECTORY_FILE);
  if (!usable) return usable.error();
  if (GetFileType(usable->get()) != FILE_TYPE_DISK) return make_error(std::string(NOT_A_REGULAR_FILE));
  return windows::adopt_file(usable->release());
}

Result<std::vector<DirectoryEntry>> Directory::list() const {
  Result<std::vector<Child>> children = list_children(NativeDirectory::handle(*this));
  if (!children) return children.error();
  std::vector<DirectoryEntry> out;
  out.reserve(children->size());
  for (const Child& child : *children) {
    FileKind kind = FileKind::regular;
    if ((child.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      kind = FileKind::link;
    } else if ((child.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kind = FileKind::directory;
    }
    out.push_back({windows::narrow(child.name), kind});
  }
  return out;
}

Status Directory::remove_tree(const std::string& name) const {
  return with_removal_retries([&] { return remove_at(NativeDirectory::handle(*this), windows::wide(name), 0); });
}

Result<std::optional<File>> Directory::try_lock(const std::string& lock_name) const {
  // Nobody else may open it while we hold it (no sharing), and it goes with
  // the last handle, however the process ends.
  Opened made =
      open_relative(NativeDirectory::handle(*this), windows::wide(lock_name), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                    FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, nullptr, FILE_ATTRIBUTE_HIDDEN);
  if (made.handle) return std::optional<File>(windows::adopt_file(made.handle.release()));
  constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043);
  if (made.status == kStatusSharingViolation) return std::optional<File>();
  return status_error(made.status);
}

void Directory::unlock(File lock, const std::string&) const { lock.close(); }

bool Directory::is_own(const std::string&) const { return true; }

Status remove_held_tree(Directory directory) {
  if (Status s = with_removal_retries([&] { return directory.remove_contents(); }); !s) return s;
  // Through the handle: whatever is at its name now, this directory goes.
  return with_removal_retries([&]() -> Status {
    if (!delete_by_handle(NativeDirectory::handle(directory))) return last_error();
    return {};
  });
}

Status Directory::move_file(const std::string& name, const Directory& to, const std::string& to_name) const {
  // Without FILE_SHARE_DELETE nobody may hold it: a process that does (and
  // a reader that shares only reading) gives a sharing violation here. A
  // running image is mapped with delete sharing and may move.
  const std::wstring native = windows::wide(name);
  Opened opened = open_relative(NativeDirectory::handle(*this), native, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!opened.handle) return status_error(opened.status);
  // Windows opened a link as itself (it moves as a link). Wine cannot: its
  // handle is the target's, and would move the target; its own name then
  // gives it away.
  if (!windows::redirects_name(opened.handle.get())) {
    const std::optional<std::wstring> file = handle_name(opened.handle.get());
    const std::optional<std::wstring> dir = handle_name(NativeDirectory::handle(*this));
    if (file && dir && !same_name(*file, (dir->ends_with(L'\\') ? *dir : *dir + L'\\') + native)) {
      return link_refused();
    }
  }
  return rename_relative(opened.handle.get(), NativeDirectory::handle(to), windows::wide(to_name));
}

Status Directory::take_file(const Directory& from, const std::string& from_name, const std::string& name) const {
  // One handle for the checks, the access list and the rename: the file
  // checked is the one given its list and renamed.
  Opened opened = open_relative(NativeDirectory::handle(from), windows::wide(from_name),
                                DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES, kShareAll,
                                FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!opened.handle) return status_error(opened.status);
  const HANDLE file = opened.handle.get();
  // Only the file this process made, with no other name: a hard link shares
  // its security descriptor with a file elsewhere, whose list would be set.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return last_error();
  const FileKey key = file_key(info);
  if (windows::redirects_name(file) || !may_take(key, info.nNumberOfLinks)) {
    return not_made_here(join_path(from.path(), from_name));
  }
  // What a file created here gets, set before the rename: the final name
  // never carries the staging list, and a failure leaves the file staged,
  // with its own error.
  if (Status s = give_fresh_security(file, NativeDirectory::handle(*this)); !s) return s;
  if (Status s = rename_relative(file, NativeDirectory::handle(*this), windows::wide(name)); !s) return s;
  forget_made_file(key);
  return {};
}

Status Directory::remove(const std::string& name) const {
  const std::wstring native = windows::wide(name);
  Opened opened = open_relative(NativeDirectory::handle(*this), native,
                                DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
  if (!opened.handle) {
    const Error e = status_error(opened.status);
    return is_missing_error(e) ? Status{} : Status(e);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(opened.handle.get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !windows::redirects_name(opened.handle.get())) {
    return remove_file_at(NativeDirectory::handle(*this), native, opened.handle.get());
  }
  if (!delete_by_handle(opened.handle.get())) return last_error();
  return {};
}

Result<VolumeSpace> volume_space(const std::string& path) {
  const std::wstring native = windows::file_path(path);
  wchar_t root[MAX_PATH + 8] = {};
  if (!GetVolumePathNameW(native.c_str(), root, static_cast<DWORD>(std::size(root)))) return last_error();
  // The directory itself is asked, never the volume's root or device: its
  // free space is what a quota leaves its user, and the serial number comes
  // through its handle (Wine opens the device for GetVolumeInformationW and
  // warns "Read access denied for device").
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(native.c_str(), &available, nullptr, nullptr)) return last_error();
  UniqueHandle directory(CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  DWORD serial = 0;
  if (directory) GetVolumeInformationByHandleW(directory.get(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0);
  VolumeSpace space;
  space.free_bytes = available.QuadPart;
  std::wstring shown = root;
  // Shown as the user writes it, without the extended-length prefix.
  if (shown.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    shown = L"\\\\" + shown.substr(8);
  } else if (shown.rfind(L"\\\\?\\", 0) == 0) {
    shown = shown.substr(4);
  }
  space.volume = windows::narrow(shown);
  space.device = std::to_string(serial) + ":" + windows::narrow(shown);
  return space;
}

Status Directory::replace_contents(const std::string& name, std::string_view data) const {
  const HANDLE dir = NativeDirectory::handle(*this);
  auto temp = create_temporary(dir);
  if (!temp) return temp.error();
  const HANDLE file = temp->first.get();
  Status status;
  while (status && !data.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(file, data.data(), want, &written, nullptr)) status = last_error();
    data.remove_prefix(written);
  }
  // On disk before the rename makes it visible.
  if (status && !FlushFileBuffers(file)) status = last_error();
  return rename_into_place(file, dir, windows::wide(name), status, REPLACE_RETRY_WINDOW);
}

Status Directory::flush() const {
  // flush_rules::windows_call(directory_entries); a refusal of the request
  // itself leaves the entries to NTFS's journal.
  if (FlushFileBuffers(NativeDirectory::handle(*this))) return {};
  const DWORD code = GetLastError();
  if (flush_rules::directory_flush_unsupported(static_cast<int>(code))) return {};
  return system_error(static_cast<int>(code));
}

bool Directory::flushes_volume_at_once() const { return false; }

Status Directory::flush_volume() const { return system_error(ERROR_NOT_SUPPORTED); }

bool Directory::on_volume_of(const Directory& other) const {
  BY_HANDLE_FILE_INFORMATION here{};
  BY_HANDLE_FILE_INFORMATION there{};
  return GetFileInformationByHandle(NativeDirectory::handle(*this), &here) &&
         GetFileInformationByHandle(NativeDirectory::handle(other), &there) &&
         here.dwVolumeSerialNumber == there.dwVolumeSerialNumber;
}

Status Directory::publish_contents(const std::string& name, std::string_view data) const {
  // No unnamed files here: a new file under a fresh name, renamed over it.
  return replace_contents(name, data);
}

Status Directory::remove_contents() const {
  Result<std::vector<Child>> children = list_children(NativeDirectory::handle(*this));
  if (!children) return children.error();
  for (const Child& child : *children) {
    if (Status s = remove_at(NativeDirectory::handle(*this), child.name, child.attributes); !s) return s;
  }
  return {};
}

Status remove_tree(const std::string& path) {
  return with_removal_retries([&]() -> Status {
    auto parent = open_parent(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE);
    if (!parent) return is_missing_error(parent.error()) ? Status{} : Status(parent.error());
    // What the parent's listing says of the name: the only place Wine shows
    // a link to a directory.
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        FindFirstFileExW(windows::file_path(path).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      const Error e = last_error();
      return is_missing_error(e) ? Status{} : Status(e);
    }
    FindClose(search);
    const DWORD listed = as_listed(found.dwFileAttributes, found.dwReserved0);
    if ((listed & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) return {};  // a plain file: left
    return remove_at(parent->first.get(), parent->second, listed);
  });
}

// The redirection trust turned on at start (platform_windows.cc) is what
// refuses, in an elevated process, a junction a non-administrator made on
// the way; nothing is left for these to check themselves.
Result<Directory> Directory::open_trusted(const std::string& path) { return open(path); }

Result<File> open_trusted_for_reading(const std::string& path) { return open_regular_for_reading(path, true); }

}  // namespace quarry::platform
