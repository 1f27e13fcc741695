// The bounded, numbered buffer of output lines captured while a launch of
// sing-box starts up. Not thread-safe by itself: it lives inside the
// SupervisorState and is used with the supervisor lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/helper_records.h"

namespace quarry::supervisor {

inline constexpr std::size_t STARTUP_LOG_CAPACITY = 128;
inline constexpr std::size_t STARTUP_LINE_LIMIT = 2048;
inline constexpr std::string_view TRUNCATION_MARK = "...";
inline constexpr std::string_view TAIL_SEPARATOR = " | ";

using records::StartupLogEntry;

struct StartupLogsAfter {
  std::vector<StartupLogEntry> entries;
  bool gap = false;
};

class StartupLogBuffer {
 public:
  // Empties the buffer; the next stored line gets sequence 1.
  void reset();
  // Appends a line, cut to STARTUP_LINE_LIMIT bytes (at a UTF-8 character
  // boundary) plus "..." when longer; drops the oldest beyond the capacity.
  void store(std::string_view text);
  // Stores `lines` in order, leaving the buffer as store() one by one would:
  // lines the capacity would drop at once only take their sequence numbers.
  void store_all(const std::vector<std::string_view>& lines);
  // The last `n` messages, oldest first, joined by " | "; nothing when empty.
  std::optional<std::string> tail(std::size_t n) const;
  // Copies of the entries after `after`, and whether an entry the caller has
  // not seen was dropped before it could be read.
  StartupLogsAfter after(std::uint64_t after) const;

  std::size_t size() const { return count_; }
  std::uint64_t next_sequence() const { return next_sequence_; }

 private:
  // The i-th oldest entry held.
  const StartupLogEntry& entry(std::size_t i) const;

  std::vector<StartupLogEntry> slots_;  // a ring of at most STARTUP_LOG_CAPACITY
  std::size_t oldest_ = 0;              // slot of the oldest entry
  std::size_t count_ = 0;
  std::uint64_t next_sequence_ = 1;
};

// The first `limit` bytes of `text`, or fewer so that no UTF-8 character is
// split.
std::string_view cut_at_character(std::string_view text, std::size_t limit);

}  // namespace quarry::supervisor
