// A strict reader of small JSON records (the launch request file and the
// start body), built on Boost.JSON's basic_parser: an object with the
// record's keys in any order (unknown keys skipped with their values, a key
// given twice refused, required keys checked in the record's order when the
// object closes), or an array of exactly the record's fields in order.
// Integers must be whole and in range; nesting is limited to 128 levels;
// only white space may follow the value; no byte order mark.
//
// Failures read "<message> at line <line> column <column>", the position
// being where reading stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace quarry::records {

enum class FieldKind { u16, u32, string, string_or_null };

struct FieldFormat {
  std::string_view name;
  FieldKind kind;
  bool required;  // in the object form; the array form always needs every field
};

// A read value: a number, a string, or null (nothing).
using FieldValue = std::variant<std::monostate, std::uint64_t, std::string>;

struct RecordFormat {
  std::string_view name;  // e.g. "WindowsHelperLaunchRequest"
  std::vector<FieldFormat> fields;
};

inline constexpr std::size_t MAX_NESTING = 128;

// The fields in the record's order; a field absent from the object is
// nothing.
Result<std::vector<std::optional<FieldValue>>> read_record(const RecordFormat& format, std::string_view text);

}  // namespace quarry::records
