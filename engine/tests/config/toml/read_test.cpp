/*
 * Tests the typed readers over parsed TOML items. found_description names a value by kind and
 * value for messages. read_u64, read_u32, read_enum, read_string_list and read_string_map each
 * return a Read result holding either the value or an error. to_toml_error turns such an error
 * into a placed parse error, and fill_placeholders builds message texts from fixed forms. OneValue
 * wraps each value text in the one-line document v = ..., so a test can hand a reader the item for
 * v.
 */
#include "velmoran/config/toml/read.h"

#include <gtest/gtest.h>

#include <string>

#include "velmoran/base/fixed_text.h"
#include "velmoran/config/toml/parse.h"

namespace velmoran::toml {
namespace {

// Parses "v = <value>" and keeps the document alive for the item.
class OneValue {
 public:
  // text_ is declared before document_ and so is initialized first. The parse therefore reads the
  // stored copy, and text() later gives to_toml_error the same text the item was parsed from. A
  // failed parse is reported and leaves document_ default-constructed.
  explicit OneValue(const std::string& value_text) : text_("v = " + value_text + "\n") {
    auto document = parse(text_);
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().to_string());
    if (document) document_ = std::move(document).value();
  }
  const Item& item() const { return *document_.find({"v"}); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  Document document_;
};

// Gives "(read)" on success, so one string comparison covers both outcomes.
template <class T>
std::string error_of(const Read<T>& result) {
  return result ? std::string("(read)") : result.error().message;
}

TEST(TomlReadTest, FoundValuesAreNamedByKindAndValue) {
  struct Case {
    const char* value;
    const char* found;
  };
  const Case cases[] = {
      {R"("x")", R"(string "x")"},
      {R"('a"b\c')", R"(string "a\"b\\c")"},
      {R"("tab\tnew\nnul\u0000")", R"(string "tab\tnew\nnul\0")"},
      {R"("\u001b")", R"(string "\u{1b}")"},
      {"5", "integer `5`"},
      {"-0x0", "(not parsed)"},
      {"0x10", "integer `16`"},
      {"18446744073709551616", "integer `18446744073709551616`"},
      {"2.5", "floating point `2.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e100", "floating point `1e+100`"},
      {"-inf", "floating point `-inf`"},
      {"nan", "floating point `NaN`"},
      {"true", "boolean `true`"},
      {"1979-05-27 07:32:00z", "datetime `1979-05-27T07:32:00Z`"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.value);
    // -0x0 is refused by the parser itself, so this case only checks that the document fails.
    if (std::string_view(test.found) == "(not parsed)") {
      EXPECT_FALSE(parse(std::string("v = ") + test.value));
      continue;
    }
    const OneValue value(test.value);
    EXPECT_EQ(found_description(value.item()), test.found);
  }
  // With false as the second argument the description names only the kind, and the value 1234 does
  // not appear.
  const OneValue secret("1234");
  EXPECT_EQ(found_description(secret.item(), false), "integer");
}

// Header tables and arrays of tables are described like inline tables and arrays, so a reader
// refuses [[a]] with the same message it gives an array value.
TEST(TomlReadTest, TablesAndArraysOfTablesAreMapsAndSequences) {
  const auto document = parse("[t]\n[[a]]\n");
  ASSERT_TRUE(document);
  EXPECT_EQ(found_description(*document->find({"t"})), "map");
  EXPECT_EQ(found_description(*document->find({"a"})), "sequence");
  EXPECT_EQ(error_of(read_string(*document->find({"a"}))),
            "invalid type: sequence, expected a string");
}

// A value that fits the target type is read in any base, with underscores or a plus sign. An
// integer within the signed or unsigned 64-bit range but outside the target type is an invalid
// value, such as -1, or 4294967296 for u32. One beyond both ranges, such as 18446744073709551616
// or -9223372036854775809, is an invalid type, as is any non-integer value.
TEST(TomlReadTest, UnsignedIntegersAreClassifiedBySignedThenUnsignedRange) {
  struct Case {
    const char* value;
    const char* as_u64;  // the value, or the error
    const char* as_u32;
  };
  const Case cases[] = {
      {"0", "0", "0"},
      {"0x10", "16", "16"},
      {"0o17", "15", "15"},
      {"0b1_0", "2", "2"},
      {"1_000", "1000", "1000"},
      {"+7", "7", "7"},
      {"4294967295", "4294967295", "4294967295"},
      {"4294967296", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"9223372036854775807", "9223372036854775807",
       "invalid value: integer `9223372036854775807`, expected u32"},
      {"18446744073709551615", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected u32"},
      {"18446744073709551616", "invalid type: integer `18446744073709551616`, expected u64",
       "invalid type: integer `18446744073709551616`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u64",
       "invalid value: integer `-1`, expected u32"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64",
       "invalid value: integer `-9223372036854775808`, expected u32"},
      {"-9223372036854775809", "invalid type: integer `-9223372036854775809`, expected u64",
       "invalid type: integer `-9223372036854775809`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u64",
       "invalid type: floating point `2.5`, expected u32"},
      {R"("10")", R"(invalid type: string "10", expected u64)",
       R"(invalid type: string "10", expected u32)"},
      {"true", "invalid type: boolean `true`, expected u64",
       "invalid type: boolean `true`, expected u32"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.value);
    const OneValue value(test.value);
    const auto as_u64 = read_u64(value.item());
    EXPECT_EQ(as_u64 ? std::to_string(*as_u64) : as_u64.error().message, test.as_u64);
    const auto as_u32 = read_u32(value.item());
    EXPECT_EQ(as_u32 ? std::to_string(*as_u32) : as_u32.error().message, test.as_u32);
  }
}

// read_enum returns the index of the name in the list of variants. The name is given either as a
// string or as a table with exactly one key whose value is an empty table or an empty array.
// Matching is exact and case-sensitive, so "B" and " a" are unknown. A table with zero or several
// keys, or with content under its key, is refused with its own message.
TEST(TomlReadTest, EnumerationsAreTextOrSingleKeyTables) {
  constexpr std::string_view kThree[] = {"a", "b", "c"};
  struct Case {
    const char* value;
    const char* expected;  // the index, or the error
  };
  const Case cases[] = {
      {R"("b")", "1"},
      {"{ c = {} }", "2"},
      {"{ c = [] }", "2"},
      {R"("B")", "unknown variant `B`, expected one of `a`, `b`, `c`"},
      {R"(" a")", "unknown variant ` a`, expected one of `a`, `b`, `c`"},
      {"{ z = {} }", "unknown variant `z`, expected one of `a`, `b`, `c`"},
      {"{}", "wanted exactly 1 element, found 0 elements"},
      {"{ a = {}, b = {} }", "wanted exactly 1 element, more than 1 element"},
      {"{ a = { x = 1 } }", "expected empty table"},
      {"{ a = [1] }", "expected empty array"},
      {"{ a = 1 }", "expected empty table"},
      {"5", "wanted string or table"},
      {"[\"a\"]", "wanted string or table"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.value);
    const OneValue value(test.value);
    const auto index = read_enum(value.item(), kThree);
    EXPECT_EQ(index ? std::to_string(*index) : index.error().message, test.expected);
  }
  // The expected names are written by count: one name alone, two joined by or, three or more after
  // one of, separated by commas.
  constexpr std::string_view kTwo[] = {"x", "y"};
  constexpr std::string_view kOne[] = {"x"};
  EXPECT_EQ(error_of(read_enum(OneValue(R"("q")").item(), kTwo)),
            "unknown variant `q`, expected `x` or `y`");
  EXPECT_EQ(error_of(read_enum(OneValue(R"("q")").item(), kOne)),
            "unknown variant `q`, expected `x`");
}

// Every element must be a string. An error names the bad element, not the list, while a non-list
// value is named as a whole.
TEST(TomlReadTest, ListsAndMapsCheckEveryElement) {
  EXPECT_EQ(*read_string_list(OneValue(R"(["a", 'b'])").item()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error_of(read_string_list(OneValue(R"(["a", 1])").item())),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of(read_string_list(OneValue(R"("a")").item())),
            R"(invalid type: string "a", expected a sequence)");
  EXPECT_EQ(error_of(read_string_list(OneValue("{}").item())),
            "invalid type: map, expected a sequence");

  // The dotted key b.c makes b a table, so reading the map fails on the value of b: a map where a
  // string was expected.
  const auto map = read_string_map(OneValue(R"({ a = "1", b.c = "2" })").item());
  EXPECT_EQ(error_of(map), "invalid type: map, expected a string");
  EXPECT_EQ(*read_string_map(OneValue(R"({ a = "1", "b c" = "" })").item()),
            (std::unordered_map<std::string, std::string>{{"a", "1"}, {"b c", ""}}));
  EXPECT_EQ(error_of(read_string_map(OneValue("[]").item())),
            "invalid type: sequence, expected a map");

  // Passing true keeps the value 12345 out of the message, naming only its kind, and leaves
  // quote_line false on the error.
  const OneValue secret(R"({ Authorization = 12345 })");
  const auto hidden = read_string_map(secret.item(), true);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message, "invalid type: integer, expected a string");
  EXPECT_FALSE(hidden.error().quote_line);
}

TEST(TomlReadTest, ReadErrorsBecomeTomlErrorsWithTheirPlace) {
  const OneValue value("-1");
  const auto result = read_u64(value.item());
  ASSERT_FALSE(result);
  const EngineError error = to_toml_error(value.text(), result.error());
  EXPECT_EQ(error.kind(), EngineError::Kind::Toml);
  EXPECT_EQ(error.to_string(),
            "TOML parse error: TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | v = -1\n"
            "  |     ^^\n"
            "invalid value: integer `-1`, expected u64\n");
}

// Each form is filled from left to right with one argument per placeholder. kInvalidType takes the
// found kind and the expected one; kMissingField takes the field name.
TEST(TomlReadTest, MessageFormsFillTheirPlaceholdersInOrder) {
  EXPECT_EQ(fill_placeholders(kInvalidType, {"map", "a string"}),
            "invalid type: map, expected a string");
  EXPECT_EQ(fill_placeholders(kMissingField, {"api_base"}), "missing field `api_base`");
  // Braces in the arguments are not placeholders.
  EXPECT_EQ(fill_placeholders(kUnknownVariant, {"{}", "`a`"}),
            "unknown variant `{}`, expected `a`");
}

}  // namespace
}  // namespace velmoran::toml
