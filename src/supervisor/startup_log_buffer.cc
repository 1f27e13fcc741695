/*
 * Keeps the newest output lines in a ring, under sequence numbers that go on counting when lines
 * are dropped. Both ways of storing write behind the newest entry; both ways of reading go through
 * entry(), which turns an age into a slot. oldest_ moves only once the ring is full, so until then
 * the entries fill the slots from 0 up.
 */
#include "supervisor/startup_log_buffer.h"

namespace quarry::supervisor {

std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // With limit 2, "a\xC3\xA9" has a continuation byte at index 2, so end goes back to 1 and "a" is
  // left.
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void StartupLogBuffer::reset() {
  count_ = 0;
  oldest_ = 0;
  next_sequence_ = 1;
}

const StartupLogEntry& StartupLogBuffer::entry(std::size_t i) const {
  return slots_[(oldest_ + i) % STARTUP_LOG_CAPACITY];
}

void StartupLogBuffer::store(std::string_view text) {
  // A full ring overwrites its oldest slot, whose string keeps its memory:
  // a flood of lines costs no allocation per line.
  StartupLogEntry* slot;
  if (count_ < STARTUP_LOG_CAPACITY) {
    // Slots outlive a reset, so the vector grows only when a count is reached for the first time.
    if (slots_.size() <= count_) slots_.resize(count_ + 1);
    slot = &slots_[(oldest_ + count_) % STARTUP_LOG_CAPACITY];
    ++count_;
  } else {
    slot = &slots_[oldest_];
    oldest_ = (oldest_ + 1) % STARTUP_LOG_CAPACITY;
  }
  slot->sequence = next_sequence_++;
  if (text.size() > STARTUP_LINE_LIMIT) {
    slot->message.assign(cut_at_character(text, STARTUP_LINE_LIMIT));
    slot->message.append(TRUNCATION_MARK);
  } else {
    slot->message.assign(text);
  }
}

void StartupLogBuffer::store_all(const std::vector<std::string_view>& lines) {
  std::size_t first = 0;
  if (lines.size() > STARTUP_LOG_CAPACITY) {
    first = lines.size() - STARTUP_LOG_CAPACITY;
    // Of 300 lines the first 172 are skipped, yet their numbers are used up, so a reader still
    // sees the gap.
    next_sequence_ += first;
  }
  for (std::size_t i = first; i < lines.size(); ++i) store(lines[i]);
}

std::optional<std::string> StartupLogBuffer::tail(std::size_t n) const {
  if (count_ == 0) return std::nullopt;
  const std::size_t first = count_ > n ? count_ - n : 0;
  std::string out;
  for (std::size_t i = first; i < count_; ++i) {
    if (i != first) out.append(TAIL_SEPARATOR);
    out.append(entry(i).message);
  }
  return out;
}

StartupLogsAfter StartupLogBuffer::after(std::uint64_t after) const {
  StartupLogsAfter out;
  if (count_ == 0) return out;
  const std::uint64_t first = entry(0).sequence;
  // first - 1 is the newest dropped number: with first at 3, a caller at 1 has missed entry 2, a
  // caller at 2 nothing.
  out.gap = first >= 2 && after < first - 1;
  for (std::size_t i = 0; i < count_; ++i) {
    if (entry(i).sequence > after) out.entries.push_back(entry(i));
  }
  return out;
}

}  // namespace quarry::supervisor
