// Typed reading of a TOML document: turning values into the engine's types with
// the messages a settings reader shows.
//
// A wrong type reads "invalid type: {found}, expected {expectation}", a number
// out of a field's range "invalid value: {found}, expected {expectation}", a
// missing required key "missing field `{}`", an enumeration text that names no
// value "unknown variant `{}`, expected {list}". The found value is named as
//   string "x"   integer `5`   floating point `2.5`   boolean `true`
//   datetime `1979-05-27`   sequence (an array)   map (a table)
// Each error carries the span of what it is about; `to_toml_error` turns it into
// the engine's `Toml` error with the place in the file.
//
// Records are read by walking a table's entries in order, reading the keys the
// record knows and skipping every other key with its value; required fields
// are checked once the whole table has been read (`missing_field`).
//
// Threading: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/config/toml/document.h"

namespace velmoran::toml {

// Expectation words.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectPath = "path string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectU32 = "u32";

// Message forms.
inline constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
inline constexpr std::string_view kInvalidValue = "invalid value: {}, expected {}";
inline constexpr std::string_view kMissingField = "missing field `{}`";
inline constexpr std::string_view kUnknownVariant = "unknown variant `{}`, expected {}";
inline constexpr std::string_view kIntegerOverflowed = "integer number overflowed";
// Enumerations written as tables ({ anthropic = {} }).
inline constexpr std::string_view kWantedStringOrTable = "wanted string or table";
inline constexpr std::string_view kWantedOneElementFoundNone =
    "wanted exactly 1 element, found 0 elements";
inline constexpr std::string_view kWantedOneElementFoundMore =
    "wanted exactly 1 element, more than 1 element";
inline constexpr std::string_view kExpectedEmptyTable = "expected empty table";
inline constexpr std::string_view kExpectedEmptyArray = "expected empty array";

struct ReadError {
  std::string message;
  Span span;
  // False when the value is a secret: the place is then named without quoting
  // its line.
  bool quote_line = true;
};

template <class T>
using Read = Result<T, ReadError>;

// How a reader names what it found. With `reveal` false a scalar is named by
// its kind alone, for secrets.
std::string found_description(const Item& item, bool reveal = true);
std::string found_description(const Value& value, bool reveal = true);

ReadError invalid_type(const Item& item, std::string_view expected, bool secret = false);
ReadError invalid_type(const Value& value, std::string_view expected, bool secret = false);
// `span` is where the table that lacks the field was defined.
ReadError missing_field(std::string_view field, Span span);

// Readers of one value. `expected` names the expectation in the error. A
// `secret` value (an API key, a header) is named in errors by its kind alone and
// its line is not quoted.
Read<std::string> read_string(const Item& item, std::string_view expected = kExpectString,
                              bool secret = false);
Read<std::string> read_string(const Value& value, std::string_view expected = kExpectString,
                              bool secret = false);
Read<bool> read_bool(const Item& item);
// Integers are tried as signed 64-bit first, then unsigned 64-bit: a negative
// one, or one above the kind's maximum, is an invalid value; one that fits
// neither 64-bit range is an invalid type.
Read<std::uint64_t> read_u64(const Item& item);
Read<std::uint32_t> read_u32(const Item& item);
// An array whose elements are all strings ("a sequence", then "a string").
Read<std::vector<std::string>> read_string_list(const Item& item);
// A table (any form) whose values are all strings ("a map", then "a string").
Read<std::unordered_map<std::string, std::string>> read_string_map(const Item& item,
                                                                   bool secret_values = false);
// A table of any form, or the error naming `expected`.
Read<const Table*> read_table(const Item& item, std::string_view expected);
// An enumeration: a string holding one of `names`, or a table with exactly one
// key naming it and holding an empty table or array. Returns the index into
// `names`.
Read<std::size_t> read_enum(const Item& item, std::span<const std::string_view> names);

// The engine's `Toml` error for a reading failure in `source`.
TomlError to_toml_error(std::string_view source, const ReadError& error);

}  // namespace velmoran::toml
