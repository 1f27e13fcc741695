/*
 * Pins the path helpers down with literal inputs and expected strings and touches no files.
 * Answers that depend on the family, such as drive letters or a backslash inside a name, are split
 * by _WIN32, while the extended-length conversion is plain text and its whole table runs on every
 * platform. The table-driven tests put the row's path or name into SCOPED_TRACE, so a failure
 * tells which row broke.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace quarry {
namespace {

TEST(PathTest, JoinAddsOneSeparator) {
  const std::string sep(1, kPathSeparator);
  EXPECT_EQ(join_path("a", "b"), "a" + sep + "b");
  // A slash that is already there is kept as it stands, so this expects "a/b" on Windows too and
  // does not use kPathSeparator.
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  // An empty side adds no separator; otherwise "b" would turn into a rooted path.
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(join_path("a", ""), "a");
}

TEST(PathTest, AbsoluteNameStandsForItself) {
#ifdef _WIN32
  EXPECT_EQ(join_path("C:\\app", "D:\\tool.exe"), "D:\\tool.exe");
  EXPECT_EQ(join_path("C:\\app", "\\\\server\\share\\x"), "\\\\server\\share\\x");
#else
  EXPECT_EQ(join_path("/app", "/usr/bin/tool"), "/usr/bin/tool");
#endif
}

TEST(PathTest, ComponentsOfARelativePath) {
  const struct {
    const char* path;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a/b/c", {"a", "b", "c"}},
      {"a//b/", {"a", "b"}},
      {"./a/./b", {"a", "b"}},
      {"..", {".."}},  // kept: the caller's rules decide about it
#ifdef _WIN32
      {"a\\b/c", {"a", "b", "c"}},
#else
      {"a\\b/c", {"a\\b", "c"}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_components(c.path), c.expected);
  }
}

TEST(PathTest, TemporaryNamesAreFreshAndMarked) {
  const std::string a = temporary_file_name(".quarry-"), b = temporary_file_name(".quarry-");
  EXPECT_NE(a, b);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(a.rfind(".quarry-", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
}

TEST(PathTest, ParentPath) {
  EXPECT_EQ(parent_path("a/b/c"), "a/b");
  // A trailing separator does not count as the last one: "a/b/" has the same parent as "a/b".
  EXPECT_EQ(parent_path("a/b/"), "a");
  // The root keeps its separator, since an empty result would mean that the path has no parent
  // part.
  EXPECT_EQ(parent_path("/x"), "/");
  EXPECT_EQ(parent_path("x"), "");
#ifdef _WIN32
  EXPECT_EQ(parent_path("C:\\x"), "C:\\");
  EXPECT_EQ(parent_path("C:\\data\\r.json"), "C:\\data");
#endif
}

}  // namespace
}  // namespace quarry

namespace quarry {
namespace {

TEST(PathTest, WindowsExtendedLengthForm) {
  const struct {
    const char* name;
    const char* path;
    const char* expected;
  } cases[] = {
      {"drive", "C:\\Users\\me\\AppData\\Local\\Temp\\x", "\\\\?\\C:\\Users\\me\\AppData\\Local\\Temp\\x"},
      {"forward slashes", "C:/Program Files/Quarry/app.exe", "\\\\?\\C:\\Program Files\\Quarry\\app.exe"},
      {"doubled separators and dots", "C:\\a\\\\.\\b\\", "\\\\?\\C:\\a\\b"},
      {"parent steps", "C:\\a\\b\\..\\c\\..\\..\\d", "\\\\?\\C:\\d"},
      {"never above the root", "C:\\..\\..\\x", "\\\\?\\C:\\x"},
      {"drive root", "D:\\", "\\\\?\\D:\\"},
      {"unc", "\\\\server\\share\\dir\\f.txt", "\\\\?\\UNC\\server\\share\\dir\\f.txt"},
      {"unc with slashes", "//server/share/a/../b", "\\\\?\\UNC\\server\\share\\b"},
      {"unc share root", "\\\\server\\share", "\\\\?\\UNC\\server\\share\\"},
      {"already extended", "\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
      {"device", "\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"relative", "a\\b", "a\\b"},
      {"rooted without a drive", "\\a\\b", "\\a\\b"},
      {"drive-relative", "C:a\\b", "C:a\\b"},
      {"empty", "", ""},
  };
  // In the "parent steps" row, b is dropped by the first "..", c by the second and a by the third,
  // which leaves only d below the drive. For a UNC path the server and share together are the
  // root, so the bare share gains a closing backslash just as "D:\" keeps its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_extended_length_path(c.path), c.expected);
  }
}

}  // namespace
}  // namespace quarry

namespace quarry {
namespace {

TEST(PathTest, FileNameIsTheLastComponent) {
  EXPECT_EQ(file_name("a/b/c.txt"), "c.txt");
  EXPECT_EQ(file_name("a/b/"), "b");
  EXPECT_EQ(file_name("name"), "name");
  EXPECT_EQ(file_name("/"), "");
#ifdef _WIN32
  EXPECT_EQ(file_name("C:\\dir\\x.log"), "x.log");
#endif
}

}  // namespace
}  // namespace quarry
