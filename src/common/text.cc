/*
 * Converts and checks text between UTF-8, UTF-16 and code page 437, byte by byte and without any
 * shared state. The UTF-8 readers all rest on one scanner: classify gives the rules for a lead
 * byte, well_formed_prefix applies them, and two thin wrappers turn its answer into "length of a
 * valid character" or "length of a bad part to skip". Callers ask for the valid length first and
 * decode or copy only when it is not 0. Because the strict and the lossy functions share this
 * scanner, they agree on what is malformed.
 */
#include "common/text.h"

#include <algorithm>
#include <array>

namespace quarry {
namespace {

// What a lead byte asks for: the sequence length and the allowed range of
// the second byte (Unicode 15, table 3-7), so that overlong forms,
// surrogates and values above U+10FFFF are refused. Length 0: not a lead.
struct Lead {
  std::size_t length;
  // Inclusive bounds for the second byte only; later bytes may be anything from 0x80 to 0xBF. They
  // are not read when the length is 0 or 1.
  unsigned char lo, hi;
};

Lead classify(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  // This must stay ahead of the E1 to EF range, which contains ED; behind it, ED A0 80 would be
  // accepted as an encoded surrogate.
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  // Continuation bytes, C0, C1 and everything from F5 up end here.
  return {0, 0, 0};
}

// How many bytes of the sequence at `s[i]` are well formed (at least 1 when
// `s[i]` is a lead byte), and whether they make a whole character.
std::size_t well_formed_prefix(std::string_view s, std::size_t i, bool* complete) {
  // The index must lie inside the string; there is no check here, and the callers' loops keep to
  // it.
  const Lead lead = classify(static_cast<unsigned char>(s[i]));
  *complete = lead.length == 1;
  if (lead.length <= 1) return lead.length;
  std::size_t k = 1;
  while (k < lead.length && i + k < s.size()) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has narrowed bounds. For E2 82 followed by "x" the loop stops at k = 2,
    // so the result is 2 with complete false.
    if (t < (k == 1 ? lead.lo : 0x80) || t > (k == 1 ? lead.hi : 0xBF)) break;
    ++k;
  }
  *complete = k == lead.length;
  return k;
}

// Length of the valid sequence at `s[i]`, or 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  bool complete = false;
  const std::size_t n = well_formed_prefix(s, i, &complete);
  return complete ? n : 0;
}

// Length of the maximal prefix of an invalid sequence (at least 1), so that
// each such prefix becomes exactly one U+FFFD.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
  bool complete = false;
  // A byte that is no lead gives a prefix of 0; raising it to 1 is what lets the decoding loops
  // move on instead of spinning on that byte.
  return std::max<std::size_t>(1, well_formed_prefix(s, i, &complete));
}

// Needs a length that valid_sequence_length returned for this index and that is not 0: nothing is
// checked again, and any length other than 1 to 3 reads four bytes. For E2 82 AC the parts are
// 0x2000, 0x80 and 0x2C, together U+20AC.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return (char32_t(b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return (char32_t(b(i) & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return (char32_t(b(i) & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

// Indexed by the byte minus 0x80, so the order is the mapping: inserting or dropping an entry
// shifts all that follow.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Takes a decoded character, not a byte: 0xA0 here is U+00A0, which UTF-8 writes as C2 A0.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size; the result can grow past it, since one bad byte becomes three.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_length(bytes, i);
    }
  }
  return out;
}

// The value is not checked, so a surrogate or a value above U+10FFFF would be written out as
// malformed UTF-8. For U+00E9 the two bytes are 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The size test comes first so that a high surrogate at the very end does not read past the
      // text.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // Steps over the low half; the loop's own increment steps over the high one.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = valid_sequence_length(text, i);
    if (n == 0) {
      out.push_back(0xFFFD);
      i += invalid_prefix_length(text, i);
      continue;
    }
    const char32_t c = decode_at(text, i, n);
    if (c >= 0x10000) {
      // The reverse split: U+1F600 less 0x10000 is 0xF600, whose upper bits are 0x3D and lower ten
      // bits 0x200, giving D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += n;
  }
  return out;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = valid_sequence_length(utf8, i);
    if (n == 0) n = invalid_prefix_length(utf8, i);
    // Only characters of four bytes need a surrogate pair. A bad prefix is at most three bytes
    // long, so it counts as one unit, matching the single U+FFFD that utf8_to_utf16 writes for it.
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // Where char is signed, the high half would be negative, pass the test below 0x80 and miss the
    // table.
    const auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(kCp437High[b - 0x80]));
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folded by hand rather than by the C library, so the locale plays no part and bytes of
    // non-ASCII characters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's text and lives only as long as that does. Malformed bytes
// at either end stop the trimming there and are kept.
std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = valid_sequence_length(s, begin);
    if (n == 0 || !is_white_space(decode_at(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    // Goes back over continuation bytes, at most four bytes in all and never into the part already
    // trimmed at the front.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    const std::size_t n = valid_sequence_length(s, start);
    // The sequence must reach exactly to the end. With a space followed by a stray 0x80, start
    // lands on the space with n = 1 against a span of 2, so nothing is cut; a malformed tail also
    // stops here before decode_at could see a length of 0.
    if (n != end - start || !is_white_space(decode_at(s, start, n))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quarry
