/*
 * Turns items of a parsed TOML document into plain C++ values, each reader returning either the
 * value or a ReadError that carries a message and the span of the offending item. Messages are
 * built by filling shared templates with a description of what was found and what was expected.
 * found_description decides how much of the found value to show, and readers called with a secret
 * flag show only the value's kind. read_enum accepts either a string or a table with a single
 * entry whose value is empty. to_toml_error renders a finished ReadError against the source text.
 */
#include "velmoran/config/toml/read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "velmoran/base/debug_text.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/config/toml/error_place.h"

namespace velmoran::toml {

namespace {

// Uses to_chars' shortest round-trip text and appends .0 when there is neither a point nor an
// exponent, so 3.0 prints as 3.0 rather than 3; NaN and the infinities get fixed spellings, and
// the "?" fallback appears only when to_chars reports an error.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto [end, failure] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text = failure == std::errc() ? std::string(buffer, end) : std::string("?");
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string backquoted(std::string_view text) {
  return "`" + std::string(text) + "`";
}

// An array of tables has no span of its own here, so the span of its first table is used; an empty
// one yields a default Span.
Span item_span(const Item& item) {
  if (const Value* value = item.as_value()) return value->span();
  if (const Table* table = item.as_table()) return table->span();
  const ArrayOfTables* array = item.as_array_of_tables();
  return array && !array->tables.empty() ? array->tables.front().span() : Span{};
}

// Example: {a} gives `a`, {a, b} gives `a` or `b`, and {a, b, c} gives one of `a`, `b`, `c`.
std::string join_variants(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return backquoted(names[0]);
  if (names.size() == 2) return backquoted(names[0]) + " or " + backquoted(names[1]);
  std::string out = "one of ";
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) out += ", ";
    out += backquoted(names[index]);
  }
  return out;
}

// Tries the signed 64-bit view first, where negatives are out of range, then the unsigned view for
// values above the signed maximum. Example: with max 4294967295, both 5000000000 and -1 fail as
// out of range. An integer that fits neither view is reported as the wrong type.
Read<std::uint64_t> read_unsigned(const Item& item, std::uint64_t max, std::string_view kind) {
  const Value* value = item.as_value();
  const Integer* integer = value ? value->as_integer() : nullptr;
  if (integer == nullptr) return invalid_type(item, kind);
  const auto out_of_range = [&] {
    return ReadError{fill_placeholders(kInvalidValue, {found_description(item), kind}),
                     value->span()};
  };
  if (const auto signed_value = integer->to_i64()) {
    if (*signed_value < 0 || static_cast<std::uint64_t>(*signed_value) > max) {
      return out_of_range();
    }
    return static_cast<std::uint64_t>(*signed_value);
  }
  if (const auto unsigned_value = integer->to_u64()) {
    if (*unsigned_value > max) return out_of_range();
    return *unsigned_value;
  }
  return invalid_type(item, kind);
}

}  // namespace

// With reveal false only the kind is named; arrays and inline tables never show their content,
// whatever reveal is.
std::string found_description(const Value& value, bool reveal) {
  switch (value.kind()) {
    case Value::Kind::String:
      return reveal ? "string " + debug_quoted(*value.as_string()) : "string";
    case Value::Kind::Integer:
      return reveal ? "integer " + backquoted(value.as_integer()->to_string()) : "integer";
    case Value::Kind::Float:
      return reveal ? "floating point " + backquoted(float_text(*value.as_float()))
                    : "floating point";
    case Value::Kind::Boolean:
      return reveal ? "boolean " + backquoted(*value.as_bool() ? "true" : "false") : "boolean";
    case Value::Kind::Datetime:
      return reveal ? "datetime " + backquoted(value.as_datetime()->to_string()) : "datetime";
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::InlineTable:
      return "map";
  }
  return "value";
}

// Any item that is neither a value nor an array of tables is described as a map.
std::string found_description(const Item& item, bool reveal) {
  if (const Value* value = item.as_value()) return found_description(*value, reveal);
  if (item.as_array_of_tables() != nullptr) return "sequence";
  return "map";
}

// A secret value is described by its kind only, and secret is passed on negated as the error's
// third field.
ReadError invalid_type(const Value& value, std::string_view expected, bool secret) {
  return ReadError{fill_placeholders(kInvalidType, {found_description(value, !secret), expected}),
                   value.span(), !secret};
}

ReadError invalid_type(const Item& item, std::string_view expected, bool secret) {
  return ReadError{fill_placeholders(kInvalidType, {found_description(item, !secret), expected}),
                   item_span(item), !secret};
}

ReadError missing_field(std::string_view field, Span span) {
  return ReadError{fill_placeholders(kMissingField, {field}), span};
}

Read<std::string> read_string(const Value& value, std::string_view expected, bool secret) {
  if (const std::string* text = value.as_string()) return *text;
  return invalid_type(value, expected, secret);
}

Read<std::string> read_string(const Item& item, std::string_view expected, bool secret) {
  if (const Value* value = item.as_value()) return read_string(*value, expected, secret);
  return invalid_type(item, expected, secret);
}

Read<bool> read_bool(const Item& item) {
  const Value* value = item.as_value();
  if (const bool* flag = value ? value->as_bool() : nullptr) return *flag;
  return invalid_type(item, kExpectBool);
}

Read<std::uint64_t> read_u64(const Item& item) {
  return read_unsigned(item, std::numeric_limits<std::uint64_t>::max(), kExpectU64);
}

// The cast cannot truncate, because read_unsigned has already bounded the value by the 32-bit
// maximum.
Read<std::uint32_t> read_u32(const Item& item) {
  const std::uint64_t value =
      VELMORAN_TRY(read_unsigned(item, std::numeric_limits<std::uint32_t>::max(), kExpectU32));
  return static_cast<std::uint32_t>(value);
}

// Each element must be a string; the first one that is not aborts the read with that element's
// error.
Read<std::vector<std::string>> read_string_list(const Item& item) {
  const Value* value = item.as_value();
  const Array* array = value ? value->as_array() : nullptr;
  if (array == nullptr) return invalid_type(item, kExpectSequence);
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const Value& element : array->values()) {
    out.push_back(VELMORAN_TRY(read_string(element)));
  }
  return out;
}

// secret_values hides the content of every value in a type error, while keys are still read as
// written.
Read<std::unordered_map<std::string, std::string>> read_string_map(const Item& item,
                                                                   bool secret_values) {
  const Table* table = item.as_table_like();
  if (table == nullptr) return invalid_type(item, kExpectMap);
  std::unordered_map<std::string, std::string> out;
  for (const Entry& entry : table->entries()) {
    out.emplace(entry.key, VELMORAN_TRY(read_string(entry.item, kExpectString, secret_values)));
  }
  return out;
}

Read<const Table*> read_table(const Item& item, std::string_view expected) {
  if (const Table* table = item.as_table_like()) return table;
  return invalid_type(item, expected);
}

// Example: with names {fast, slow}, mode = "slow" gives 1, mode = { slow = {} } also gives 1, and
// mode = { slow = 1 } fails because the variant's value is not empty.
Read<std::size_t> read_enum(const Item& item, std::span<const std::string_view> names) {
  const auto lookup = [&](const std::string& name, Span span) -> Read<std::size_t> {
    for (std::size_t index = 0; index < names.size(); ++index) {
      if (names[index] == name) return index;
    }
    return ReadError{fill_placeholders(kUnknownVariant, {name, join_variants(names)}), span};
  };
  if (const Value* value = item.as_value(); value != nullptr && value->as_string() != nullptr) {
    return lookup(*value->as_string(), value->span());
  }
  const Table* table = item.as_table_like();
  if (table == nullptr) return ReadError{std::string(kWantedStringOrTable), item_span(item)};
  const Span table_span = item_span(item);
  // A table form must hold exactly one entry; its key names the variant.
  if (table->empty()) return ReadError{std::string(kWantedOneElementFoundNone), table_span};
  if (table->size() > 1) return ReadError{std::string(kWantedOneElementFoundMore), table_span};
  const Entry& entry = table->entries().front();
  const KeyValue* key_value = entry.item.as_key_value();
  // The error points at the key when the entry is a key-value, and otherwise at the item itself.
  const std::size_t index =
      VELMORAN_TRY(lookup(entry.key, key_value ? key_value->key_span : item_span(entry.item)));
  // The variant carries no data: its value must be empty.
  if (const Table* inner = entry.item.as_table_like()) {
    if (!inner->empty()) return ReadError{std::string(kExpectedEmptyTable), item_span(entry.item)};
    return index;
  }
  const Value* inner_value = entry.item.as_value();
  if (const Array* array = inner_value ? inner_value->as_array() : nullptr) {
    if (!array->empty()) return ReadError{std::string(kExpectedEmptyArray), item_span(entry.item)};
    return index;
  }
  if (const ArrayOfTables* array = entry.item.as_array_of_tables()) {
    if (!array->tables.empty()) {
      return ReadError{std::string(kExpectedEmptyArray), item_span(entry.item)};
    }
    return index;
  }
  // Any other value, such as a string or a number, is refused with the empty-table message.
  return ReadError{std::string(kExpectedEmptyTable), item_span(entry.item)};
}

TomlError to_toml_error(std::string_view source, const ReadError& error) {
  return TomlError{describe_error(source, error.span, error.message, error.quote_line)};
}

}  // namespace velmoran::toml
