#include "common/path.h"

#include <gtest/gtest.h>

namespace quarry {
namespace {

TEST(PathTest, JoinAddsOneSeparator) {
  const std::string sep(1, kPathSeparator);
  EXPECT_EQ(join_path("a", "b"), "a" + sep + "b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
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

TEST(PathTest, ParentPath) {
  EXPECT_EQ(parent_path("a/b/c"), "a/b");
  EXPECT_EQ(parent_path("a/b/"), "a");
  EXPECT_EQ(parent_path("/x"), "/");
  EXPECT_EQ(parent_path("x"), "");
#ifdef _WIN32
  EXPECT_EQ(parent_path("C:\\x"), "C:\\");
  EXPECT_EQ(parent_path("C:\\data\\r.json"), "C:\\data");
#endif
}

}  // namespace
}  // namespace quarry
