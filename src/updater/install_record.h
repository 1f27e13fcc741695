// The record an update keeps of the changes it makes to an installation,
// one line per change, written before the change is made: what the update
// itself undoes on a failure, and what the next run undoes when this one
// was killed. Pure text, so testable everywhere.
//
//   quarry-update-record 1 <pid>
//   D <path>          a directory about to be created
//   T <path>          a temporary file about to be written
//   S <n> <path>      the old file about to be set aside as backup entry <n>
//   N <path>          no old file there: a new one about to be renamed in
//   C                 the update is complete: nothing to undo
//
// Paths are relative to the installation, in the native form, with the
// bytes below '!', '%' and DEL written as %XX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarry::updater {

struct RecordedChange {
  enum class Kind { created_directory, temporary_file, set_aside, placed_file } kind;
  std::string path;    // relative to the installation
  std::string backup;  // the backup entry of a set-aside file
};

struct InstallRecord {
  std::uint32_t process_id = 0;
  std::vector<RecordedChange> changes;
  bool complete = false;
};

std::string record_header(std::uint32_t process_id);
std::string record_line(const RecordedChange& change);
inline constexpr std::string_view RECORD_COMPLETE_LINE = "C\n";

// Reads a record. A last line without its line feed (a write cut short) is
// left out. Nothing for a record that is not one of ours, or that names a
// path outside the installation (absolute, "..", an empty component) or
// deeper than ENTRY_DEPTH_LIMIT (no update makes one), or a backup entry that
// is not a number.
std::optional<InstallRecord> parse_install_record(std::string_view text);

// parse_install_record() of a record given piece by piece as it is read
// from its file, so that no more than a line of its text is kept at a time.
class InstallRecordReader {
 public:
  // Takes the next piece; false once what was read is not a record of ours
  // (the rest need not be read). A line longer than any the update writes
  // (RECORD_LINE_LIMIT) is not one.
  bool add(std::string_view piece);
  // What was read, once the last piece is in: nothing for a record that is
  // not ours or that holds no whole line.
  std::optional<InstallRecord> finish();

 private:
  bool line(std::string_view text);
  std::string partial_;
  InstallRecord record_;
  bool header_ = false;
  bool refused_ = false;
};
inline constexpr std::size_t RECORD_LINE_LIMIT = 1024 * 1024;

}  // namespace quarry::updater
