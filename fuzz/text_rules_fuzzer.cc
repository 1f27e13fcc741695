// Pure text rules fed with anything: the expiry format, query decoding,
// output line cleaning and splitting, entry names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "control/query.h"
#include "fuzz_check.h"
#include "helper/launch_settings.h"
#include "supervisor/output_lines.h"
#include "updater/entry_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (quarry::helper::parse_expiry_instant(text)) {
    // The length is tested first, which keeps the three index reads inside the text.
    FUZZ_CHECK(text.size() >= 20 && text[4] == '-' && text[7] == '-' && text[13] == ':');
  }

  for (const auto& [key, value] : quarry::control::parse_query(text)) {
    FUZZ_CHECK(quarry::is_valid_utf8(key) && quarry::is_valid_utf8(value));
  }

  const std::string cleaned = quarry::supervisor::clean_output_line(text);
  FUZZ_CHECK(quarry::is_valid_utf8(cleaned));
  // The marker shows that appending keeps what the string already held, and that the returned
  // count covers only the added bytes.
  std::string appended = "|";
  FUZZ_CHECK(quarry::supervisor::append_clean_output_line(text, appended) == cleaned.size());
  FUZZ_CHECK(appended == "|" + cleaned);
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    const auto c = static_cast<unsigned char>(cleaned[i]);
    FUZZ_CHECK(c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
    FUZZ_CHECK(c != 0x7F);
    // U+0080 to U+009F are control characters too, encoded as C2 80 to C2 9F. C2 9B fails here,
    // while C2 A0 passes.
    if (c == 0xC2 && i + 1 < cleaned.size()) FUZZ_CHECK(static_cast<unsigned char>(cleaned[i + 1]) > 0x9F);
  }

  // Splitting at any point gives the same lines as all at once.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::string whole, pieces;
  quarry::supervisor::LineSplitter a, b;
  // The bar after each line makes the boundaries part of the comparison: "ab", "c" gives "ab|c|"
  // but "a", "bc" gives "a|bc|".
  a.feed(text, [&](std::string_view l) { whole.append(l).push_back('|'); });
  a.finish([&](std::string_view l) { whole.append(l).push_back('|'); });
  // The cut runs from 0 to size inclusive, so either piece may be empty. With 10 bytes and a first
  // byte of 25 it is 25 % 11 = 3.
  b.feed(text.substr(0, cut), [&](std::string_view l) { pieces.append(l).push_back('|'); });
  b.feed(text.substr(cut), [&](std::string_view l) { pieces.append(l).push_back('|'); });
  b.finish([&](std::string_view l) { pieces.append(l).push_back('|'); });
  FUZZ_CHECK(whole == pieces);

  if (const std::optional<std::string> path = quarry::updater::enclosed_entry_path(text)) {
    FUZZ_CHECK(path->find(':') == std::string::npos);
    FUZZ_CHECK(path->empty() || (path->front() != '/' && path->front() != '\\'));
    std::size_t start = 0;
    // Equality is allowed for a path ending in a separator: "a/" leaves start at 2, the last part
    // is empty and the loop breaks.
    while (start <= path->size()) {
      const std::size_t end = path->find_first_of("/\\", start);
      const std::string part = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
      FUZZ_CHECK(part != ".." && part != ".");
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return 0;
}
