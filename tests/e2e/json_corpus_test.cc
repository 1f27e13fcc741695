// The public JSON conformance files through the record reader, each as the
// value of an unknown key inside an otherwise valid launch request.
#include <gtest/gtest.h>

#include <set>

#include "common/path.h"
#include "helper/launch_settings.h"
#include "platform/platform.h"

namespace quarry {
namespace {

// Each corpus file is wrapped into a launch request and read by the helper's own reader, and the
// file name says what must happen: y_ is accepted, n_ is refused, and i_ is left to the
// implementation. The value sits under a key the reader does not know, so this shows that skipped
// values are checked as strictly as used ones.
const std::string kCorpus = join_path(QUARRY_CORPUS_DIR, "json");

std::string embed(const std::string& value) {
  // The text goes in unescaped: [1] gives "skipped":[1], and a broken value breaks the whole
  // request.
  return "{\"port\":1,\"token\":\"t\",\"parentPid\":0,\"skipped\":" + value + "}";
}

TEST(JsonCorpusTest, AcceptsWhatTheStandardAcceptsAndRefusesTheRest) {
  Result<std::vector<platform::DirectoryEntry>> files = platform::list_directory(kCorpus);
  ASSERT_TRUE(files) << kCorpus;
  // Implementation-defined cases this reader refuses: invalid UTF-8 (it
  // validates) and nesting beyond 128 levels.
  const std::set<std::string> refused_i = {
      "i_string_UTF-8_invalid_sequence.json",
      "i_string_UTF8_surrogate_U+D800.json",
      "i_string_invalid_utf-8.json",
      "i_string_iso_latin_1.json",
      "i_string_lone_utf8_continuation_byte.json",
      "i_string_not_in_unicode_range.json",
      "i_string_overlong_sequence_2_bytes.json",
      "i_string_overlong_sequence_6_bytes.json",
      "i_string_overlong_sequence_6_bytes_null.json",
      "i_string_truncated-utf-8.json",
      "i_string_UTF-16LE_with_BOM.json",
      "i_string_utf16BE_no_BOM.json",
      "i_string_utf16LE_no_BOM.json",
      "i_structure_500_nested_arrays.json",
      "i_structure_UTF-8_BOM_empty_object.json",
  };
  int y = 0, n = 0, i = 0;
  for (const platform::DirectoryEntry& file : *files) {
    const std::string& name = file.name;
    SCOPED_TRACE(name);
    Result<std::string> content = platform::read_file(join_path(kCorpus, name));
    ASSERT_TRUE(content);
    const bool accepted = helper::read_launch_request(embed(*content)).ok();
    if (name.rfind("y_", 0) == 0) {
      ++y;
      EXPECT_TRUE(accepted);
    } else if (name.rfind("n_", 0) == 0) {
      ++n;
      EXPECT_FALSE(accepted);
    } else if (name.rfind("i_", 0) == 0) {
      ++i;
      // Other i_ files are only counted; either result is allowed for them.
      if (refused_i.count(name) != 0) {
        EXPECT_FALSE(accepted);
      }
    }
  }
  // The exact counts catch an incomplete corpus, since an empty folder would otherwise pass
  // without testing anything.
  EXPECT_EQ(y, 95);
  EXPECT_EQ(n, 188);
  EXPECT_EQ(i, 35);
}

}  // namespace
}  // namespace quarry
