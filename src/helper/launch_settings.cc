/*
 * Turns the helper's arguments, or the JSON launch request they name, into a token, a parent
 * process id and a port. Without --request-file the options themselves count; with it, the file
 * alone does. The file's text goes through read_launch_request and its expiry through
 * parse_expiry_instant, whose result is compared with a clock reading the caller supplies.
 * Unusable input gives an empty result, and only a malformed record is an error.
 */
#include "helper/launch_settings.h"

#include <chrono>

#include "common/text.h"
#include "platform/platform.h"
#include "updater/update_options.h"

namespace quarry::helper {
namespace {

// Reads exactly `count` digits and checks for the end of the text at each one. On failure `value`
// may hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must already be 1 to 12, since it indexes the table.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day comes last and shifts no other month: January 2030
  // belongs to 2029.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are first moved down by 399: year -1 gives
  // era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since March 1, from 0: April 1 gives (153 + 2) / 5 = 31, the length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2030-01-01: 5 * 146097 + 10898 - 719468 = 21915.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "--port" / "--parent-pid" values: digits with an optional '+'; anything
// else reads as 0.
std::uint64_t option_number(const std::string& value, std::uint64_t max) {
  Result<std::uint64_t> n = updater::parse_unsigned(value, max);
  return n ? *n : 0;
}

bool is_blank(const std::string& token) { return trim_unicode_whitespace(token).empty(); }

}  // namespace

const records::RecordFormat& launch_request_format() {
  // This order is also that of the array form and of the indexes in read_launch_request, so change
  // them together.
  static const records::RecordFormat format{"WindowsHelperLaunchRequest",
                                            {{"port", records::FieldKind::u16, true},
                                             {"token", records::FieldKind::string, true},
                                             {"parentPid", records::FieldKind::u32, true},
                                             {"expiresAtUtc", records::FieldKind::string_or_null, false}}};
  return format;
}

Result<WindowsHelperLaunchRequest> read_launch_request(std::string_view text) {
  Result<std::vector<std::optional<records::FieldValue>>> fields = records::read_record(launch_request_format(), text);
  if (!fields) return fields.error();
  const auto& v = *fields;
  WindowsHelperLaunchRequest r;
  // The first three fields are required, so a successful read has filled them.
  r.port = static_cast<std::uint16_t>(std::get<std::uint64_t>(*v[0]));
  r.token = std::get<std::string>(*v[1]);
  r.parent_pid = static_cast<std::uint32_t>(std::get<std::uint64_t>(*v[2]));
  // An absent field and a null both leave the expiry empty, which read_launch_settings later turns
  // into no settings.
  if (v[3] && std::holds_alternative<std::string>(*v[3])) r.expires_at_utc = std::get<std::string>(*v[3]);
  return r;
}

std::optional<std::int64_t> parse_expiry_instant(std::string_view s) {
  // Nineteen characters of date and time plus at least one of zone; this keeps the fixed indexes
  // below in range.
  if (s.size() < 20) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month uses it as an index. Second 60 is allowed for leap
  // seconds and counts as the next minute's first second.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  // The fraction is dropped, and may have no digits.
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return std::nullopt;
  } else if (s[at] == '+' || s[at] == '-') {
    int zh, zm;
    // The length is tested first, so that s[at + 3] exists.
    if (at + 6 != s.size() || !digits(s, at + 1, 2, zh) || s[at + 3] != ':' || !digits(s, at + 4, 2, zm) || zh > 23 ||
        zm > 59) {
      return std::nullopt;
    }
    // Local time ahead of UTC means an earlier instant, so '+' subtracts: 00:30+01:00 is 1800 -
    // 3600 = -1800 seconds from midnight UTC.
    offset = (s[at] == '+' ? -1 : 1) * (zh * 3600 + zm * 60);
  } else {
    return std::nullopt;
  }
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second + offset;
}

std::optional<std::int64_t> utc_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Tests the unrounded value, because half a second before 1970 truncates to 0 seconds.
  if (since_epoch.count() < 0) return std::nullopt;
  return seconds;
}

Result<std::optional<LaunchSettings>> read_launch_settings(const std::vector<std::string>& arguments,
                                                           std::optional<std::int64_t> now_utc_seconds) {
  std::uint64_t port = 0, parent_pid = 0;
  std::string token;
  std::optional<std::string> request_file;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name != "--port" && name != "--token" && name != "--parent-pid" && name != "--request-file") continue;
    if (i + 1 >= arguments.size()) break;  // an option without a value changes nothing
    // The value is taken even if it looks like an option: in "--token --port 9" the token is
    // "--port" and 9 is skipped. A repeated option overwrites the earlier value.
    const std::string& value = arguments[++i];
    if (name == "--port")
      port = option_number(value, 0xFFFF);
    else if (name == "--parent-pid")
      parent_pid = option_number(value, 0xFFFFFFFF);
    else if (name == "--token")
      token = value;
    else
      request_file = value;
  }

  if (!request_file) {
    if (port == 0 || is_blank(token)) return std::optional<LaunchSettings>();
    return std::optional<LaunchSettings>(
        LaunchSettings{token, static_cast<std::uint32_t>(parent_pid), static_cast<std::uint16_t>(port)});
  }

  Result<std::string> text = platform::read_file(*request_file);
  // This return comes before the removal, so an unreadable or non-UTF-8 file is left in place.
  if (!text || !is_valid_utf8(*text)) return std::optional<LaunchSettings>();
  // Deleted before it is parsed: a malformed file does not stay behind
  // with a token in it.
  (void)platform::remove_file(*request_file);
  Result<WindowsHelperLaunchRequest> request = read_launch_request(*text);
  if (!request) return request.error();
  if (request->port == 0 || is_blank(request->token) || !request->expires_at_utc) {
    return std::optional<LaunchSettings>();
  }
  const std::optional<std::int64_t> expires = parse_expiry_instant(*request->expires_at_utc);
  // The expiry second itself is already too late.
  if (!expires || !now_utc_seconds || *now_utc_seconds >= *expires) return std::optional<LaunchSettings>();
  return std::optional<LaunchSettings>(LaunchSettings{request->token, request->parent_pid, request->port});
}

}  // namespace quarry::helper
