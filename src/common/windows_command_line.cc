/*
 * Splits a Windows command line into arguments and builds one that splits back into the same
 * arguments. The splitter works on UTF-16 in two passes over one index, first the program name and
 * then the rest under the backslash and quote rules; conversion to UTF-8 comes afterwards,
 * argument by argument. The quoting side mirrors the second pass, so a change to one needs the
 * matching change in the other.
 */
#include "common/windows_command_line.h"

#include <utility>

#include "common/text.h"

namespace quarry {
namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kBackslash = u'\\';

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> split_windows_command_line(std::u16string_view line) {
  std::vector<std::u16string> out;
  std::size_t i = 0;

  std::u16string program;
  bool in_quotes = false;
  for (; i < line.size(); ++i) {
    const char16_t c = line[i];
    if (c == kQuote) {
      in_quotes = !in_quotes;
    } else if (is_blank(c) && !in_quotes) {
      // Skips just this one blank; the loop for the arguments drops further ones.
      ++i;
      break;
    } else {
      program.push_back(c);
    }
  }
  // Pushed even when empty, so the result has at least one element and an empty line gives one
  // empty name.
  out.push_back(std::move(program));

  std::u16string current;
  in_quotes = false;
  bool was_in_quotes = false;  // so that "" gives an empty argument
  while (i < line.size()) {
    const char16_t c = line[i];
    if (is_blank(c) && !in_quotes) {
      if (!current.empty() || was_in_quotes) out.push_back(std::exchange(current, {}));
      was_in_quotes = false;
      ++i;
    } else if (c == kBackslash) {
      std::size_t count = 0;
      while (i < line.size() && line[i] == kBackslash) {
        ++count;
        ++i;
      }
      // Three backslashes and a quote give one backslash and a literal quote. With an even count
      // the quote is left unread, and the next turn of the loop opens or closes the group with it.
      if (i < line.size() && line[i] == kQuote) {
        current.append(count / 2, kBackslash);
        if (count % 2 == 1) {
          current.push_back(kQuote);
          ++i;
        }
      } else {
        current.append(count, kBackslash);
      }
    } else if (c == kQuote && in_quotes) {
      if (i + 1 < line.size() && line[i + 1] == kQuote) {
        current.push_back(kQuote);
        i += 2;
      } else {
        in_quotes = false;
        ++i;
      }
    } else if (c == kQuote) {
      in_quotes = true;
      was_in_quotes = true;
      ++i;
    } else {
      current.push_back(c);
      ++i;
    }
  }
  if (!current.empty() || was_in_quotes) out.push_back(std::move(current));
  return out;
}

std::optional<std::vector<std::string>> windows_command_line_arguments(std::u16string_view line) {
  std::vector<std::u16string> parts = split_windows_command_line(line);
  std::vector<std::string> out;
  out.reserve(parts.size());
  // Starts at 1 to leave out the program name, which is therefore never converted.
  for (std::size_t k = 1; k < parts.size(); ++k) {
    std::optional<std::string> utf8 = utf16_to_utf8(parts[k]);
    if (!utf8) return std::nullopt;
    out.push_back(std::move(*utf8));
  }
  return out;
}

std::string quote_windows_argument(std::string_view argument) {
  // An empty argument must be quoted or it would vanish between the blanks. Backslashes alone need
  // no quotes, being literal unless a quote follows.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubles the pending backslashes and adds one to escape the quote: one backslash before a
      // quote becomes three.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // they precede the closing quote
  out.push_back('"');
  return out;
}

std::string build_windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  // The program name is split by the simpler rule (quotes only group), so it
  // is quoted whole; a quote cannot occur in a Windows path.
  std::string line = "\"" + std::string(program) + "\"";
  for (const std::string& argument : arguments) {
    line.push_back(' ');
    line.append(quote_windows_argument(argument));
  }
  return line;
}

}  // namespace quarry
