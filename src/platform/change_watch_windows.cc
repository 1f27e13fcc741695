// Windows: what the helper's watchdog sleeps on (platform.h ChangeWatch).
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/windows_io.h"

namespace quarry::platform {

using windows::UniqueHandle;

struct ChangeWatch::Native {
  UniqueHandle process;                                               // signalled when the process ends
  UniqueHandle directory;                                             // opened for overlapped ReadDirectoryChangesW
  UniqueHandle changed{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // the read's completion
  UniqueHandle woken{CreateEventW(nullptr, FALSE, FALSE, nullptr)};   // auto-reset
  std::string path;
  OVERLAPPED pending{};
  bool reading = false;
  alignas(DWORD) unsigned char changes[4096];  // what changed; the caller looks for itself

  ~Native() { cancel(); }

  void cancel() {
    if (reading) {
      CancelIoEx(directory.get(), &pending);
      DWORD ignored = 0;
      GetOverlappedResult(directory.get(), &pending, &ignored, TRUE);
      reading = false;
    }
  }

  // Asks for the next change in the directory: a name that comes or goes,
  // or a file written (an existing stop-signal file overwritten is a
  // signal too).
  bool read_changes() {
    pending = OVERLAPPED{};
    pending.hEvent = changed.get();
    reading = ReadDirectoryChangesW(directory.get(), changes, sizeof changes, FALSE,
                                    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                        FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE,
                                    nullptr, &pending, nullptr) != 0;
    return reading;
  }

  // Opens the directory by its path afresh and reads; without it, the
  // fallback interval until a later wait manages.
  void arm() {
    cancel();
    directory = UniqueHandle(CreateFileW(windows::file_path(path).c_str(), FILE_LIST_DIRECTORY,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!directory || !changed || !read_changes()) directory.reset();
  }
};

ChangeWatch::ChangeWatch(std::uint32_t pid, const std::string& directory) : native_(std::make_unique<Native>()) {
  if (pid != 0) native_->process = UniqueHandle(OpenProcess(SYNCHRONIZE, FALSE, pid));
  native_->path = directory;
  native_->arm();
}

ChangeWatch::~ChangeWatch() = default;

bool ChangeWatch::complete() const { return native_->process && native_->reading && native_->woken; }

void ChangeWatch::wait(std::chrono::milliseconds fallback, bool poll) {
  if (!native_->reading) native_->arm();
  HANDLE handles[3];
  DWORD count = 0;
  if (native_->woken) handles[count++] = native_->woken.get();
  if (native_->process) handles[count++] = native_->process.get();
  if (native_->reading) handles[count++] = native_->changed.get();
  const DWORD timeout = complete() && !poll ? INFINITE : static_cast<DWORD>(fallback.count());
  const DWORD which = count == 0 ? WAIT_FAILED : WaitForMultipleObjects(count, handles, FALSE, timeout);
  if (which == WAIT_TIMEOUT) return;
  if (which >= WAIT_OBJECT_0 + count) {
    Sleep(static_cast<DWORD>(fallback.count()));  // the wait itself failed: poll
    return;
  }
  const HANDLE signalled = handles[which - WAIT_OBJECT_0];
  if (signalled == native_->changed.get()) {
    DWORD got = 0;
    native_->reading = false;
    // Zero bytes: more changed than the buffer held (ERROR_NOTIFY_ENUM_DIR);
    // the caller looks either way. A failed read (the directory deleted or
    // moved) is armed again by path.
    if (!GetOverlappedResult(native_->directory.get(), &native_->pending, &got, FALSE) || !native_->read_changes()) {
      native_->arm();
    }
  }
  // An ended process stays signalled and would end every later wait; the
  // caller sees the end when it looks now.
  if (signalled == native_->process.get()) native_->process.reset();
}

void ChangeWatch::wake() {
  if (native_->woken) SetEvent(native_->woken.get());
}

}  // namespace quarry::platform
