// Typed reading of our records out of JSON values.
//
// A record (a tool's arguments, a message, a REST answer) is read from either
// an object, whose keys are matched to the record's fields by name, or an
// array holding the fields' values in declaration order:
//
//   struct ReadArgs { std::string path; std::optional<std::uint64_t> limit; };
//
//   Result<ReadArgs> read_args(std::string_view text) {
//     auto value = VELMORAN_TRY(json::parse_keeping_duplicates(text));
//     auto record = VELMORAN_TRY(json::RecordReader::open(value, "ReadArgs", {"path", "limit"}));
//     ReadArgs args;
//     args.path = VELMORAN_TRY(record.required<std::string>("path"));
//     args.limit = VELMORAN_TRY(record.optional<std::uint64_t>("limit"));
//     return args;
//   }
//
// `{"limit": 5, "path": "a", "x": 1}` and `["a", 5]` both read; `{"path": 1}`
// fails with "invalid type: integer `1`, expected a string", `{}` with
// "missing field `path`", `{"path": "a", "path": "b"}` with "duplicate field
// `path`", `["a"]` with "invalid length 1, expected struct ReadArgs with 2
// elements". Every failure is a `JsonError` (`EngineError::Json`) whose text is
// one of the message forms below; record errors carry no position.
//
// Repeated keys are refused per record field only, so the value must come from
// `parse_keeping_duplicates` (a tree from `parse` has already merged them).
// Values a record takes whole (`Json`) and maps are merged as JSON allows,
// the last value winning.
//
// A type becomes readable by `read<T>`, by the getters and inside vectors,
// optionals and maps once `ValueReader<T>` is specialised for it:
//
//   template <> struct json::ValueReader<ReadArgs> {
//     static Result<ReadArgs> read(const json::Json& value);
//   };
//
// Threading: readers borrow the value they read and are used on one thread at
// a time; nothing here blocks.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmoran/base/json.h"
#include "velmoran/base/result.h"

namespace velmoran::json {

// --- Message forms ----------------------------------------------------------
// `expected` names what was wanted: "a string", "a boolean", "u32", "f64",
// "a sequence", "a map", "struct Message", "struct Message with 2 elements".

// What a value is, as the messages show it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc" (quoted and escaped), sequence, map.
std::string describe_found(const Json& found);
// "invalid type: {found}, expected {expected}".
JsonError invalid_type(const Json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}" (right type, outside the range).
JsonError invalid_value(const Json& found, std::string_view expected);
// "invalid length {length}, expected {expected}".
JsonError invalid_length(std::size_t length, std::string_view expected);
// "missing field `{field}`".
JsonError missing_field(std::string_view field);
// "duplicate field `{field}`".
JsonError duplicate_field(std::string_view field);
// "unknown variant `{variant}`, expected `a`" for one name, "... expected `a`
// or `b`" for two, "... expected one of `a`, `b`, `c`" for more, and
// "unknown variant `{variant}`, there are no variants" for none.
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// --- Values -----------------------------------------------------------------

// Reads a T out of a JSON value: `static Result<T> read(const Json&)`.
// Provided for bool ("a boolean"), std::string ("a string"), the integer types
// (named u8 … u64, i8 … i64; a number with a fraction or exponent is a type
// error, an integer outside the range an "invalid value"), double ("f64") and
// float ("f32") (both also take integers), Json (any value, repeated keys
// merged), std::optional<T> (null is empty), std::vector<T> ("a sequence")
// and std::map<std::string, T> ("a map"; a repeated key keeps its last value).
template <class T>
struct ValueReader;

template <class T>
Result<T> read(const Json& value) {
  return ValueReader<T>::read(value);
}

// The value type of the Result a reader callable returns.
template <class Reader>
using ReadType = typename std::invoke_result_t<Reader&, const Json&>::value_type;

// Reads an array with `read_element` for each element, stopping at the first
// error. Not an array: "invalid type: …, expected a sequence".
template <class Reader>
Result<std::vector<ReadType<Reader>>> read_sequence(const Json& value, Reader&& read_element);

// Reads an object's values with `read_entry`; a repeated key keeps its last
// value. Not an object: "invalid type: …, expected a map".
template <class Reader>
Result<std::map<std::string, ReadType<Reader>>> read_map(const Json& value, Reader&& read_entry);

// Reads a whole text (see `parse_keeping_duplicates`) as one T, or with a
// reader callable. Syntax errors are the parser's, the rest the reader's.
template <class T>
Result<T> read_text(std::string_view text);
template <class Reader>
Result<ReadType<Reader>> read_text(std::string_view text, Reader&& reader);

// The position of `name` in `names`, or the unknown-variant error.
Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names);

// Reads an enumeration value given by name: a string, or an object whose only
// key is the name and whose value is null ({"user": null}). Returns the
// name's position in `names`. Errors: an unknown name → unknown variant; an
// object with no key or several → "invalid value: map, expected map with a
// single key"; a non-null value under the key → "invalid type: …, expected
// unit"; any other value → "invalid type: …, expected string or map".
Result<std::size_t> read_enum(const Json& value, std::span<const std::string_view> names);

// --- Records ----------------------------------------------------------------

// One field of a record, in declaration order. A field with a default may be
// left off the end of the array form (its getter then sees it as absent);
// every other field must be there.
struct Field {
  constexpr Field(const char* field_name) : name(field_name) {}  // NOLINT: lists of names
  constexpr Field(std::string_view field_name, bool defaulted)
      : name(field_name), has_default(defaulted) {}

  std::string_view name;
  bool has_default = false;
};

// A field that the array form may leave off, like `{"a", with_default("b")}`.
constexpr Field with_default(std::string_view name) {
  return Field(name, true);
}

// The fields of one record, found in an object or an array.
//
// The reader keeps pointers into the value it was opened on and the field
// names it was given (string literals in practice); both must outlive it.
class RecordReader {
 public:
  // Opens `value` as the record named `record` ("Message") with `fields`.
  // Object form: keys that are no field are skipped with their values; a
  // field's key given twice → "duplicate field `x`". Array form: the values
  // of the fields in order; more values than fields, or fewer than the fields
  // up to the last one without a default → "invalid length N, expected
  // struct Message with 2 elements" (N is the count of values for too many,
  // else the position of the first missing field). Any other value →
  // "invalid type: …, expected struct Message".
  static Result<RecordReader> open(const Json& value, std::string_view record,
                                   std::initializer_list<Field> fields);
  static Result<RecordReader> open(const Json& value, std::string_view record,
                                   std::span<const Field> fields);

  // The field's value, or null when absent. `field` must be one of the
  // record's fields.
  const Json* find(std::string_view field) const;

  // The field read as T (or with `reader`); absent → "missing field `x`".
  template <class T>
  Result<T> required(std::string_view field) const {
    return required(field, &ValueReader<T>::read);
  }
  template <class Reader>
  Result<ReadType<Reader>> required(std::string_view field, Reader&& reader) const {
    const Json* value = find(field);
    if (value == nullptr) return missing_field(field);
    return reader(*value);
  }

  // The field read as T (or with `reader`); absent or null → empty.
  template <class T>
  Result<std::optional<T>> optional(std::string_view field) const {
    return optional(field, &ValueReader<T>::read);
  }
  template <class Reader>
  Result<std::optional<ReadType<Reader>>> optional(std::string_view field, Reader&& reader) const {
    const Json* value = find(field);
    if (value == nullptr || value->is_null()) return std::optional<ReadType<Reader>>();
    auto read_value = VELMORAN_TRY(reader(*value));
    return std::optional<ReadType<Reader>>(std::move(read_value));
  }

  // The field read as T; absent → `fallback`. A null is read as T (and so is
  // a type error unless T takes null).
  template <class T>
  Result<T> value_or(std::string_view field, T fallback) const {
    const Json* value = find(field);
    if (value == nullptr) return fallback;
    return ValueReader<T>::read(*value);
  }

 private:
  friend class TaggedRecord;

  struct Slot {
    std::string_view name;
    const Json* value = nullptr;
  };

  // `expected` is the record's description in messages; `skipped_key` a key
  // that is no field (a tag); `first_element` where the fields start in the
  // array form.
  static Result<RecordReader> open_as(const Json& value, const std::string& expected,
                                      std::span<const Field> fields, std::string_view skipped_key,
                                      std::size_t first_element);

  explicit RecordReader(std::vector<Slot> slots) : slots_(std::move(slots)) {}

  std::vector<Slot> slots_;
};

// A record of one of several variants, chosen by a tag: an object with the
// tag key anywhere among its keys, or an array whose first element is the
// tag and whose further elements are the variant's fields.
//
//   constexpr std::array<std::string_view, 2> kBlockTags{"text", "image"};
//   auto block = VELMORAN_TRY(json::TaggedRecord::open(value, "ContentBlock"));
//   switch (VELMORAN_TRY(block.variant(kBlockTags))) {
//     case 0: {
//       auto text = VELMORAN_TRY(block.fields("Text", {"text"}));
//       ...
//
// Keeps pointers into `value`, which must outlive it and the readers it opens.
class TaggedRecord {
 public:
  // Finds the tag of `value`, a record of the enumeration `record`. Errors:
  // neither object nor array → "invalid type: …, expected internally tagged
  // enum ContentBlock"; no tag → "missing field `type`"; the tag key given
  // twice → "duplicate field `type`"; a tag that is not a string →
  // "invalid type: …, expected variant identifier".
  static Result<TaggedRecord> open(const Json& value, std::string_view record,
                                   std::string_view tag_key = "type");

  const std::string& tag() const { return *tag_; }

  // The tag's position in `names`, or the unknown-variant error.
  Result<std::size_t> variant(std::span<const std::string_view> names) const {
    return variant_index(tag(), names);
  }

  // Opens the fields of the chosen variant `variant_name` ("Text"): the other
  // keys of the object (the tag key is skipped), or the array's elements after
  // the tag. Errors as `RecordReader::open`, the record described as
  // "struct variant ContentBlock::Text" ("… with 1 element" for the array).
  Result<RecordReader> fields(std::string_view variant_name,
                              std::initializer_list<Field> fields) const;
  Result<RecordReader> fields(std::string_view variant_name, std::span<const Field> fields) const;

 private:
  TaggedRecord(const Json& value, const std::string& tag, std::string record, std::string tag_key)
      : value_(&value), tag_(&tag), record_(std::move(record)), tag_key_(std::move(tag_key)) {}

  const Json* value_;
  const std::string* tag_;
  std::string record_;
  std::string tag_key_;
};

// --- Implementation ---------------------------------------------------------

namespace detail {

inline constexpr std::string_view kExpectedSequence = "a sequence";
inline constexpr std::string_view kExpectedMap = "a map";

Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                    std::string_view expected);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// "u8" … "u64", "i8" … "i64".
template <Integer T>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? "i8" : "u8";
    case 2:
      return kSigned ? "i16" : "u16";
    case 4:
      return kSigned ? "i32" : "u32";
    default:
      return kSigned ? "i64" : "u64";
  }
}

}  // namespace detail

template <>
struct ValueReader<bool> {
  static Result<bool> read(const Json& value);
};

template <>
struct ValueReader<std::string> {
  static Result<std::string> read(const Json& value);
};

template <>
struct ValueReader<double> {
  static Result<double> read(const Json& value);
};

template <>
struct ValueReader<float> {
  static Result<float> read(const Json& value);
};

template <>
struct ValueReader<Json> {
  static Result<Json> read(const Json& value);
};

template <detail::Integer T>
struct ValueReader<T> {
  static Result<T> read(const Json& value) {
    if constexpr (std::is_signed_v<T>) {
      auto number = VELMORAN_TRY(detail::read_signed(value, std::numeric_limits<T>::min(),
                                                     std::numeric_limits<T>::max(),
                                                     detail::integer_name<T>()));
      return static_cast<T>(number);
    } else {
      auto number = VELMORAN_TRY(
          detail::read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>()));
      return static_cast<T>(number);
    }
  }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = VELMORAN_TRY(ValueReader<T>::read(value));
    return std::optional<T>(std::move(inner));
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& value) {
    return read_sequence(value, &ValueReader<T>::read);
  }
};

template <class T>
struct ValueReader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& value) {
    return read_map(value, &ValueReader<T>::read);
  }
};

template <class Reader>
Result<std::vector<ReadType<Reader>>> read_sequence(const Json& value, Reader&& read_element) {
  if (!value.is_array()) return invalid_type(value, detail::kExpectedSequence);
  std::vector<ReadType<Reader>> elements;
  elements.reserve(value.size());
  for (const Json& element : value) {
    auto read_value = VELMORAN_TRY(read_element(element));
    elements.push_back(std::move(read_value));
  }
  return elements;
}

template <class Reader>
Result<std::map<std::string, ReadType<Reader>>> read_map(const Json& value, Reader&& read_entry) {
  if (!value.is_object()) return invalid_type(value, detail::kExpectedMap);
  std::map<std::string, ReadType<Reader>> entries;
  for (const auto& [key, entry] : value.get_ref<const Json::object_t&>()) {
    auto read_value = VELMORAN_TRY(read_entry(entry));
    entries.insert_or_assign(key, std::move(read_value));
  }
  return entries;
}

template <class T>
Result<T> read_text(std::string_view text) {
  const Json value = VELMORAN_TRY(parse_keeping_duplicates(text));
  return ValueReader<T>::read(value);
}

template <class Reader>
Result<ReadType<Reader>> read_text(std::string_view text, Reader&& reader) {
  const Json value = VELMORAN_TRY(parse_keeping_duplicates(text));
  return reader(value);
}

}  // namespace velmoran::json
