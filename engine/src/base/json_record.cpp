/*
 * Turns parsed Json values into typed results, and turns values that do not fit into JsonError
 * messages of the form "invalid type: <found>, expected <what>". The scalar readers, read_enum and
 * the record readers all build their errors through describe_found and the invalid_* helpers.
 * RecordReader::open_as matches a record's declared fields against an object's keys or an array's
 * positions and stores pointers into the Json, so the value must outlive the reader. TaggedRecord
 * first finds the tag that names a variant, then hands the rest to open_as, which skips the tag
 * key or the leading array element.
 */
#include "velmoran/base/json_record.h"

#include <cassert>
#include <cstdio>

namespace velmoran::json {

namespace {

constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kString = "a string";
constexpr std::string_view kF64 = "f64";
constexpr std::string_view kF32 = "f32";
constexpr std::string_view kVariantIdentifier = "variant identifier";
constexpr std::string_view kSingleKeyMap = "map with a single key";
constexpr std::string_view kUnit = "unit";
constexpr std::string_view kStringOrMap = "string or map";
// The trailing space in this text and the next two separates them from the record name appended
// after them, as in "struct Point".
constexpr std::string_view kTaggedEnum = "internally tagged enum ";
constexpr std::string_view kStruct = "struct ";
constexpr std::string_view kStructVariant = "struct variant ";

// Callers check is_object first; this only names the object's entries.
const Json::object_t& entries_of(const Json& object) {
  return object.get_ref<const Json::object_t&>();
}

// A text between double quotes with quotes, backslashes and control
// characters escaped, so that a message shows exactly what was received.
std::string escaped_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    unsigned code_point = byte;
    // C1 controls (U+0080..U+009F) are invisible too; they are encoded C2 80..C2 9F.
    if (byte == 0xC2 && index + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[index + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code_point = next;
        ++index;
      }
    }
    // Common escapes get their short form: a tab between a and b gives "a\tb" inside the quotes.
    switch (code_point) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
      char escape[12];
      std::snprintf(escape, sizeof escape, "\\u{%x}", code_point);
      out += escape;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out += '"';
  return out;
}

// For example, ("struct Point", 1) gives "struct Point with 1 element"; any other count takes the
// plural.
std::string with_elements(std::string_view expected, std::size_t count) {
  return std::string(expected) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

}  // namespace

std::string describe_found(const Json& found) {
  switch (found.type()) {
    // A discarded value is reported as null too, as is any type the switch does not list, through
    // the return after it.
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(found.get<Json::number_integer_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(found.get<Json::number_unsigned_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_double(found.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + escaped_quoted(found.get_ref<const std::string&>());
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

JsonError invalid_type(const Json& found, std::string_view expected) {
  return JsonError{"invalid type: " + describe_found(found) + ", expected " +
                   std::string(expected)};
}

JsonError invalid_value(const Json& found, std::string_view expected) {
  return JsonError{"invalid value: " + describe_found(found) + ", expected " +
                   std::string(expected)};
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return JsonError{"invalid length " + std::to_string(length) + ", expected " +
                   std::string(expected)};
}

JsonError missing_field(std::string_view field) {
  return JsonError{"missing field `" + std::string(field) + "`"};
}

JsonError duplicate_field(std::string_view field) {
  return JsonError{"duplicate field `" + std::string(field) + "`"};
}

// The list is phrased by its size. None gives "there are no variants", one gives "expected `a`",
// two give "expected `a` or `b`", and three or more give "expected one of `a`, `b`, `c`".
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string message = "unknown variant `" + std::string(variant) + "`, ";
  if (expected.empty()) return JsonError{message + "there are no variants"};
  message += "expected ";
  if (expected.size() == 2) {
    message += "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
    return JsonError{std::move(message)};
  }
  if (expected.size() > 2) message += "one of ";
  for (std::size_t index = 0; index < expected.size(); ++index) {
    if (index > 0) message += ", ";
    message += "`" + std::string(expected[index]) + "`";
  }
  return JsonError{std::move(message)};
}

namespace detail {

Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  // Both integer storages are accepted because a value may hold a non-negative number as unsigned.
  // An out-of-range number is an invalid value; a non-number is an invalid type.
  if (value.type() == Json::value_t::number_integer) {
    const auto number = value.get<std::int64_t>();
    if (number < min || number > max) return invalid_value(value, expected);
    return number;
  }
  if (value.type() == Json::value_t::number_unsigned) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(max)) return invalid_value(value, expected);
    return static_cast<std::int64_t>(number);
  }
  return invalid_type(value, expected);
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                    std::string_view expected) {
  if (value.type() == Json::value_t::number_unsigned) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) return invalid_value(value, expected);
    return number;
  }
  // Values built in code hold small non-negative integers as signed.
  if (value.type() == Json::value_t::number_integer) {
    const auto number = value.get<std::int64_t>();
    // A negative number fails here as an invalid value, not as a type error.
    if (number < 0 || static_cast<std::uint64_t>(number) > max) {
      return invalid_value(value, expected);
    }
    return static_cast<std::uint64_t>(number);
  }
  return invalid_type(value, expected);
}

}  // namespace detail

Result<bool> ValueReader<bool>::read(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, kBoolean);
  return value.get<bool>();
}

Result<std::string> ValueReader<std::string>::read(const Json& value) {
  if (!value.is_string()) return invalid_type(value, kString);
  return value.get_ref<const std::string&>();
}

Result<double> ValueReader<double>::read(const Json& value) {
  // Any number, integer or float, is accepted and converted to double.
  if (!value.is_number()) return invalid_type(value, kF64);
  return value.get<double>();
}

Result<float> ValueReader<float>::read(const Json& value) {
  if (!value.is_number()) return invalid_type(value, kF32);
  // Narrowed from double, so precision beyond what a float holds is lost.
  return static_cast<float>(value.get<double>());
}

Result<Json> ValueReader<Json>::read(const Json& value) {
  // Works on a copy so the caller's value is left as it was; collapse_duplicates edits only the
  // copy.
  Json copy = value;
  collapse_duplicates(copy);
  return copy;
}

// A linear search in which the first equal name wins; its position in names is the variant index.
Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (names[index] == name) return index;
  }
  return unknown_variant(name, names);
}

// Accepts a unit variant either as a bare string "B" or as a one-entry map {"B": null}. With names
// {A, B}, both forms give 1. The map {"B": 1} fails with "expected unit", and a map with two
// entries fails as an invalid value.
Result<std::size_t> read_enum(const Json& value, std::span<const std::string_view> names) {
  if (value.is_string()) return variant_index(value.get_ref<const std::string&>(), names);
  if (!value.is_object()) return invalid_type(value, kStringOrMap);
  const auto& entries = entries_of(value);
  if (entries.size() != 1) return invalid_value(value, kSingleKeyMap);
  const auto& [name, payload] = entries.front();
  const std::size_t index = VELMORAN_TRY(variant_index(name, names));
  if (!payload.is_null()) return invalid_type(payload, kUnit);
  return index;
}

Result<RecordReader> RecordReader::open(const Json& value, std::string_view record,
                                        std::initializer_list<Field> fields) {
  return open(value, record, std::span<const Field>(fields.begin(), fields.size()));
}

Result<RecordReader> RecordReader::open(const Json& value, std::string_view record,
                                        std::span<const Field> fields) {
  return open_as(value, std::string(kStruct) + std::string(record), fields, {}, 0);
}

Result<RecordReader> RecordReader::open_as(const Json& value, const std::string& expected,
                                           std::span<const Field> fields,
                                           std::string_view skipped_key,
                                           std::size_t first_element) {
  // One slot per declared field, in declaration order, each starting with no value. A field that
  // stays null is absent, and the caller must default or report it.
  std::vector<Slot> slots;
  slots.reserve(fields.size());
  for (const Field& field : fields)
    slots.push_back({field.name, nullptr});

  if (value.is_object()) {
    // Keys that are not fields are ignored. A field key seen a second time finds its slot already
    // filled and fails with duplicate_field.
    for (const auto& [key, member] : entries_of(value)) {
      if (!skipped_key.empty() && key == skipped_key) continue;
      for (Slot& slot : slots) {
        if (slot.name != key) continue;
        if (slot.value != nullptr) return duplicate_field(slot.name);
        slot.value = &member;
        break;
      }
    }
    return RecordReader(std::move(slots));
  }

  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    // Positions count from first_element, which TaggedRecord sets to 1 to step over the tag it has
    // already found present.
    const std::size_t count = elements.size() - first_element;
    if (count > fields.size()) return invalid_length(count, with_elements(expected, fields.size()));
    // Take three fields where only the last has a default. Two elements fill slots 0 and 1 and
    // leave slot 2 empty. One element fails with invalid_length 1, "struct P with 3 elements", and
    // four elements fail with length 4.
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (index < count) {
        slots[index].value = &elements[first_element + index];
      } else if (!fields[index].has_default) {
        return invalid_length(index, with_elements(expected, fields.size()));
      }
    }
    return RecordReader(std::move(slots));
  }

  return invalid_type(value, expected);
}

// Returns the matched member, or null when the field was absent. Asking for a name that was not
// declared trips the assert in debug builds and yields null otherwise.
const Json* RecordReader::find(std::string_view field) const {
  for (const Slot& slot : slots_) {
    if (slot.name == field) return slot.value;
  }
  assert(false && "the field is not one of the record's fields");
  return nullptr;
}

Result<TaggedRecord> TaggedRecord::open(const Json& value, std::string_view record,
                                        std::string_view tag_key) {
  const Json* tag = nullptr;
  if (value.is_object()) {
    // Every entry is scanned rather than stopping at the first match, so a repeated tag key is
    // reported instead of one copy silently winning.
    for (const auto& [key, member] : entries_of(value)) {
      if (key != tag_key) continue;
      if (tag != nullptr) return duplicate_field(tag_key);
      tag = &member;
    }
    if (tag == nullptr) return missing_field(tag_key);
  } else if (value.is_array()) {
    // In array form the tag is the first element, and the remaining elements are the variant's
    // fields.
    if (value.empty()) return missing_field(tag_key);
    tag = &value.get_ref<const Json::array_t&>().front();
  } else {
    return invalid_type(value, std::string(kTaggedEnum) + std::string(record));
  }
  // A tag of any other type is an invalid type, "variant identifier", before any variant name is
  // checked.
  if (!tag->is_string()) return invalid_type(*tag, kVariantIdentifier);
  return TaggedRecord(value, tag->get_ref<const std::string&>(), std::string(record),
                      std::string(tag_key));
}

Result<RecordReader> TaggedRecord::fields(std::string_view variant_name,
                                          std::initializer_list<Field> fields) const {
  return this->fields(variant_name, std::span<const Field>(fields.begin(), fields.size()));
}

Result<RecordReader> TaggedRecord::fields(std::string_view variant_name,
                                          std::span<const Field> fields) const {
  // For example, record "Shape" and variant "Circle" give "struct variant Shape::Circle" for the
  // error texts.
  const std::string expected =
      std::string(kStructVariant) + record_ + "::" + std::string(variant_name);
  // In object form the tag key is skipped so it is not taken for a field. In array form the empty
  // key skips nothing, and first_element 1 drops the tag instead.
  const std::string_view skipped_key = value_->is_object() ? std::string_view(tag_key_) : "";
  return RecordReader::open_as(*value_, expected, fields, skipped_key, 1);
}

}  // namespace velmoran::json
