// What makes each step of an update durable on Windows, as pure functions
// of the step and of what the system reported, so that every platform
// tests them (Wine shows none of NTFS's flushing). The codes are winerror.h's.
#pragma once

#include <cstdint>

namespace quarry::platform::flush_rules {

// What an update needs durable before its next step.
enum class Durable {
  file_data,          // a staged or copied file, before it is renamed into place
  record,             // the record's lines, before the changes they describe
  directory_entries,  // the names made, renamed and removed in a directory
  renamed_entry,      // one rename into place
};

enum class WindowsCall {
  flush_file_buffers,       // FlushFileBuffers on the file's handle
  flush_directory_buffers,  // FlushFileBuffers on the held directory's handle
  none,                     // nothing of its own: see windows_call()
};

// The call that makes `what` durable on Windows. A rename gets none of its
// own: the updater renames by handle (FileRenameInformationEx relative to a
// held directory), which has no write-through flag; MOVEFILE_WRITE_THROUGH
// belongs to MoveFileEx, by path, and only makes a move done as a copy wait
// for its copy. The rename is made durable with its directory's entries.
WindowsCall windows_call(Durable what);

inline constexpr int kErrorInvalidFunction = 1;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorInvalidParameter = 87;

// Whether a refused flush of a directory says the file system (or the
// handle: one opened without write access, as the installation is when the
// client names it) flushes no directory, rather than that the flush failed:
// then its entries rest on the file system's own journal (NTFS logs them in
// order, and the record's flush that follows commits that log).
bool directory_flush_unsupported(int error);

// ---- Linux ------------------------------------------------------------------

// statfs's f_type of the local file systems whose syncfs writes every dirty
// file of the volume and waits for it, then commits the journal and flushes
// the disk's cache: ext2/3/4, XFS, btrfs, F2FS (and tmpfs, which has no disk).
inline constexpr std::uint64_t kExt4Magic = 0xEF53;
inline constexpr std::uint64_t kXfsMagic = 0x58465342;
inline constexpr std::uint64_t kBtrfsMagic = 0x9123683E;
inline constexpr std::uint64_t kF2fsMagic = 0xF2F52010;
inline constexpr std::uint64_t kTmpfsMagic = 0x01021994;

// Whether the staged files are made durable with one syncfs of their volume
// rather than an fdatasync of each: on the file systems above, where one
// call does it (measured: 5,000 files of 40 KB, 2.9 s against 13.4 s).
// Elsewhere (FUSE, NFS, CIFS, ...) syncfs may not reach the files' own
// flush, so each file is flushed.
bool volume_flush_covers_files(std::uint64_t file_system_type);

}  // namespace quarry::platform::flush_rules
