/*
 * Checks the text helpers with bytes written as hex escapes, so that the results do not depend on
 * the encoding of the source. Malformed UTF-8 is tried both ways: the validity table expects a
 * refusal, and the lossy test expects a fixed number of replacements. The conversions are checked
 * against known values as well as by round trip.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace quarry {
namespace {

TEST(TextTest, Utf8Validity) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that the row with the embedded nul keeps all three
    // of its bytes.
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "hello", true},
      {"two-byte", "\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xE2\x82", false},
      {"latin-1 byte", "caf\xE9", false},
      {"nul is valid", std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(TextTest, LossyDecodingReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "x"),
            "\xEF\xBF\xBDx");
  // Each byte of an encoded surrogate is invalid on its own.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Looks only at the outcome: however the bad bytes are grouped, the output has to be valid
  // UTF-8.
  EXPECT_TRUE(is_valid_utf8(utf8_lossy("\xC0\xAF\xF4\x90\x80\x80\x80")));
}

TEST(TextTest, Utf16RoundTripAndUnpairedSurrogates) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  const std::u16string wide = utf8_to_utf16(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8(wide), text);
  // One unit each for the first three characters and two for the last, from ten bytes of UTF-8.
  EXPECT_EQ(utf16_length(text), 5u);
  EXPECT_FALSE(utf16_to_utf8(std::u16string{u'a', 0xD800}));
  EXPECT_FALSE(utf16_to_utf8(std::u16string{0xDC00, u'a'}));
  // The last two units would form a pair, but the first high surrogate is followed by another high
  // one, so the whole text is refused.
  EXPECT_FALSE(utf16_to_utf8(std::u16string{0xD800, 0xD800, 0xDC00}));
}

TEST(TextTest, Cp437HighHalf) {
  EXPECT_EQ(cp437_to_utf8("\x80\x81\x82"), "\xC3\x87\xC3\xBC\xC3\xA9");  // Çüé
  EXPECT_EQ(cp437_to_utf8("\xE1"), "\xC3\x9F");                          // ß
  EXPECT_EQ(cp437_to_utf8("\xB3\xC4"), "\xE2\x94\x82\xE2\x94\x80");      // │─
  EXPECT_EQ(cp437_to_utf8("\xFF"), "\xC2\xA0");                          // no-break space
  EXPECT_EQ(cp437_to_utf8("plain.txt"), "plain.txt");
  std::string all;
  // The counter is an int because an unsigned char could never reach 256 and end the loop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_TRUE(is_valid_utf8(cp437_to_utf8(all)));
}

TEST(TextTest, AsciiCaseAndUnicodeTrim) {
  EXPECT_TRUE(equals_ignore_ascii_case("--QUARRY-UPDATE", "--quarry-update"));
  EXPECT_FALSE(equals_ignore_ascii_case("--quarry-updatex", "--quarry-update"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // only A-Z fold
  // Only the ends are trimmed; the space inside stays.
  EXPECT_EQ(trim_unicode_whitespace(" \t tok en\n"), "tok en");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic and no-break spaces
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

}  // namespace
}  // namespace quarry
