#include "supervisor/startup_log_buffer.h"

namespace quarry::supervisor {

std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void StartupLogBuffer::reset() {
  entries_.clear();
  next_sequence_ = 1;
}

void StartupLogBuffer::store(std::string_view text) {
  std::string message;
  if (text.size() > STARTUP_LINE_LIMIT) {
    message.reserve(STARTUP_LINE_LIMIT + TRUNCATION_MARK.size());
    message.append(cut_at_character(text, STARTUP_LINE_LIMIT));
    message.append(TRUNCATION_MARK);
  } else {
    message.assign(text);
  }
  entries_.push_back({next_sequence_++, std::move(message)});
  while (entries_.size() > STARTUP_LOG_CAPACITY) entries_.pop_front();
}

void StartupLogBuffer::store_all(const std::vector<std::string>& lines) {
  std::size_t first = 0;
  if (lines.size() > STARTUP_LOG_CAPACITY) {
    first = lines.size() - STARTUP_LOG_CAPACITY;
    next_sequence_ += first;
  }
  for (std::size_t i = first; i < lines.size(); ++i) store(lines[i]);
}

std::optional<std::string> StartupLogBuffer::tail(std::size_t n) const {
  if (entries_.empty()) return std::nullopt;
  const std::size_t first = entries_.size() > n ? entries_.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < entries_.size(); ++i) {
    if (i != first) out.append(TAIL_SEPARATOR);
    out.append(entries_[i].message);
  }
  return out;
}

StartupLogsAfter StartupLogBuffer::after(std::uint64_t after) const {
  StartupLogsAfter out;
  if (entries_.empty()) return out;
  const std::uint64_t first = entries_.front().sequence;
  out.gap = first >= 2 && after < first - 1;
  for (const StartupLogEntry& e : entries_) {
    if (e.sequence > after) out.entries.push_back(e);
  }
  return out;
}

}  // namespace quarry::supervisor
