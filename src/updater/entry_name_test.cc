/*
 * Checks how raw archive names become relative paths. A table gives the exact result for single
 * names, a boundary test counts name length in UTF-16 units, and a sweep over combined pieces
 * looks for results that climb or are rooted. Table paths pass through a helper that swaps '/' for
 * the platform's separator, so one table serves every platform.
 */
#include "updater/entry_name.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/path.h"

namespace quarry::updater {
namespace {

// Expected paths are written with '/'; nullopt means skipped.
std::optional<std::string> native(std::optional<std::string> p) {
  if (p) std::replace(p->begin(), p->end(), '/', kPathSeparator);
  return p;
}

TEST(EntryNameTest, EnclosedEntryPath) {
  struct Case {
    // A std::string rather than a char pointer, so that the case built with length 4 keeps its NUL
    // byte instead of ending at it.
    std::string raw;
    std::optional<std::string> expected;
  };
  const std::string c255(255, 'c');
  // A drive is dropped only at the top: "a/../C:x" is back there when it meets C: and gives x,
  // while "app/C:x.txt" is one level down and is skipped. In "//tmp/moo" both names go as server
  // and share, which leaves an empty path.
  const Case cases[] = {
      {"app/x.txt", "app/x.txt"},
      {"app\\x.txt", "app/x.txt"},
      {"app//x.txt", "app/x.txt"},
      {"./app/./x.txt", "app/x.txt"},
      {"a/../b.txt", "b.txt"},
      {"a\\..\\b.txt", "b.txt"},
      {"../x.txt", std::nullopt},
      {"..\\x.txt", std::nullopt},
      {"a/../../x.txt", std::nullopt},
      {"/app/x.txt", "app/x.txt"},
      {"\\app\\x.txt", "app/x.txt"},
      {"C:/app/x.txt", "app/x.txt"},
      {"C:\\app\\x.txt", "app/x.txt"},
      {"C:app/x.txt", "app/x.txt"},
      {"C:C:x", "x"},
      {"app/C:x.txt", std::nullopt},
      {"app/x:y.txt", std::nullopt},
      {"a/../C:x", "x"},
      {"//server/share/x.txt", "x.txt"},
      {"\\\\server\\share\\x.txt", "x.txt"},
      {"\\\\?\\C:\\x.txt", "x.txt"},
      {"\\\\?\\UNC\\server\\share\\x.txt", "x.txt"},
      {"\\\\.\\device\\x.txt", "x.txt"},
      {"//tmp/moo", ""},
      {"app/", "app"},
      {"", ""},
      {"con", std::nullopt},
      {"con.txt", std::nullopt},
      {"Com1.log", std::nullopt},
      {"LPT9", std::nullopt},
      {"aux .txt", std::nullopt},
      {"NUL.tar.gz", std::nullopt},
      {"app/CONIN$", std::nullopt},
      {"clock$.x", std::nullopt},
      {"COM\xC2\xB9", std::nullopt},          // COM¹
      {"LPT\xE2\x81\xB9.txt", std::nullopt},  // LPT⁹
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM0", "COM0"},
      {"nul1.txt", "nul1.txt"},
      {"readme.", std::nullopt},
      {"name ", std::nullopt},
      {"dir./x", std::nullopt},
      {"a<b", std::nullopt},
      {"a|b", std::nullopt},
      {"a?b", std::nullopt},
      {"a*b", std::nullopt},
      {"a\"b", std::nullopt},
      {"tab\there", std::nullopt},
      {"del\x7F", std::nullopt},
      {std::string("te\0t", 4), std::nullopt},
      {c255, c255},
      {std::string(256, 'c'), std::nullopt},
      {"~tilde~", "~tilde~"},
      {"Turmion K\xC3\xA4til\xC3\xB6t/x", "Turmion K\xC3\xA4til\xC3\xB6t/x"},
      // Not UTF-8: decoded as code page 437.
      {"caf\x82.txt", "caf\xC3\xA9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // Optionals are compared, so a skipped name does not pass for an empty path.
    EXPECT_EQ(enclosed_entry_path(c.raw), native(c.expected));
  }
}

TEST(EntryNameTest, LengthCountsUtf16Units) {
  // 128 characters outside the BMP take 256 UTF-16 units.
  std::string emoji;
  // 127 of these are 254 units but 508 bytes, so a limit counted in bytes would refuse the first
  // name below.
  for (int i = 0; i < 127; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(is_valid_windows_file_name(emoji + "a"));    // 255 units
  EXPECT_FALSE(is_valid_windows_file_name(emoji + "ab"));  // 256 units
  EXPECT_FALSE(is_valid_windows_file_name(emoji + "\xF0\x9F\x98\x80"));
}

TEST(EntryNameTest, NeverLeavesItsRoot) {
  // Every mix of these pieces gives a path without '..' or a root.
  const char* pieces[] = {"..", ".", "a", "C:", "/", "\\", "b:", "c"};
  for (const char* p1 : pieces) {
    for (const char* p2 : pieces) {
      for (const char* p3 : pieces) {
        // Eight pieces in three places give 512 names; separator pieces make runs, as "/", "/" and
        // "a" give "////a".
        const std::string raw = std::string(p1) + "/" + p2 + "/" + p3;
        const std::optional<std::string> path = enclosed_entry_path(raw);
        if (!path) continue;
        SCOPED_TRACE(raw);
        EXPECT_EQ(path->find(".."), std::string::npos);
        EXPECT_EQ(path->find(':'), std::string::npos);
        // front() needs a non-empty string, and an empty path is a valid result here.
        EXPECT_FALSE(!path->empty() && (path->front() == '/' || path->front() == '\\'));
      }
    }
  }
}

}  // namespace
}  // namespace quarry::updater
