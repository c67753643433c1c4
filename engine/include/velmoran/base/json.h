// The engine's JSON reader and writers.
//
// The reader is strict where JSON allows laxness that would hide a fault: a
// text is exactly one value with nothing but white space after it, containers
// may nest at most 127 deep (the 128th level is refused, so hostile input can
// neither exhaust the stack nor the memory of a deep tree), strings must be
// valid UTF-8, and a byte-order mark is refused. Failures are `JsonError`s
// (`EngineError::Json`) whose texts read like "expected value at line 1 column 5".
//
//   auto value = VELMORAN_TRY(json::parse(R"({"a": [1, 2.5, "x"]})"));
//   value["b"] = true;
//   std::string line = json::to_compact(value);   // {"a":[1,2.5,"x"],"b":true}
//
// Values are `nlohmann::ordered_json`: objects keep their keys in insertion
// order, which is the order every writer here puts them in.
//
// Reading typed records out of a value (missing and duplicate fields, the
// array form of a record, tagged records) is json_record.h's job; it starts
// from `parse_keeping_duplicates`.
//
// Threading: free functions on values the caller owns; safe on any thread.
// Nothing here blocks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"

namespace velmoran::json {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 127;

// Reads `text` as one JSON value.
//
// A key repeated within one object keeps its first position and takes its
// last value, as JSON allows. Integers that fit in 64 bits stay integers
// (unsigned when not negative); larger ones, and every number written with a
// fraction or exponent, become doubles; "-0" is the double -0.0. A number too
// large for a double fails with "number out of range".
//
// Errors: `JsonError` with texts such as "EOF while parsing a value",
// "expected value", "key must be a string", "trailing comma", "trailing
// characters", "recursion limit exceeded", each followed by " at line L column
// C" (1-based line, byte column of the offending byte; column 0 for an empty
// line).
Result<Json> parse(std::string_view text);

// Like `parse`, but a key repeated within one object is kept as a separate
// entry, in document order, so that a record reader can refuse it. Such a tree
// is meant for json_record.h only: nlohmann's lookups (`find`, `operator[]`,
// `at`) see only the first of the repeated entries. Same errors as `parse`.
Result<Json> parse_keeping_duplicates(std::string_view text);

// Merges repeated keys of every object in `value`, recursively: each key keeps
// the position of its first entry and the value of its last. A no-op on trees
// built by `parse` or in code.
void collapse_duplicates(Json& value);

// The value as compact JSON: no white space, non-ASCII UTF-8 written as is,
// control characters, '"' and '\' escaped. Bytes of a string that are not
// valid UTF-8 are written as U+FFFD (one per maximal invalid sequence), so
// this never fails. Doubles are written in their shortest form that reads
// back exactly ("1.0", "0.1", "1e20", "1.5e-7"); NaN and infinities as null.
std::string to_compact(const Json& value);

// Appends `text` as the writers put it between a string's quotes: the same
// escapes and U+FFFD replacements as `to_compact`. Text escaped in pieces
// joins to the escape of the whole text when no piece ends inside a UTF-8
// sequence.
void append_escaped(std::string& out, std::string_view text);

// The value as indented JSON: two spaces a level, one entry a line, ": "
// after keys, empty containers as "[]" and "{}", no final line feed. Strings
// and numbers as `to_compact` writes them.
std::string to_pretty(const Json& value);

// `number` in the writers' form (see `to_compact`); also the form error texts
// use to show a floating-point value.
std::string format_double(double number);

}  // namespace velmoran::json
