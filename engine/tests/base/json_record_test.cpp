/*
 * Checks the JSON readers: RecordReader for plain records given as an object or a positional
 * array, the ValueReader family for scalars and containers, read_enum and variant_index for
 * name-only enums, and TaggedRecord for records whose variant is picked by a type field. Each test
 * parses text with read_text or parse_keeping_duplicates, which keeps repeated keys so a reader
 * can refuse them, runs a reader built from VELMORAN_TRY steps, and compares the exact message. A
 * ValueReader<Point> specialization shows a caller's own record nesting inside container readers.
 */
#include "velmoran/base/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/corpus.h"

namespace velmoran::json {
namespace {

// A tool-argument-like record: a required text, an optional count and a flag
// that defaults to false and may be left off the array form.
struct Sample {
  std::string path;
  std::optional<std::uint64_t> limit;
  // Stays false when the key is absent, including when the array form leaves it off.
  bool recursive = false;
};

// The field list given to open fixes the positions the array form uses: path, limit, recursive.
// with_default marks recursive as one the array may leave off at its end. Each VELMORAN_TRY
// returns the error at once, so the first failing step decides the message.
Result<Sample> read_sample(const Json& value) {
  auto record = VELMORAN_TRY(
      RecordReader::open(value, "Sample", {"path", "limit", with_default("recursive")}));
  Sample sample;
  sample.path = VELMORAN_TRY(record.required<std::string>("path"));
  // optional yields nullopt both for an absent key and for a null value.
  sample.limit = VELMORAN_TRY(record.optional<std::uint64_t>("limit"));
  // value_or falls back to false only when the key is absent; an explicit null is still read as a
  // bool and fails.
  sample.recursive = VELMORAN_TRY(record.value_or<bool>("recursive", false));
  return sample;
}

// What reading `text` gave: the record's fields, or the error's text.
std::string outcome_of(const Result<Sample>& sample) {
  // Errors of another kind fail the EXPECT and leave an empty message after the prefix.
  if (!sample) {
    EXPECT_EQ(sample.error().kind(), EngineError::Kind::Json);
    return "error: " + (sample.error().json() ? sample.error().json()->message : "");
  }
  return "path=" + sample->path +
         " limit=" + (sample->limit ? std::to_string(*sample->limit) : "none") +
         " recursive=" + (sample->recursive ? "true" : "false");
}

TEST(RecordReaderTest, ReadsObjectAndArrayForms) {
  struct Case {
    const char* name;
    const char* text;
    const char* outcome;
  };
  // A repeated key is refused even with the same value, and null counts as a given value. A number
  // past the u64 range is read as floating point, so it fails as the wrong type, not as out of
  // range. The array form needs 3 values unless the missing tail has defaults: ["a",null] passes,
  // but ["a"] fails, since limit, though optional, has no default. Columns count from 1:
  // {"path":"a"} spans columns 1 to 12, so x after the space sits at 14.
  const Case cases[] = {
      {"every field", R"({"path":"a","limit":5,"recursive":true})",
       "path=a limit=5 recursive=true"},
      {"keys in any order", R"({"recursive":true,"limit":5,"path":"a"})",
       "path=a limit=5 recursive=true"},
      {"unknown keys skipped with their values",
       R"({"x":{"y":[1,{"z":null}]},"path":"a","x":2,"other":"q"})",
       "path=a limit=none recursive=false"},
      {"optional field absent", R"({"path":"a"})", "path=a limit=none recursive=false"},
      {"optional field null", R"({"path":"a","limit":null})", "path=a limit=none recursive=false"},
      {"largest u64", R"({"path":"a","limit":18446744073709551615})",
       "path=a limit=18446744073709551615 recursive=false"},
      {"missing required field", R"({"limit":1})", "error: missing field `path`"},
      {"empty object", "{}", "error: missing field `path`"},
      {"required field twice", R"({"path":"a","path":"b"})", "error: duplicate field `path`"},
      {"optional field twice with the same value", R"({"path":"a","limit":1,"limit":1})",
       "error: duplicate field `limit`"},
      {"null counts as given", R"({"path":"a","limit":null,"limit":2})",
       "error: duplicate field `limit`"},
      {"wrong type of text", R"({"path":5})",
       "error: invalid type: integer `5`, expected a string"},
      {"negative count", R"({"path":"a","limit":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {"fractional count", R"({"path":"a","limit":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {"count with exponent", R"({"path":"a","limit":1e2})",
       "error: invalid type: floating point `100.0`, expected u64"},
      {"count beyond u64", R"({"path":"a","limit":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"flag as text", R"({"path":"a","recursive":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {"flag null is no default", R"({"path":"a","recursive":null})",
       "error: invalid type: null, expected a boolean"},
      {"array with every field", R"(["a",5,true])", "path=a limit=5 recursive=true"},
      {"array leaving off the defaulted field", R"(["a",null])",
       "path=a limit=none recursive=false"},
      {"array missing a field without default", R"(["a"])",
       "error: invalid length 1, expected struct Sample with 3 elements"},
      {"empty array", "[]", "error: invalid length 0, expected struct Sample with 3 elements"},
      {"array with too many values", R"(["a",1,true,4])",
       "error: invalid length 4, expected struct Sample with 3 elements"},
      {"array with a wrong type", R"([1,2])",
       "error: invalid type: integer `1`, expected a string"},
      {"text instead of a record", R"("abc")",
       "error: invalid type: string \"abc\", expected struct Sample"},
      {"number instead of a record", "-3",
       "error: invalid type: integer `-3`, expected struct Sample"},
      {"null instead of a record", "null", "error: invalid type: null, expected struct Sample"},
      {"boolean instead of a record", "false",
       "error: invalid type: boolean `false`, expected struct Sample"},
      {"white space after the value", " {\"path\":\"a\"} \n\t",
       "path=a limit=none recursive=false"},
      {"text after the value", R"({"path":"a"} x)",
       "error: trailing characters at line 1 column 14"},
      {"second value after the first", R"({"path":"a"}{})",
       "error: trailing characters at line 1 column 13"},
      {"malformed JSON", R"({"path":"a",})", "error: trailing comma at line 1 column 13"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // read_text parses the text, refusing anything but white space after the value, then hands the
    // value to the reader.
    EXPECT_EQ(outcome_of(read_text(row.text, read_sample)), row.outcome);
  }
}

TEST(RecordReaderTest, FieldListMayBeAStaticTable) {
  // open also takes a fixed array of Field built at compile time, not only a braced list.
  static constexpr std::array<Field, 2> kFields{Field("x"), with_default("y")};
  // In [7] the field y is left off, so find has nothing to return, value_or gives the fallback,
  // and required reports it missing.
  auto value = parse_keeping_duplicates("[7]");
  ASSERT_TRUE(value.has_value());
  auto record = RecordReader::open(*value, "Point", kFields);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->required<int>("x").value(), 7);
  EXPECT_EQ(record->find("y"), nullptr);
  EXPECT_EQ(record->value_or<int>("y", -4).value(), -4);
  auto missing = record->required<int>("y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "JSON error: missing field `y`");
}

TEST(RecordReaderTest, RecordsFromTheCorpusRefuseTheirRepeatedKeys) {
  // Binds corpus to the named folder of the test corpus used below.
  VELMORAN_USE_CORPUS(corpus, "JSONTestSuite/test_parsing");
  for (const char* file :
       {"y_object_duplicated_key.json", "y_object_duplicated_key_and_value.json"}) {
    SCOPED_TRACE(file);
    std::ifstream in(corpus / file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // As plain JSON the file is fine ...
    ASSERT_TRUE(parse(text).has_value());
    // ... as a record with the field "a" it is not.
    auto pair = read_text(text, [](const Json& value) -> Result<std::string> {
      auto record = VELMORAN_TRY(RecordReader::open(value, "Pair", {"a"}));
      return record.required<std::string>("a");
    });
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(pair.error().to_string(), "JSON error: duplicate field `a`");
  }
}

// The generic overload wraps the value as is; the std::optional overload below is more
// specialized, so overload resolution picks it and an empty optional becomes null.
template <class T>
Json to_json(const T& value) {
  return Json(value);
}

template <class T>
Json to_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The value read from `text` as T, written back as JSON, or the error's text.
template <class T>
std::string read_as(const char* text) {
  // Parses keeping repeated keys, so the reader rather than the parser decides about them; syntax
  // failures and non-JSON errors get their own labels so they cannot pass for a reader's message.
  auto value = parse_keeping_duplicates(text);
  if (!value) return "syntax: " + value.error().to_string();
  auto result = read<T>(*value);
  if (!result) return result.error().json() ? result.error().json()->message : "not a JSON error";
  return "ok " + to_compact(to_json(*result));
}

TEST(ValueReaderTest, ScalarsAndContainersUseTheirExpectationWords) {
  struct Case {
    const char* name;
    std::string (*read)(const char*);
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {"u8 largest", read_as<std::uint8_t>, "255", "ok 255"},
      {"u8 too large", read_as<std::uint8_t>, "256", "invalid value: integer `256`, expected u8"},
      {"u16 too large", read_as<std::uint16_t>, "65536",
       "invalid value: integer `65536`, expected u16"},
      {"u32 largest", read_as<std::uint32_t>, "4294967295", "ok 4294967295"},
      {"u32 too large", read_as<std::uint32_t>, "4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 fraction", read_as<std::uint32_t>, "1.5",
       "invalid type: floating point `1.5`, expected u32"},
      {"u64 largest", read_as<std::uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
      {"u64 negative", read_as<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
      {"u64 minus zero", read_as<std::uint64_t>, "-0",
       "invalid type: floating point `-0.0`, expected u64"},
      {"i32 smallest", read_as<std::int32_t>, "-2147483648", "ok -2147483648"},
      {"i32 too small", read_as<std::int32_t>, "-2147483649",
       "invalid value: integer `-2147483649`, expected i32"},
      {"i64 smallest", read_as<std::int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
      {"i64 too large", read_as<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 whole float", read_as<std::int64_t>, "2.0",
       "invalid type: floating point `2.0`, expected i64"},
      {"i64 from text", read_as<std::int64_t>, "\"2\"", "invalid type: string \"2\", expected i64"},
      {"f64 from integer", read_as<double>, "5", "ok 5.0"},
      {"f64 from text", read_as<double>, "\"5\"", "invalid type: string \"5\", expected f64"},
      {"f32 from boolean", read_as<float>, "true", "invalid type: boolean `true`, expected f32"},
      {"bool from null", read_as<bool>, "null", "invalid type: null, expected a boolean"},
      {"bool from integer", read_as<bool>, "5", "invalid type: integer `5`, expected a boolean"},
      {"string from boolean", read_as<std::string>, "true",
       "invalid type: boolean `true`, expected a string"},
      {"string from array", read_as<std::string>, "[1]",
       "invalid type: sequence, expected a string"},
      {"string from object", read_as<std::string>, "{}", "invalid type: map, expected a string"},
      {"string shown escaped", read_as<std::uint32_t>,
       R"("a\"b\\c\n\t\r\u0000\u0001\u001b\u0085 é")",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{1b}\\u{85} é\", expected u32"},
      {"optional from null", read_as<std::optional<std::uint32_t>>, "null", "ok null"},
      {"optional from value", read_as<std::optional<std::uint32_t>>, "3", "ok 3"},
      {"optional from wrong type", read_as<std::optional<std::uint32_t>>, "\"3\"",
       "invalid type: string \"3\", expected u32"},
      {"sequence", read_as<std::vector<std::uint32_t>>, "[1,2,3]", "ok [1,2,3]"},
      {"sequence from object", read_as<std::vector<std::uint32_t>>, "{}",
       "invalid type: map, expected a sequence"},
      {"sequence with a bad element", read_as<std::vector<std::uint32_t>>, R"([1,"x"])",
       "invalid type: string \"x\", expected u32"},
      {"map keeps the last of a repeated key", read_as<std::map<std::string, int>>,
       R"({"b":1,"a":2,"b":3})", "ok {\"a\":2,\"b\":3}"},
      {"map from array", read_as<std::map<std::string, int>>, "[]",
       "invalid type: sequence, expected a map"},
      {"any value merges repeated keys", read_as<Json>, R"([{"a":1,"a":{"b":1,"b":2}}])",
       "ok [{\"a\":{\"b\":2}}]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.read(row.text), row.outcome);
  }
}

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

}  // namespace

// An explicit specialization must sit in the namespace of the ValueReader template, hence outside
// the anonymous namespace; it lets containers such as std::vector<Point> read Point elements.
template <>
struct ValueReader<Point> {
  // Neither field has a default, so the array form must hold exactly two values, [x, y].
  static Result<Point> read(const Json& value) {
    auto record = VELMORAN_TRY(RecordReader::open(value, "Point", {"x", "y"}));
    Point point;
    point.x = VELMORAN_TRY(record.required<std::int32_t>("x"));
    point.y = VELMORAN_TRY(record.required<std::int32_t>("y"));
    return point;
  }
};

namespace {

// An error from a nested record comes back with its own message and nothing added to tell where in
// the outer value it arose.
TEST(ValueReaderTest, OwnRecordsNestInsideContainers) {
  struct Case {
    const char* name;
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {"both forms", R"({"p":[[1,2],{"y":4,"x":3}]})", "1,2 3,4 "},
      {"missing field inside", R"({"p":[{"x":1}]})", "missing field `y`"},
      {"not a record inside", R"({"p":["q"]})",
       "invalid type: string \"q\", expected struct Point"},
      {"duplicate inside", R"({"p":[{"x":1,"y":2,"x":1}]})", "duplicate field `x`"},
      {"outer field missing", R"({})", "missing field `p`"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto points = read_text(row.text, [](const Json& value) -> Result<std::vector<Point>> {
      auto record = VELMORAN_TRY(RecordReader::open(value, "Shape", {"p"}));
      return record.required<std::vector<Point>>("p");
    });
    std::string outcome;
    if (points) {
      for (const Point& point : *points) {
        outcome += std::to_string(point.x) + "," + std::to_string(point.y) + " ";
      }
    } else {
      outcome = points.error().json()->message;
    }
    EXPECT_EQ(outcome, row.outcome);
  }
}

// The array's order fixes the indexes read_enum returns: assistant is 2, tool is 3.
constexpr std::array<std::string_view, 4> kRoles{"system", "user", "assistant", "tool"};

// A name is accepted as text or as the only key of an object whose value is null; names match
// exactly, case included.
TEST(EnumReaderTest, ReadsNamesAsTextOrAsSingleKeyObject) {
  struct Case {
    const char* name;
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {"text", R"("assistant")", "2"},
      {"object with null", R"({"tool":null})", "3"},
      {"case matters", R"("User")",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
      {"unknown key of an object", R"({"nobody":null})",
       "unknown variant `nobody`, expected one of `system`, `user`, `assistant`, `tool`"},
      {"empty object", "{}", "invalid value: map, expected map with a single key"},
      {"two keys", R"({"user":null,"tool":null})",
       "invalid value: map, expected map with a single key"},
      {"value under the key", R"({"user":5})", "invalid type: integer `5`, expected unit"},
      {"number", "1", "invalid type: integer `1`, expected string or map"},
      {"array", R"(["user"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto value = parse_keeping_duplicates(row.text);
    ASSERT_TRUE(value.has_value());
    auto index = read_enum(*value, kRoles);
    EXPECT_EQ(index ? std::to_string(*index) : index.error().json()->message, row.outcome);
  }
}

// The list of names reads differently for zero, one, two, and three or more names.
TEST(EnumReaderTest, UnknownVariantListsTheNamesInSerdeForm) {
  struct Case {
    std::vector<std::string_view> names;
    const char* message;
  };
  const Case cases[] = {
      {{}, "unknown variant `x`, there are no variants"},
      {{"a"}, "unknown variant `x`, expected `a`"},
      {{"a", "b"}, "unknown variant `x`, expected `a` or `b`"},
      {{"a", "b", "c"}, "unknown variant `x`, expected one of `a`, `b`, `c`"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.message);
    auto index = variant_index("x", row.names);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().to_string(), std::string("JSON error: ") + row.message);
  }
  // On a match the name's position in the list comes back.
  EXPECT_EQ(variant_index("b", std::vector<std::string_view>{"a", "b"}).value(), 1u);
}

// A tagged record in the manner of a conversation's content blocks.
constexpr std::array<std::string_view, 3> kBlockTags{"text", "thinking", "tool_use"};

// TaggedRecord::open finds the type tag wherever it sits in an object, or takes it from the first
// element of an array. variant maps it to an index in kBlockTags, and fields then reads the rest
// under a variant name that messages use, as in Block::ToolUse. The default branch serves index 2;
// its signature field is listed with a default, so it is accepted but not read.
Result<std::string> read_block(const Json& value) {
  auto block = VELMORAN_TRY(TaggedRecord::open(value, "Block"));
  switch (VELMORAN_TRY(block.variant(kBlockTags))) {
    case 0: {
      auto fields = VELMORAN_TRY(block.fields("Text", {"text"}));
      return "text " + VELMORAN_TRY(fields.required<std::string>("text"));
    }
    case 1: {
      auto fields = VELMORAN_TRY(block.fields("Thinking", {"thinking", with_default("signature")}));
      auto thinking = VELMORAN_TRY(fields.required<std::string>("thinking"));
      auto signature = VELMORAN_TRY(fields.optional<std::string>("signature"));
      return "thinking " + thinking + " signature " + signature.value_or("none");
    }
    default: {
      auto fields = VELMORAN_TRY(
          block.fields("ToolUse", {"id", "name", "arguments", with_default("signature")}));
      auto id = VELMORAN_TRY(fields.required<std::string>("id"));
      auto name = VELMORAN_TRY(fields.required<std::string>("name"));
      auto arguments = VELMORAN_TRY(fields.required<std::string>("arguments"));
      return "tool_use " + id + " " + name + " " + arguments;
    }
  }
}

// In the array form the first element is the tag and only the rest count as the variant's fields:
// ["tool_use","1","read"] has 2 against 4 and ["text"] has 0 against 1. An empty array has no tag,
// so it fails as a missing type field. A tag that is not text fails as a variant identifier before
// any field is read.
TEST(TaggedRecordTest, FindsTheTagAnywhereAndReadsTheVariant) {
  struct Case {
    const char* name;
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {"tag first", R"({"type":"text","text":"hi"})", "text hi"},
      {"tag last", R"({"text":"hi","extra":1,"type":"text"})", "text hi"},
      {"optional null", R"({"type":"thinking","thinking":"t","signature":null})",
       "thinking t signature none"},
      {"optional given", R"({"signature":"s","type":"thinking","thinking":"t"})",
       "thinking t signature s"},
      {"no tag", R"({"text":"hi"})", "missing field `type`"},
      {"tag twice with the same value", R"({"type":"text","text":"hi","type":"text"})",
       "duplicate field `type`"},
      {"unknown tag", R"({"type":"Text","text":"hi"})",
       "unknown variant `Text`, expected one of `text`, `thinking`, `tool_use`"},
      {"tag not a text", R"({"type":1,"text":"hi"})",
       "invalid type: integer `1`, expected variant identifier"},
      {"tag null", R"({"type":null})", "invalid type: null, expected variant identifier"},
      {"variant field missing", R"({"type":"text"})", "missing field `text`"},
      {"variant field twice", R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`"},
      {"field of the wrong type", R"({"type":"tool_use","id":"1","name":"n","arguments":{}})",
       "invalid type: map, expected a string"},
      {"neither object nor array", R"("text")",
       "invalid type: string \"text\", expected internally tagged enum Block"},
      {"array form", R"(["tool_use","1","read","{}","sig"])", "tool_use 1 read {}"},
      {"array leaving off the optional last field", R"(["thinking","t"])",
       "thinking t signature none"},
      {"array missing a required field", R"(["tool_use","1","read"])",
       "invalid length 2, expected struct variant Block::ToolUse with 4 elements"},
      {"array with too many fields", R"(["text","a","b"])",
       "invalid length 2, expected struct variant Block::Text with 1 element"},
      {"array with the tag only", R"(["text"])",
       "invalid length 0, expected struct variant Block::Text with 1 element"},
      {"empty array", "[]", "missing field `type`"},
      {"array tag not a text", R"([0,"a"])",
       "invalid type: integer `0`, expected variant identifier"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto block = read_text(row.text, read_block);
    EXPECT_EQ(block ? *block : block.error().json()->message, row.outcome);
  }
}

// tag() gives the raw tag text without matching it against a list, and fields with an empty list
// still succeeds when the object has other keys, here index and data, which are skipped.
TEST(TaggedRecordTest, ExposesTheTagForCallersWithACatchAllVariant) {
  auto value = parse_keeping_duplicates(R"({"index":0,"type":"ping","data":[1]})");
  ASSERT_TRUE(value.has_value());
  auto event = TaggedRecord::open(*value, "Event");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->tag(), "ping");
  auto fields = event->fields("Other", {});
  ASSERT_TRUE(fields.has_value());
}

}  // namespace
}  // namespace velmoran::json
