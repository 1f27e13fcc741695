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

}  // namespace quarry::platform::flush_rules
