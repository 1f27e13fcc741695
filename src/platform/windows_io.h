// What the Windows platform files share: text conversion at the call, the
// owner of a bare HANDLE, Files made from handles. Included by *_windows.cc
// files only (it includes <windows.h>).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/platform.h"

namespace quarry::platform::windows {

// "The create operation stopped after reaching a symbolic link.": what a
// link refused on the way gives (the headers lack the name).
inline constexpr int kErrorStoppedOnSymlink = 681;

// UTF-8 to UTF-16, as it is (command lines, environment, program paths).
std::wstring wide(std::string_view utf8);
// A path for a file call: absolute paths in their extended-length form, so
// that nothing stops at MAX_PATH.
std::wstring file_path(std::string_view utf8);
std::string narrow(std::wstring_view text);

// system_error(GetLastError()).
Error last_error();

File adopt_file(HANDLE h);
// The handle a File holds (still owned by it).
HANDLE file_handle(const File& file);

// Owner of a bare HANDLE.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Whether the open file stands for another name: a symbolic link, junction
// or mount point (windows_rules::redirects_name; it must have been opened
// with FILE_FLAG_OPEN_REPARSE_POINT to be the link itself). Other reparse
// points (cloud placeholders, WOF-compressed and deduplicated files) are
// files. Wine shows no link this way: its links look like their targets.
bool redirects_name(HANDLE file);

}  // namespace quarry::platform::windows
