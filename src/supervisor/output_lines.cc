#include "supervisor/output_lines.h"

#include "common/text.h"

namespace quarry::supervisor {
namespace {

bool is_digit_or_semicolon(char c) { return (c >= '0' && c <= '9') || c == ';'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// From `from`, passes digits and ';'; returns the index just past the
// closing letter, or 0 when the run does not end at a letter.
std::size_t sequence_end(std::string_view s, std::size_t from) {
  std::size_t j = from;
  while (j < s.size() && is_digit_or_semicolon(s[j])) ++j;
  return j < s.size() && is_ascii_letter(s[j]) ? j + 1 : 0;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Printable ASCII without an escape sequence whose ESC was lost (sing-box's
// "[0042]" is none): nothing to decode, drop or remove.
bool is_plain_ascii(std::string_view s) {
  bool printable = true;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    printable &= u >= 0x20 && u < 0x7F;
  }
  if (!printable) return false;
  for (std::size_t at = s.find('['); at != std::string_view::npos; at = s.find('[', at + 1)) {
    if (at + 1 < s.size() && is_digit_or_semicolon(s[at + 1]) && sequence_end(s, at + 1) != 0) return false;
  }
  return true;
}

// The general cleaning of a line without its line ending: decode, drop the
// escape sequences and control characters. Not trimmed yet.
std::string clean_any_line(std::string_view line) {
  const std::string text = utf8_lossy(line);
  const std::string_view s(text);

  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\x1B' && i + 1 < s.size() && s[i + 1] == '[') {
      if (const std::size_t end = sequence_end(s, i + 2)) {
        i = end;
        continue;
      }
    } else if (c == '[' && i + 1 < s.size() && is_digit_or_semicolon(s[i + 1])) {
      if (const std::size_t end = sequence_end(s, i + 1)) {  // an escape whose ESC was lost
        i = end;
        continue;
      }
    }
    const auto lead = static_cast<unsigned char>(c);
    const std::size_t n = sequence_length(lead);
    if (n == 1) {
      if (c == '\t' || c == '\n' || c == '\r' || (lead >= 0x20 && lead != 0x7F)) out.push_back(c);
    } else if (!(lead == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F)) {
      out.append(s.substr(i, n));  // everything but the C1 controls U+0080..U+009F
    }
    i += n;
  }
  return out;
}

}  // namespace

std::size_t append_clean_output_line(std::string_view raw, std::string& out) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // The common line is trimmed straight into `out`: one pass, one copy.
  const bool plain = is_plain_ascii(raw);
  const std::string cleaned = plain ? std::string() : clean_any_line(raw);
  const std::string_view text = trim_unicode_whitespace(plain ? raw : std::string_view(cleaned));
  out.append(text);
  return text.size();
}

std::string clean_output_line(std::string_view raw) {
  std::string out;
  append_clean_output_line(raw, out);
  return out;
}

}  // namespace quarry::supervisor
