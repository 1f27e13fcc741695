/*
 * Three stateless lookups: a switch maps each Durable to its Windows call, and two tests admit
 * only the listed error codes and file system types, answering false for the rest.
 */
#include "platform/flush_rules.h"

namespace quarry::platform::flush_rules {

WindowsCall windows_call(Durable what) {
  switch (what) {
    case Durable::file_data:
    case Durable::record:
      return WindowsCall::flush_file_buffers;
    case Durable::directory_entries:
      return WindowsCall::flush_directory_buffers;
    case Durable::renamed_entry:
      return WindowsCall::none;
  }
  return WindowsCall::none;
}

bool directory_flush_unsupported(int error) {
  return error == kErrorInvalidFunction || error == kErrorAccessDenied || error == kErrorNotSupported ||
         error == kErrorInvalidParameter;
}

bool volume_flush_covers_files(std::uint64_t file_system_type) {
  switch (file_system_type) {
    case kExt4Magic:
    case kXfsMagic:
    case kBtrfsMagic:
    case kF2fsMagic:
    case kTmpfsMagic:
      return true;
    // An unknown type, 0 included, answers false, so its files are flushed one by one.
    default:
      return false;
  }
}

}  // namespace quarry::platform::flush_rules
