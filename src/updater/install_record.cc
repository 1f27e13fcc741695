/*
 * Turns changes into record lines and reads such lines back, checking each before it is kept.
 * Writing is stateless: one call gives one line. Reading runs through InstallRecordReader, which
 * cuts its input at line feeds, carries an unfinished line over to the next piece, and takes the
 * header before anything else. The first bad line refuses the whole record, and the reader stays
 * refused from then on.
 */
#include "updater/install_record.h"

#include <charconv>

#include "common/path.h"
#include "updater/entry_name.h"

namespace quarry::updater {
namespace {

constexpr std::string_view kMagic = "quarry-update-record 1 ";

// Leaves no space or line feed in a path, so a record can be split at both: "a b" becomes "a%20b".
// The byte is made unsigned first, since a negative char would pass the comparison with ' ' and
// index kHex out of range.
std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == '%' || byte == 0x7f) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "a%2" the '%' is at 1 and 1 + 2 reaches the size, 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A path inside the installation: relative, every component a real name.
bool inside(const std::string& path) {
  if (path.empty() || is_absolute_path(path)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !is_path_separator(path[end])) ++end;
    const std::string_view part(path.data() + start, end - start);
    // A separator at the end is refused here too: after "a/" start equals the size, which leaves
    // an empty last part.
    if (part.empty() || part == "." || part == "..") return false;
    // A drive or a stream on Windows; and on every system no name the
    // update writes has one (entry names with ':' are never installed).
    if (part.find(':') != std::string_view::npos) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// Ten digits hold any 32-bit number. The text is kept as it stands, so digits alone also rule out
// separators and dots in a backup entry's name.
bool is_number(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string record_header(std::uint32_t process_id) { return std::string(kMagic) + std::to_string(process_id) + "\n"; }

std::string record_line(const RecordedChange& change) {
  switch (change.kind) {
    case RecordedChange::Kind::created_directory:
      return "D " + escape(change.path) + "\n";
    case RecordedChange::Kind::temporary_file:
      return "T " + escape(change.path) + "\n";
    case RecordedChange::Kind::set_aside:
      return "S " + change.backup + " " + escape(change.path) + "\n";
    case RecordedChange::Kind::placed_file:
      return "N " + escape(change.path) + "\n";
  }
  return {};
}

std::optional<InstallRecord> parse_install_record(std::string_view text) {
  InstallRecordReader reader;
  reader.add(text);
  return reader.finish();
}

bool InstallRecordReader::add(std::string_view piece) {
  while (!refused_ && !piece.empty()) {
    const std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(piece);
      if (partial_.size() > RECORD_LINE_LIMIT) refused_ = true;
      break;
    }
    // A line that lies whole in this piece is parsed where it is, without a copy.
    if (partial_.empty()) {
      refused_ = !line(piece.substr(0, end));
    } else {
      partial_.append(piece.substr(0, end));
      refused_ = partial_.size() > RECORD_LINE_LIMIT || !line(partial_);
      partial_.clear();
    }
    piece.remove_prefix(end + 1);
  }
  return !refused_;
}

std::optional<InstallRecord> InstallRecordReader::finish() {
  // Whole lines only: a line cut short by a kill was never acted on.
  if (refused_ || !header_) return std::nullopt;
  return std::move(record_);
}

bool InstallRecordReader::line(std::string_view line) {
  if (!header_) {
    if (line.substr(0, kMagic.size()) != kMagic) return false;
    const std::string_view pid = line.substr(kMagic.size());
    // Stops at the first character that is no digit and reports a number over 32 bits as an error;
    // comparing the end pointer refuses "12x".
    const auto parsed = std::from_chars(pid.data(), pid.data() + pid.size(), record_.process_id);
    if (pid.empty() || parsed.ec != std::errc() || parsed.ptr != pid.data() + pid.size()) return false;
    header_ = true;
    return true;
  }
  if (line == "C") {
    record_.complete = true;
    return true;
  }
  if (line.size() < 3 || line[1] != ' ') return false;
  RecordedChange change{};
  std::string_view rest = line.substr(2);
  switch (line[0]) {
    case 'D':
      change.kind = RecordedChange::Kind::created_directory;
      break;
    case 'T':
      change.kind = RecordedChange::Kind::temporary_file;
      break;
    case 'N':
      change.kind = RecordedChange::Kind::placed_file;
      break;
    case 'S': {
      change.kind = RecordedChange::Kind::set_aside;
      // The first space ends the number, as the path's own are escaped: "3 d%20e" gives backup "3"
      // and path "d e".
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos || !is_number(rest.substr(0, space))) return false;
      change.backup = std::string(rest.substr(0, space));
      rest = rest.substr(space + 1);
      break;
    }
    default:
      return false;
  }
  std::optional<std::string> path = unescape(rest);
  // Checked after unescaping, so that "%2E%2E" is judged as "..".
  if (!path || !inside(*path) || path_depth(*path) > ENTRY_DEPTH_LIMIT) return false;
  change.path = std::move(*path);
  record_.changes.push_back(std::move(change));
  return true;
}

}  // namespace quarry::updater
