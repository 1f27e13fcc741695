#include "platform/flush_rules.h"

#include <gtest/gtest.h>

namespace quarry::platform::flush_rules {
namespace {

TEST(FlushRules, EachDurableStepHasItsWindowsCall) {
  const struct {
    Durable what;
    WindowsCall call;
  } cases[] = {
      {Durable::file_data, WindowsCall::flush_file_buffers},
      {Durable::record, WindowsCall::flush_file_buffers},
      {Durable::directory_entries, WindowsCall::flush_directory_buffers},
      {Durable::renamed_entry, WindowsCall::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    EXPECT_EQ(windows_call(c.what), c.call);
  }
}

TEST(FlushRules, OnlyARefusalOfTheRequestItselfLeavesADirectoryUnflushed) {
  const struct {
    int error;
    bool unsupported;
  } cases[] = {
      {kErrorInvalidFunction, true},   // a file system without the request
      {kErrorAccessDenied, true},      // a handle without write access
      {kErrorNotSupported, true},      // a network redirector that does not pass it on
      {kErrorInvalidParameter, true},  // a handle the file system will not flush
      {21, false},                     // ERROR_NOT_READY: the device is gone
      {23, false},                     // ERROR_CRC: the disk failed the write
      {112, false},                    // ERROR_DISK_FULL
      {1117, false},                   // ERROR_IO_DEVICE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(directory_flush_unsupported(c.error), c.unsupported);
  }
}

TEST(FlushRules, OneVolumeFlushOnlyWhereItReachesEveryFile) {
  const struct {
    std::uint64_t type;
    bool at_once;
  } cases[] = {
      {kExt4Magic, true},  {kXfsMagic, true},   {kBtrfsMagic, true}, {kF2fsMagic, true},
      {kTmpfsMagic, true}, {0x65735546, false},  // FUSE: syncfs does not reach the file system's fsync
      {0x6969, false},                           // NFS
      {0xFE534D42, false},                       // SMB2
      {0x4d44, false},                           // FAT
      {0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(volume_flush_covers_files(c.type), c.at_once);
  }
}

}  // namespace
}  // namespace quarry::platform::flush_rules
