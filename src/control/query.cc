/*
 * Splits a raw query into decoded keys and values and reads numbers from the result. Splitting
 * comes before decoding, so an encoded '&' or '=' stays part of its key or value.
 */
#include "control/query.h"

#include "common/text.h"
#include "updater/update_options.h"

namespace quarry::control {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Not 0, which is a valid digit; callers test for >= 0.
  return -1;
}

}  // namespace

std::string decode_query_component(std::string_view raw) {
  std::string spaced(raw);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  std::string bytes;
  bytes.reserve(spaced.size());
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    // Both digits must exist: in "%4" i + 2 equals the size, so the '%' is copied as it is.
    if (spaced[i] == '%' && i + 2 < spaced.size() && hex_value(spaced[i + 1]) >= 0 && hex_value(spaced[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(spaced[i + 1]) * 16 + hex_value(spaced[i + 2])));
      i += 2;
    } else {
      bytes.push_back(spaced[i]);
    }
  }
  // Checked only once all bytes are joined, since one character may span several escapes, as in
  // "%C3%A9".
  return utf8_lossy(bytes);
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string key = decode_query_component(piece.substr(0, eq));
    // A key without '=' is kept with an empty value.
    const std::string value = eq == std::string_view::npos ? "" : decode_query_component(piece.substr(eq + 1));
    out[key] = value;
  }
  return out;
}

std::optional<std::uint64_t> query_number(const std::map<std::string, std::string>& query, const std::string& key,
                                          std::uint64_t max) {
  const auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  Result<std::uint64_t> n = updater::parse_unsigned(it->second, max);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace quarry::control
