/*
 * Turns the raw name of an archive entry into a relative path that stays below the directory it is
 * joined to, or refuses it. The bytes are first decoded to UTF-8, then split into prefixes, "."
 * and ".." steps and plain names. Leading prefixes are dropped, ".." steps are resolved on the
 * text alone, and each plain name must pass the Windows file name rules on whatever platform this
 * runs. The file system is not consulted.
 */
#include "updater/entry_name.h"

#include <vector>

#include "common/path.h"
#include "common/text.h"

namespace quarry::updater {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A prefix is whatever would anchor a path elsewhere: a drive, a UNC or device start, or the root
// separator.
enum class Kind { prefix, current, parent, normal };
struct Component {
  Kind kind;
  std::string_view text;
};

// Length of the text up to the next separator.
std::size_t until_separator(std::string_view s, std::size_t from) {
  // The result is an index into `s`, not a count from `from`; it is s.size() when no separator
  // follows.
  std::size_t end = from;
  while (end < s.size() && !is_separator(s[end])) ++end;
  return end;
}

// Length of the leading prefix (drive, verbatim, device or UNC) or 0.
std::size_t prefix_length(std::string_view s) {
  // Either slash counts, so "//server/share/x" has the prefix "//server/share" and leaves "/x".
  if (s.size() >= 2 && is_separator(s[0]) && is_separator(s[1])) {
    if (s.size() >= 4 && (s[2] == '?' || s[2] == '.') && is_separator(s[3])) {
      const std::size_t rest = 4;
      if (s[2] == '.') return until_separator(s, rest);  // \\.\device
      // \\?\UNC\server\share, \\?\C:, \\?\anything
      if (s.substr(rest, 3) == "UNC" && (s.size() == rest + 3 || is_separator(s[rest + 3]))) {
        if (s.size() == rest + 3) return s.size();
        std::size_t end = until_separator(s, rest + 4);
        if (end < s.size()) end = until_separator(s, end + 1);
        return end;
      }
      // Ends right after the colon, so "\\?\C:x" still leaves "x" to be checked as a name.
      if (s.size() >= rest + 2 && is_letter(s[rest]) && s[rest + 1] == ':') return rest + 2;
      return until_separator(s, rest);
    }
    // \\server\share
    std::size_t end = until_separator(s, 2);
    if (end < s.size()) end = until_separator(s, end + 1);
    return end;
  }
  if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':') return 2;
  return 0;
}

void add_component(std::vector<Component>& out, std::string_view text) {
  // Doubled or trailing separators yield empty pieces: "a//b/" is just "a" and "b".
  if (text.empty()) return;
  // Drive designators at the start of a component ("C:x") form a prefix of
  // their own; what follows is looked at separately.
  std::size_t designators = 0;
  while (designators + 2 <= text.size() && is_letter(text[designators]) && text[designators + 1] == ':') {
    designators += 2;
  }
  if (designators > 0) {
    out.push_back({Kind::prefix, text.substr(0, designators)});
    text.remove_prefix(designators);
    if (text.empty()) return;
  }
  if (text == ".") {
    out.push_back({Kind::current, text});
  } else if (text == "..") {
    out.push_back({Kind::parent, text});
  } else {
    out.push_back({Kind::normal, text});
  }
}

// The components are views into `s`, which must outlive them.
std::vector<Component> split_components(std::string_view s) {
  std::vector<Component> out;
  const std::size_t prefix = prefix_length(s);
  if (prefix > 0) out.push_back({Kind::prefix, s.substr(0, prefix)});
  std::size_t at = prefix;
  if (at < s.size() && is_separator(s[at])) {
    out.push_back({Kind::prefix, s.substr(at, 1)});  // the root
    ++at;
  }
  while (at < s.size()) {
    const std::size_t end = until_separator(s, at);
    add_component(out, s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Compares only what precedes the first dot or colon, without trailing spaces and regardless of
// ASCII case: "nul .txt" is reserved, "null.txt" is not.
bool is_reserved_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find_first_of(".:"));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  // Sizes are in bytes: "CON" is the shortest match, "CONOUT$" the longest.
  if (stem.size() < 3 || stem.size() > 7) return false;
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$", "CONFIG$"}) {
    if (upper == name) return true;
  }
  if (upper.size() < 4) return false;
  const std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three, then superscript four to nine.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3" ||
         (digit.size() == 3 && digit[0] == '\xE2' && digit[1] == '\x81' &&
          static_cast<unsigned char>(digit[2]) >= 0xB4 && static_cast<unsigned char>(digit[2]) <= 0xB9);
}

}  // namespace

// A single invalid sequence makes the whole name CP437; the two are never mixed.
std::string decode_entry_name(std::string_view raw) {
  return is_valid_utf8(raw) ? std::string(raw) : cp437_to_utf8(raw);
}

bool is_valid_windows_file_name(std::string_view component) {
  if (component.empty() || component.find_first_of("/\\") != std::string_view::npos) return false;
  // Counted in UTF-16 units, as Windows does, not in UTF-8 bytes.
  if (utf16_length(component) > 255) return false;
  if (component.find_first_of("<>:\"/\\|?*") != std::string_view::npos) return false;
  for (const char c : component) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  // Windows drops these endings, so "a." would land on the file "a".
  if (component.back() == '.' || component.back() == ' ') return false;
  return !is_reserved_device_name(component);
}

std::optional<std::string> enclosed_entry_path(std::string_view raw) {
  const std::string name = decode_entry_name(raw);
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  for (const Component& c : split_components(name)) {
    switch (c.kind) {
      case Kind::prefix:
        // A prefix is dropped only while no name is kept: "C:/x" gives "x", "a/C:x" is refused.
        if (!kept.empty()) return std::nullopt;
        break;
      case Kind::current:
        break;
      case Kind::parent:
        // "a/../b" gives "b", but "a/../../b" would climb out.
        if (kept.empty()) return std::nullopt;
        kept.pop_back();
        break;
      case Kind::normal:
        if (!is_valid_windows_file_name(c.text)) return std::nullopt;
        kept.push_back(c.text);
        break;
    }
  }
  std::string out;
  for (const std::string_view part : kept) {
    if (!out.empty()) out.push_back(kPathSeparator);
    out.append(part);
  }
  // Empty, not nullopt, when no name is left, as for "/" or "a/..".
  return out;
}

// Counts runs of non-separators: "a//b/" has depth 2, an empty path 0.
std::size_t path_depth(std::string_view relative) {
  std::size_t depth = 0;
  bool in_name = false;
  for (const char c : relative) {
    const bool separator = is_path_separator(c);
    if (!separator && !in_name) ++depth;
    in_name = !separator;
  }
  return depth;
}

}  // namespace quarry::updater
