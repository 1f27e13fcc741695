#include "updater/install_record.h"

#include <gtest/gtest.h>

#include "common/path.h"
#include "updater/entry_name.h"

namespace quarry::updater {
namespace {

using Kind = RecordedChange::Kind;

TEST(InstallRecordTest, LinesReadBackAsWritten) {
  const std::string odd = std::string("dir") + kPathSeparator + "a name with spaces,\n a line feed and 100%";
  const std::vector<RecordedChange> changes = {
      {Kind::created_directory, "dir"},
      {Kind::temporary_file, "dir" + std::string(1, kPathSeparator) + ".quarry-update-1.tmp"},
      {Kind::set_aside, odd, "0"},
      {Kind::placed_file, odd},
  };
  std::string text = record_header(4242);
  for (const RecordedChange& c : changes) text += record_line(c);
  const std::optional<InstallRecord> record = parse_install_record(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->process_id, 4242u);
  EXPECT_FALSE(record->complete);
  ASSERT_EQ(record->changes.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(record->changes[i].kind, changes[i].kind);
    EXPECT_EQ(record->changes[i].path, changes[i].path);
    EXPECT_EQ(record->changes[i].backup, changes[i].backup);
  }
  EXPECT_TRUE(parse_install_record(text + std::string(RECORD_COMPLETE_LINE))->complete);
}

// Read piece by piece (as recovery reads a file), a record reads as it does
// whole, wherever the pieces end; a line longer than any the update writes
// is refused without being kept.
TEST(InstallRecordTest, ReadInPiecesAsWhole) {
  const std::string text = record_header(7) + record_line({Kind::created_directory, "d"}) +
                           record_line({Kind::set_aside, "d" + std::string(1, kPathSeparator) + "a b", "3"}) +
                           record_line({Kind::placed_file, "n"}) + std::string(RECORD_COMPLETE_LINE) + "T cut";
  for (std::size_t size : {1u, 2u, 5u, 16u, 1000u}) {
    SCOPED_TRACE(size);
    InstallRecordReader reader;
    for (std::size_t at = 0; at < text.size(); at += size) {
      ASSERT_TRUE(reader.add(std::string_view(text).substr(at, size)));
    }
    const std::optional<InstallRecord> record = reader.finish();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->process_id, 7u);
    EXPECT_TRUE(record->complete);
    ASSERT_EQ(record->changes.size(), 3u);
    EXPECT_EQ(record->changes[1].backup, "3");
  }
  InstallRecordReader long_line;
  EXPECT_TRUE(long_line.add(record_header(1) + "N "));
  const std::string piece(64 * 1024, 'x');
  bool refused = false;
  for (std::size_t read = 0; read <= RECORD_LINE_LIMIT && !refused; read += piece.size())
    refused = !long_line.add(piece);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(long_line.finish());
}

TEST(InstallRecordTest, ALineCutShortWasNeverActedOn) {
  const std::string text = record_header(1) + "N a.txt\nS 0 b.t";
  const std::optional<InstallRecord> record = parse_install_record(text);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->changes.size(), 1u);
  EXPECT_EQ(record->changes[0].path, "a.txt");
}

// A record lies in a folder its users may write: nothing in it may name a
// path outside the installation or a backup entry outside the backup.
TEST(InstallRecordTest, RecordsThatAreNotOursOrLeadOutsideAreRefused) {
  const std::string sep(1, kPathSeparator);
  const std::string refused[] = {
      "",
      "not a record\n",
      "quarry-update-record 2 1\n",
      "quarry-update-record 1 x\n",
      record_header(1) + "N ..\n",
      record_header(1) + "N a" + sep + ".." + sep + ".." + sep + "b\n",
      record_header(1) + "T " + (kPathSeparator == '/' ? "/etc/passwd" : "C:\\Windows\\x") + "\n",
      record_header(1) + "D a" + sep + sep + "b\n",
      record_header(1) + "N C:x\n",              // a drive-relative path on Windows
      record_header(1) + "N a" + sep + "b:s\n",  // an alternate data stream on Windows
      record_header(1) + "S ../0 a\n",
      record_header(1) + "S 0\n",
      record_header(1) + "X a\n",
      record_header(1) + "N a%2\n",
      record_header(1) + "N a%zz\n",
      [&] {  // deeper than any update goes
        std::string deep;
        for (std::size_t i = 0; i <= ENTRY_DEPTH_LIMIT; ++i) deep += "d" + sep;
        return record_header(1) + "D " + deep + "x\n";
      }(),
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_install_record(text)) << text.substr(0, 200);
  // As deep as an entry may be: read.
  std::string deepest;
  for (std::size_t i = 1; i < ENTRY_DEPTH_LIMIT; ++i) deepest += "d" + sep;
  EXPECT_TRUE(parse_install_record(record_header(1) + "D " + deepest + "x\n"));
}

}  // namespace
}  // namespace quarry::updater
