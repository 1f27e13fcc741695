// Turning sing-box's output bytes into log lines: splitting on line feeds
// and cleaning each line of escape sequences and control characters. Pure.
#pragma once

#include <string>
#include <string_view>

namespace quarry::supervisor {

// One raw line (with or without its line ending) as the text that is
// logged and stored: trailing LF and then CR removed, decoded as UTF-8 with
// U+FFFD for invalid bytes, "ESC [ digits/; letter" sequences removed (also
// those whose ESC was lost), other control characters but TAB, LF and CR
// dropped, white space trimmed at both ends. May be empty.
std::string clean_output_line(std::string_view raw);

// Appends clean_output_line(raw) to `out` (without a copy of its own for the
// common plain line); returns the length appended.
std::size_t append_clean_output_line(std::string_view raw, std::string& out);

// Collects bytes into lines ending at LF. Lines may be longer than any read;
// the pending line grows without limit.
class LineSplitter {
 public:
  // Calls `on_line(line)` for each complete line in `data` (with its LF).
  template <class F>
  void feed(std::string_view data, F&& on_line) {
    while (!data.empty()) {
      const std::size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(data);
        return;
      }
      if (pending_.empty()) {
        on_line(data.substr(0, lf + 1));
      } else {
        pending_.append(data.substr(0, lf + 1));
        on_line(std::string_view(pending_));
        pending_.clear();
      }
      data.remove_prefix(lf + 1);
    }
  }
  // At the end of the stream: the last line without its LF, if any.
  template <class F>
  void finish(F&& on_line) {
    if (!pending_.empty()) on_line(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

}  // namespace quarry::supervisor
