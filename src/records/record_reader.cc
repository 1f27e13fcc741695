/*
 * Reads one JSON record into a list of optional values that runs parallel to the format's fields.
 * Boost.JSON's parser pushes events into RecordHandler, which counts open containers and keeps
 * only values directly inside the record; anything deeper just passes through. A refused event
 * leaves a message and an error code that stops the parser. read_record then adds the position to
 * that message, or checks what follows the value and hands back the list.
 */
#include "records/record_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>

namespace quarry::records {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Meant for the two integer kinds only: number() turns the string kinds away before it asks for a
// limit.
std::uint64_t max_of(FieldKind kind) { return kind == FieldKind::u16 ? 0xFFFF : 0xFFFFFFFF; }

const char* expected_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::u16:
      return "u16";
    case FieldKind::u32:
      return "u32";
    case FieldKind::string:
      return "a string";
    default:
      return "a string or null";
  }
}

// The parse events, kept to the record's rules. Returning false stops the
// parser where it stands; `message` says why.
class RecordHandler {
 public:
  // basic_parser requires these four limits of its handler. The largest size_t means that the
  // handler sets no bound of its own on sizes.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One empty slot per field exists from the start, so an index below the field count is valid in
  // values_. The format is held by reference and must outlive the handler.
  explicit RecordHandler(const RecordFormat& format) : format_(format), values_(format.fields.size()) {}

  std::string message;
  const std::vector<std::optional<FieldValue>>& values() const { return values_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return begin_container(ec, Form::object, "map"); }
  bool on_object_end(std::size_t, error_code& ec) {
    --depth_;
    // Depth 0 means the record itself has closed, not a nested object. A field read as null passes
    // this check, since its slot then holds a monostate and is no longer empty.
    if (depth_ == 0) {
      for (std::size_t i = 0; i < format_.fields.size(); ++i) {
        if (format_.fields[i].required && !values_[i]) {
          return fail(ec, "missing field `" + std::string(format_.fields[i].name) + "`");
        }
      }
    }
    return end_container(ec);
  }
  bool on_array_begin(error_code& ec) { return begin_container(ec, Form::array, "sequence"); }
  bool on_array_end(std::size_t n, error_code& ec) {
    --depth_;
    // Catches arrays that are too short: two elements for three fields give "invalid length 2".
    // Longer ones have already been refused in next_element().
    if (depth_ == 0 && n != format_.fields.size()) return fail(ec, length_message(n));
    return end_container(ec);
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    // The parser may deliver a key in several pieces, the last one through on_key(), so they are
    // joined here. Keys of nested objects are not collected, or they would run into the next key
    // of the record.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    // An unknown key leaves this empty, and target_field() then reports no field, which is how its
    // value gets skipped.
    current_.reset();
    for (std::size_t i = 0; i < format_.fields.size(); ++i) {
      if (format_.fields[i].name == key_) current_ = i;
    }
    const std::string key = std::exchange(key_, {});
    if (current_) {
      if (seen_.size() < format_.fields.size()) seen_.resize(format_.fields.size());
      // The second occurrence is refused at its key, before its value is read. Unknown keys are
      // not tracked and may repeat.
      if (seen_[*current_]) return fail(ec, "duplicate field `" + key + "`");
      seen_[*current_] = true;
    }
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) string_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return fail(ec, "invalid type: string, expected struct " + std::string(format_.name));
    if (depth_ != 1) return true;
    string_.append(s.data(), s.size());
    // Taken out before the field is looked up, so that a skipped string also empties the buffer
    // and cannot leak into the next one.
    std::string text = std::exchange(string_, {});
    const std::optional<std::size_t> field = target_field();
    if (!field) return next_element(ec);
    const FieldKind kind = format_.fields[*field].kind;
    if (kind != FieldKind::string && kind != FieldKind::string_or_null) {
      return fail(ec, "invalid type: string \"" + text + "\", expected " + expected_of(kind));
    }
    values_[*field] = FieldValue(std::move(text));
    return next_element(ec);
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code& ec) {
    // A negative number carries no value, which number() reports as out of range: -1 for a u16
    // field gives "invalid value: integer `-1`, expected u16".
    if (i < 0) return number(ec, "integer `" + std::to_string(i) + "`", std::nullopt, true);
    return number(ec, "integer `" + std::to_string(i) + "`", static_cast<std::uint64_t>(i), true);
  }
  bool on_uint64(std::uint64_t u, string_view, error_code& ec) {
    return number(ec, "integer `" + std::to_string(u) + "`", u, true);
  }
  bool on_double(double, string_view s, error_code& ec) {
    // Marked as no integer, so even 1.0 is a type error for an integer field, although its value
    // is whole.
    return number(ec, "floating point `" + std::string(s.data(), s.size()) + "`", std::nullopt, false);
  }
  // No field kind takes a boolean, so it passes only as the value of an unknown key.
  bool on_bool(bool b, error_code& ec) { return scalar(ec, std::string("boolean `") + (b ? "true" : "false") + "`"); }
  bool on_null(error_code& ec) {
    if (depth_ == 0) return fail(ec, "invalid type: null, expected struct " + std::string(format_.name));
    if (depth_ != 1) return true;
    const std::optional<std::size_t> field = target_field();
    if (field) {
      if (format_.fields[*field].kind != FieldKind::string_or_null) {
        return fail(ec, std::string("invalid type: null, expected ") + expected_of(format_.fields[*field].kind));
      }
      // A monostate inside the slot says that null was given; an empty slot says that the field
      // was absent. Callers can tell the two apart.
      values_[*field] = FieldValue(std::monostate{});
    }
    return next_element(ec);
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Form { none, object, array };

  bool fail(error_code& ec, std::string text) {
    message = std::move(text);
    ec = boost::json::error::syntax;  // any code: it only stops the parser
    return false;
  }

  // The field the next value at depth 1 belongs to, if it is one of ours.
  std::optional<std::size_t> target_field() {
    // In an object the last key decides; in an array the number of elements already passed does.
    // An element beyond the last field belongs to none, and next_element() then refuses it for the
    // length.
    if (form_ == Form::object) return current_;
    if (element_ < format_.fields.size()) return element_;
    return std::nullopt;
  }

  std::string length_message(std::size_t n) const {
    return "invalid length " + std::to_string(n) + ", expected struct " + std::string(format_.name) + " with " +
           std::to_string(format_.fields.size()) + " elements";
  }

  // After a value at depth 1: in the array form, count it.
  bool next_element(error_code& ec) {
    // With three fields, the fourth element brings the count to 4 and fails at once with "invalid
    // length 4", without reading the rest of the array.
    if (form_ == Form::array && ++element_ > format_.fields.size()) return fail(ec, length_message(element_));
    current_.reset();
    return true;
  }

  // The record itself at the top, or an object or array as a value: fine
  // when skipped, a type error for one of our fields.
  bool begin_container(error_code& ec, Form form, const char* found) {
    if (depth_ == 0) {
      // Set for the outermost container only. A nested array must not change it, or target_field()
      // would pick later fields by position instead of by key.
      form_ = form;
    } else if (depth_ == 1) {
      if (const std::optional<std::size_t> field = target_field()) {
        return fail(ec,
                    std::string("invalid type: ") + found + ", expected " + expected_of(format_.fields[*field].kind));
      }
    }
    // Raised last, because the tests above need the depth of the place where the container stands,
    // not of its inside.
    ++depth_;
    return true;
  }
  // A nested object or array ended: at depth 1 it was one value.
  bool end_container(error_code& ec) { return depth_ == 1 ? next_element(ec) : true; }

  bool number(error_code& ec, const std::string& found, std::optional<std::uint64_t> value, bool integer) {
    if (depth_ == 0) return fail(ec, "invalid type: " + found + ", expected struct " + std::string(format_.name));
    if (depth_ != 1) return true;
    const std::optional<std::size_t> field = target_field();
    if (field) {
      const FieldKind kind = format_.fields[*field].kind;
      // The type is judged before the range: a string field or a fractional number gives "invalid
      // type". Only whole numbers reach the limit below, where 65536 for a u16 field gives
      // "invalid value".
      if (kind == FieldKind::string || kind == FieldKind::string_or_null || !integer) {
        return fail(ec, "invalid type: " + found + ", expected " + expected_of(kind));
      }
      if (!value || *value > max_of(kind)) {
        return fail(ec, "invalid value: " + found + ", expected " + expected_of(kind));
      }
      values_[*field] = FieldValue(*value);
    }
    return next_element(ec);
  }

  bool scalar(error_code& ec, const std::string& found) {
    if (depth_ == 0) return fail(ec, "invalid type: " + found + ", expected struct " + std::string(format_.name));
    if (depth_ != 1) return true;
    const std::optional<std::size_t> field = target_field();
    if (field) return fail(ec, "invalid type: " + found + ", expected " + expected_of(format_.fields[*field].kind));
    return next_element(ec);
  }

  const RecordFormat& format_;
  std::vector<std::optional<FieldValue>> values_;
  std::vector<bool> seen_;
  Form form_ = Form::none;
  // The number of open containers: 0 is outside the record, 1 directly inside it, and more is
  // within a nested value.
  std::size_t depth_ = 0;
  std::size_t element_ = 0;
  std::optional<std::size_t> current_;
  std::string key_;
  std::string string_;
};

std::string at_position(std::string_view text, std::size_t consumed, const std::string& message) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<std::vector<std::optional<FieldValue>>> read_record(const RecordFormat& format, std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = MAX_NESTING;
  boost::json::basic_parser<RecordHandler> parser(options, format);
  error_code ec;
  // The false says that no more input will come, so a text that breaks off is an error instead of
  // a wait for the rest. The count returned also serves as the start of the trailing check below.
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string message = parser.handler().message;
    // An empty handler message means that the parser itself refused the text, for bad syntax or
    // too deep nesting, so its own wording is used.
    if (message.empty()) message = ec.message();
    // Stopped by the handler or by a syntax error: the position is where
    // reading stopped (the byte that was refused, counted from 1).
    return make_error(at_position(text, std::min(text.size(), consumed + 1), message));
  }
  for (std::size_t i = consumed; i < text.size(); ++i) {
    if (!is_json_space(text[i])) return make_error(at_position(text, i + 1, "trailing characters"));
  }
  return parser.handler().values();
}

}  // namespace quarry::records
