/*
 * Checks the JSON parser and writers from `velmoran/base/json.h` against the JSONTestSuite corpora
 * and hand-written cases. `parse` is checked for exact error messages, each with its line and
 * column. Further cases cover nesting depth, number kinds, string decoding and how repeated keys
 * merge, and `parse_keeping_duplicates` and `collapse_duplicates` are checked on their own.
 * `to_compact`, `to_pretty`, `append_escaped` and `format_double` are checked for exact text.
 * `error_text` turns any parse result into one comparable string, so most tables compare a single
 * expected text per row.
 */
#include "velmoran/base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "support/corpus.h"

namespace velmoran::json {
namespace {

namespace fs = std::filesystem;

// Subdirectories of the corpus root; the parsing corpus sorts files by their first letters `y_`,
// `n_` and `i_`, and the transform corpus holds the cases checked by name below.
constexpr const char* kParsingCorpus = "JSONTestSuite/test_parsing";
constexpr const char* kTransformCorpus = "JSONTestSuite/test_transform";

// Binary mode keeps every byte as stored, so carriage returns, NUL bytes and invalid UTF-8 in the
// corpus files reach the parser unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files of `corpus` whose names start with `prefix`, in name order.
std::vector<fs::path> corpus_files(const fs::path& corpus, const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  // `directory_iterator` gives no fixed order, so sorting makes each failure trace name files in a
  // stable sequence.
  std::sort(files.begin(), files.end());
  return files;
}

// Folds success and failure into one string: "accepted: " plus the compact rewrite of the value,
// or the bare JSON message without the "JSON error: " prefix that `to_string` adds elsewhere. The
// result is empty if the error carries no JSON detail, and any non-JSON error kind also fails the
// enclosing test.
std::string error_text(const Result<Json>& result) {
  if (result) return "accepted: " + to_compact(*result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Json);
  return result.error().json() ? result.error().json()->message : "";
}

// Each file must parse, survive a round trip through both writers unchanged, and also parse when
// repeated keys are kept.
TEST(JsonCorpusTest, AcceptsEveryFileThatMustParse) {
  VELMORAN_USE_CORPUS(corpus, kParsingCorpus);
  const auto files = corpus_files(corpus, "y_");
  // Pinning the file count makes a shrunken or wrongly placed corpus fail here instead of passing
  // with fewer checks.
  ASSERT_EQ(files.size(), 95u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string text = read_file(file);
    auto value = parse(text);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    // What the writers produce reads back as the same value.
    auto compact = parse(to_compact(*value));
    ASSERT_TRUE(compact.has_value()) << compact.error().to_string();
    EXPECT_EQ(*compact, *value);
    auto pretty = parse(to_pretty(*value));
    ASSERT_TRUE(pretty.has_value()) << pretty.error().to_string();
    EXPECT_EQ(*pretty, *value);
    // The duplicate-keeping parser must accept at least everything the merging parser accepts.
    EXPECT_TRUE(parse_keeping_duplicates(text).has_value());
  }
}

// Each refusal must be a JSON error whose message names a place; the duplicate-keeping parser must
// refuse the same files.
TEST(JsonCorpusTest, RefusesEveryFileThatMustNotParse) {
  VELMORAN_USE_CORPUS(corpus, kParsingCorpus);
  const auto files = corpus_files(corpus, "n_");
  ASSERT_EQ(files.size(), 188u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string text = read_file(file);
    auto value = parse(text);
    // The streamed text is only built when the assertion fails, which is exactly when `value`
    // holds a value, so dereferencing it there is sound.
    ASSERT_FALSE(value.has_value()) << to_compact(*value);
    EXPECT_EQ(value.error().kind(), EngineError::Kind::Json);
    EXPECT_NE(value.error().to_string().find(" at line "), std::string::npos)
        << value.error().to_string();
    // Repeated keys are not a syntax fault, so keeping them must not turn a refused file into an
    // accepted one.
    EXPECT_FALSE(parse_keeping_duplicates(text).has_value());
  }
}

// Files the suite leaves to the implementation may go either way, but an accepted value must write
// back as parsable text and a refusal must be an ordinary located JSON error.
TEST(JsonCorpusTest, ReadsImplementationDefinedFilesEitherWayWithoutFault) {
  VELMORAN_USE_CORPUS(corpus, kParsingCorpus);
  const auto files = corpus_files(corpus, "i_");
  ASSERT_EQ(files.size(), 35u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto value = parse(read_file(file));
    // Only the compact form is reparsed here; the exact outcome of selected files is pinned in the
    // next test.
    if (value) {
      EXPECT_TRUE(parse(to_compact(*value)).has_value());
    } else {
      EXPECT_EQ(value.error().kind(), EngineError::Kind::Json);
      EXPECT_NE(value.error().to_string().find(" at line "), std::string::npos);
    }
  }
}

// Pins how chosen implementation-defined files are decided: a leading byte-order mark and 500-deep
// nesting are refused, integers too large for 64 bits become doubles, underflow becomes zero, and
// an exponent too large to hold is refused.
TEST(JsonCorpusTest, DecidesImplementationDefinedCasesStrictly) {
  VELMORAN_USE_CORPUS(corpus, kParsingCorpus);
  struct Case {
    const char* file;
    const char* outcome;
  };
  const Case cases[] = {
      {"i_structure_UTF-8_BOM_empty_object.json", "expected value at line 1 column 1"},
      {"i_structure_500_nested_arrays.json", "recursion limit exceeded at line 1 column 128"},
      {"i_number_too_big_pos_int.json", "accepted: [1e20]"},
      {"i_number_very_big_negative_int.json", "accepted: [-2.374623746732769e47]"},
      {"i_number_real_underflow.json", "accepted: [0.0]"},
      {"i_number_huge_exp.json", "number out of range at line 1 column 136"},
      {"i_string_UTF-8_invalid_sequence.json", "invalid unicode code point at line 1 column 8"},
      {"i_string_1st_surrogate_but_2nd_missing.json",
       "lone leading surrogate in hex escape at line 1 column 9"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.file);
    // The file name is joined to the corpus path here, so a misnamed row reads as empty text and
    // fails with an EOF message instead of its expected outcome.
    EXPECT_EQ(error_text(parse(read_file(corpus / row.file))), row.outcome);
  }
}

// Integers fitting in a signed or unsigned 64-bit value keep every digit, such as
// 10000000000000000999, which is below the unsigned maximum of about 1.8e19. Integers beyond that
// become doubles, and with repeated keys the last value wins.
TEST(JsonCorpusTest, TransformCasesKeepNumbersAndMergeRepeatedKeys) {
  VELMORAN_USE_CORPUS(corpus, kTransformCorpus);
  struct Case {
    const char* file;
    const char* outcome;
  };
  // The two keys in `object_key_nfc_nfd.json` are different byte sequences and stay as two
  // entries, showing that keys are compared by their bytes with no normalization.
  const Case cases[] = {
      {"number_-9223372036854775808.json", "accepted: [-9223372036854775808]"},
      {"number_-9223372036854775809.json", "accepted: [-9.223372036854776e18]"},
      {"number_1.0.json", "accepted: [1.0]"},
      {"number_1.000000000000000005.json", "accepted: [1.0]"},
      {"number_1000000000000000.json", "accepted: [1000000000000000]"},
      {"number_10000000000000000999.json", "accepted: [10000000000000000999]"},
      {"number_1e-999.json", "accepted: [0.0]"},
      {"number_1e6.json", "accepted: [1000000.0]"},
      {"number_9223372036854775807.json", "accepted: [9223372036854775807]"},
      {"number_9223372036854775808.json", "accepted: [9223372036854775808]"},
      {"object_key_nfc_nfd.json", "accepted: {\"\xC3\xA9\":\"NFC\",\"e\xCC\x81\":\"NFD\"}"},
      {"object_same_key_different_values.json", "accepted: {\"a\":2}"},
      {"object_same_key_same_value.json", "accepted: {\"a\":1}"},
      {"object_same_key_unclear_values.json", "accepted: {\"a\":-0.0}"},
      {"string_1_escaped_invalid_codepoint.json",
       "lone leading surrogate in hex escape at line 1 column 9"},
      {"string_1_invalid_codepoint.json", "invalid unicode code point at line 1 column 4"},
      {"string_2_escaped_invalid_codepoints.json",
       "lone leading surrogate in hex escape at line 1 column 14"},
      {"string_3_invalid_codepoints.json", "invalid unicode code point at line 1 column 4"},
      {"string_with_escaped_NULL.json", "accepted: [\"A\\u0000B\"]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(error_text(parse(read_file(corpus / row.file))), row.outcome);
  }
}

// Each message names the fault and the line and column where it was found. Columns count from 1 at
// the last character read, and 0 when nothing was read, as with the empty text.
TEST(JsonParseTest, SyntaxErrorsNameTheFaultAndItsPlace) {
  struct Case {
    const char* name;
    std::string input;
    const char* message;
  };
  // Worked place: in "1 2" the first value ends at column 1, and the second value's first
  // character at column 3 is reported as trailing. In "1 23", reading runs on to the end of "23",
  // so column 4 is reported.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"unclosed array", "[", "EOF while parsing a list at line 1 column 1"},
      {"array ends after a value", "[1", "EOF while parsing a list at line 1 column 2"},
      {"array ends after a comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"unclosed object", "{", "EOF while parsing an object at line 1 column 1"},
      {"object ends after a key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"object ends after a colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"object ends after a value", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"object ends after a comma", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"number as key", "{1:1}", "key must be a string at line 1 column 2"},
      {"comma as first key", "{,}", "key must be a string at line 1 column 2"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
      {"misspelt literal", "trxe", "expected ident at line 1 column 3"},
      {"cut-off literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"unknown word", "hello", "expected value at line 1 column 1"},
      {"value expected after colon", "{\"a\":}", "expected value at line 1 column 6"},
      {"second top-level value", "1 2", "trailing characters at line 1 column 3"},
      {"text after an array", "[1] x", "trailing characters at line 1 column 5"},
      {"unterminated string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"raw control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"unknown escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"lone surrogate escape", "\"\\uD800\"",
       "lone leading surrogate in hex escape at line 1 column 8"},
      {"invalid UTF-8", "\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"leading zero in array", "[-01]", "invalid number at line 1 column 4"},
      {"minus without digits", "[-a]", "invalid number at line 1 column 3"},
      {"fraction without digits", "1.", "EOF while parsing a value at line 1 column 2"},
      {"double out of range", "[1e400]", "number out of range at line 1 column 6"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"error on a later line", "[\n 1,\n x]", "expected value at line 3 column 2"},
      {"NUL after the value", std::string("123\0", 4), "trailing characters at line 1 column 4"},
      {"NUL between values", std::string("[1,\0 2]", 7), "expected value at line 1 column 4"},
      {"NUL inside a string", std::string("\"a\0\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"NUL alone", std::string(1, '\0'), "expected value at line 1 column 1"},
      {"number straight after a number", "1-1", "invalid number at line 1 column 3"},
      {"leading zero before more digits", "0123", "invalid number at line 1 column 4"},
      {"second value read to its end", "1 23", "trailing characters at line 1 column 4"},
      {"exponent without digits", "[0.5e]", "invalid number at line 1 column 6"},
      {"integer too large for a double", "1" + std::string(400, '0'),
       "number out of range at line 1 column 401"},
      {"negative double out of range", "-1e400", "number out of range at line 1 column 6"},
      {"leading surrogate before a non-surrogate", "\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"trailing surrogate alone", "\"\\uDC00\"",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"lone surrogate in a key", "{\"\\uD800\":1}",
       "lone leading surrogate in hex escape at line 1 column 9"},
      {"short unicode escape", "\"\\u12\"", "invalid escape at line 1 column 6"},
      {"backslash at the end", "[\"\\", "EOF while parsing a string at line 1 column 3"},
      {"cut-off UTF-8 sequence", "\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"overlong UTF-8", "\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"trailing comma on a later line", "{\n\"a\":\n1,\n}", "trailing comma at line 4 column 1"},
      {"string cut off on a later line", "[\n\"abc",
       "EOF while parsing a string at line 2 column 4"},
      {"misspelt literal on a later line", "{\"a\"\n:\n[tru]}",
       "expected ident at line 3 column 5"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = parse(row.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Json);
    // `to_string` prefixes every JSON message with "JSON error: ", so the table rows hold only the
    // message part.
    EXPECT_EQ(result.error().to_string(), std::string("JSON error: ") + row.message);
  }
}

// Spaces, tabs, carriage returns and newlines are accepted before, inside and after the value, and
// none of them reach the compact form.
TEST(JsonParseTest, WhiteSpaceMayStandAroundTheValue) {
  auto value = parse(" \t\r\n{\"a\" : [ true , null ] }\n\n ");
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(to_compact(*value), "{\"a\":[true,null]}");
}

// Helpers that build deeply nested text; a count of zero or less gives an empty string from
// `repeated`.
std::string repeated(const std::string& piece, int count) {
  std::string text;
  for (int index = 0; index < count; ++index)
    text += piece;
  return text;
}

std::string nested_arrays(int depth) {
  return repeated("[", depth) + repeated("]", depth);
}

// Each `{"a":` piece adds one object level and is 5 characters long; the innermost `{}` is the
// last level, so `depth` objects need `depth - 1` pieces.
std::string nested_objects(int depth) {
  return repeated("{\"a\":", depth - 1) + "{}" + repeated("}", depth - 1);
}

// Arrays and objects taking turns, `pairs` of each.
std::string nested_pairs(int pairs) {
  return repeated("[{\"k\":", pairs) + "0" + repeated("}]", pairs);
}

// 127 levels of containers are accepted and opening the 128th is refused, with the error placed at
// that bracket. Worked place for 128 objects: 127 pieces of 5 characters fill columns 1 to 635, so
// the 128th `{` sits at column 636.
TEST(JsonParseTest, RefusesContainersNestedBeyondTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    const char* outcome;  // the error, or null when accepted
  };
  // For mixed nesting each 6-character `[{"k":` piece opens two levels, so 64 pieces reach 128 and
  // the 128th opening is the `{` of piece 64, at column 6*63+2 = 380. The outer `[` around 63
  // pieces gives exactly 127.
  const Case cases[] = {
      {"127 arrays", nested_arrays(127), nullptr},
      {"128 arrays", nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {"128 arrays a line each", repeated("[\n", 128),
       "recursion limit exceeded at line 128 column 1"},
      {"127 objects", nested_objects(127), nullptr},
      {"128 objects", nested_objects(128), "recursion limit exceeded at line 1 column 636"},
      {"mixed, 127 deep", "[" + nested_pairs(63) + "]", nullptr},
      {"mixed, 128 deep", nested_pairs(64), "recursion limit exceeded at line 1 column 380"},
      // Brackets inside strings do not count.
      {"brackets in a string first", "[\"[[[\"," + nested_arrays(127) + "]",
       "recursion limit exceeded at line 1 column 134"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto value = parse(row.text);
    if (row.outcome == nullptr) {
      ASSERT_TRUE(value.has_value()) << value.error().to_string();
      // Accepted rows have no white space, so the compact rewrite must equal the input byte for
      // byte.
      EXPECT_EQ(to_compact(*value), row.text);
    } else {
      EXPECT_EQ(error_text(value), row.outcome);
    }
  }
}

// Inputs of 100000 or more opening brackets must end in the depth error and not crash.
TEST(JsonParseTest, HundredThousandOpeningBracketsFailWithoutExhaustingTheStack) {
  VELMORAN_USE_CORPUS(corpus, kParsingCorpus);
  for (const char* file :
       {"n_structure_100000_opening_arrays.json", "n_structure_open_array_object.json"}) {
    SCOPED_TRACE(file);
    const std::string text = read_file(corpus / file);
    ASSERT_GE(text.size(), 100000u);
    // The first 24 characters are exactly "recursion limit exceeded", so only the fault is
    // checked, not its place.
    EXPECT_EQ(error_text(parse(text)).substr(0, 24), "recursion limit exceeded");
  }
}

// Non-negative integers that fit in 64 bits are unsigned and negative ones that fit are signed.
// Anything else becomes a float, including "-0", which keeps its sign only as a double and is
// written "-0.0".
TEST(JsonParseTest, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Json::value_t type;
    const char* written;
  };
  // Values too small for a double become zeros of their own sign; 5e-324 is the smallest positive
  // subnormal double and keeps its exact form.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_float, "-0.0"},
      {"-0.0", Json::value_t::number_float, "-0.0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
      {"1e2", Json::value_t::number_float, "100.0"},
      {"1E-2", Json::value_t::number_float, "0.01"},
      {"2.5", Json::value_t::number_float, "2.5"},
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"-1e-400", Json::value_t::number_float, "-0.0"},
      {"5e-324", Json::value_t::number_float, "5e-324"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    auto value = parse(row.text);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(value->type(), row.type);
    EXPECT_EQ(to_compact(*value), row.written);
  }
  // The extremes come back exactly through `get`, not through a double, which could not hold
  // 2^64-1.
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
}

// Escapes are decoded into UTF-8 bytes, a surrogate pair becomes one four-byte sequence, an
// escaped NUL stays inside the string, and raw UTF-8 passes through unchanged.
TEST(JsonParseTest, StringsDecodeEscapesAndKeepUtf8) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u0041\u20AC")",
       "\xC3\xA9"
       "A\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    auto value = parse(row.text);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(value->get<std::string>(), row.decoded);
  }
  // Keys are decoded before repeats are found.
  EXPECT_EQ(to_compact(*parse(R"({"a\u0062":1,"ab":2})")), R"({"ab":2})");
}

// Strings are scanned several bytes at a time: a fault or the closing quote
// must be found wherever it falls.
TEST(JsonParseTest, FindsStringFaultsAtEveryPlace) {
  // Walking the fault across 24 starting offsets moves it through different positions within each
  // multi-byte step of the scan. Worked place for `before` = 3: `"aaa` fills columns 1 to 4, so
  // the bad byte is at column 5.
  for (std::size_t before = 0; before < 24; ++before) {
    SCOPED_TRACE(before);
    const std::string prefix = "\"" + std::string(before, 'a');
    const std::string column = std::to_string(before + 2);
    EXPECT_EQ(error_text(parse(prefix + "\x01"
                                        "bbbbbbbbbb\"")),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  column);
    EXPECT_EQ(error_text(parse(prefix + "\xFF"
                                        "bbbbbbbbbb\"")),
              "invalid unicode code point at line 1 column " + column);
    // The backslash sits at `before + 2` and the unknown escape letter one column later, which is
    // where the fault is reported.
    EXPECT_EQ(error_text(parse(prefix + "\\x"
                                        "bbbbbbbbbb\"")),
              "invalid escape at line 1 column " + std::to_string(before + 3));
    // The closing quote is at `before + 2`, two spaces follow, and the stray `x` is at `before +
    // 5`, showing the scan stops at the right quote.
    EXPECT_EQ(error_text(parse(prefix + "\"  x")),
              "trailing characters at line 1 column " + std::to_string(before + 5));
    // A valid escape followed by a two-byte UTF-8 sequence must be accepted at every offset; the
    // writer escapes the newline again and writes the UTF-8 bytes unchanged.
    EXPECT_EQ(error_text(parse(prefix + "\\n\xC3\xA9\"")),
              "accepted: \"" + std::string(before, 'a') + "\\n\xC3\xA9\"");
  }
}

// The merging parser applies the rule inside nested objects too, so the inner "x" also keeps only
// its last value.
TEST(JsonParseTest, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto value = parse(R"({"a":1,"b":{"x":1,"x":[2]},"a":3,"c":4})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_compact(*value), R"({"a":3,"b":{"x":[2]},"c":4})");
  // `size` counts distinct keys after merging: "a", "b" and "c".
  EXPECT_EQ(value->size(), 3u);
}

// With duplicates kept, the object holds 3 entries, repeated "a" included, and writes back exactly
// as read.
TEST(JsonParseTest, KeepingDuplicatesLeavesEveryEntryInDocumentOrder) {
  auto value = parse_keeping_duplicates(R"({"a":1,"b":[{"x":1,"x":2}],"a":3})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->size(), 3u);
  EXPECT_EQ(to_compact(*value), R"({"a":1,"b":[{"x":1,"x":2}],"a":3})");

  // Collapsing reaches objects inside arrays and gives the same first-position, last-value result
  // as `parse` would.
  collapse_duplicates(*value);
  EXPECT_EQ(to_compact(*value), R"({"a":3,"b":[{"x":2}]})");
}

TEST(JsonParseTest, CollapsingALargeObjectMergesOnlyTheRepeatedKeys) {
  // Large enough that repeated keys are found by hashing rather than scanning.
  std::string text = "{";
  std::string expected = "{";
  // Keys k0 to k39 are written in order with their own index as value; the expected text already
  // shows the values that the repeats below will put in.
  for (int index = 0; index < 40; ++index) {
    const std::string key = "\"k" + std::to_string(index) + "\"";
    text += key + ":" + std::to_string(index) + ",";
    expected += key + ":" + std::to_string(index % 10 == 0 ? index + 100 : index) + ",";
  }
  // Repeats k0, k10, k20 and k30 with values 100, 110, 120 and 130, matching the `index % 10 == 0`
  // case in the expected text.
  for (int index = 0; index < 40; index += 10) {
    text += "\"k" + std::to_string(index) + "\":" + std::to_string(index + 100) + ",";
  }
  // Both loops leave a trailing comma, which is overwritten to close the object.
  text.back() = '}';
  expected.back() = '}';
  auto value = parse(text);
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(to_compact(*value), expected);

  // Text with no repeated keys must pass through collapsing unchanged, so hashing must not merge
  // distinct keys.
  auto distinct = parse_keeping_duplicates(expected);
  ASSERT_TRUE(distinct.has_value());
  collapse_duplicates(*distinct);
  EXPECT_EQ(to_compact(*distinct), expected);
}

TEST(JsonWriteTest, CompactAndPrettyFormsAreExact) {
  Json value = Json::object();
  value["name"] = "ünï \"q\" \\ / \t\n\x01\x1f\x7f";
  value["list"] = Json::array({1, -2, 2.5, true, nullptr});
  value["empty_list"] = Json::array();
  value["empty_map"] = Json::object();
  value["nested"] = Json::object({{"z", 1}, {"a", Json::array({Json::object()})}});
  EXPECT_EQ(to_compact(value),
            "{\"name\":\"ünï \\\"q\\\" \\\\ / \\t\\n\\u0001\\u001f\x7f\","
            "\"list\":[1,-2,2.5,true,null],\"empty_list\":[],\"empty_map\":{},"
            "\"nested\":{\"z\":1,\"a\":[{}]}}");
  // The pretty form indents by two spaces, puts ": " after keys and writes empty containers as
  // `[]` and `{}` on one line.
  EXPECT_EQ(to_pretty(value),
            "{\n"
            "  \"name\": \"ünï \\\"q\\\" \\\\ / \\t\\n\\u0001\\u001f\x7f\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_compact(Json("x")), "\"x\"");
  EXPECT_EQ(to_pretty(Json(7)), "7");
}

// The writers replace bytes that cannot form valid UTF-8 with replacement characters. A
// well-started sequence cut off by the end or by ASCII becomes one replacement, and each byte of
// an overlong, surrogate or out-of-range sequence becomes its own, giving two, three and four
// here.
TEST(JsonWriteTest, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const std::string kReplacement = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"lone byte FF",
       "a\xFF"
       "b",
       "\"a" + kReplacement + "b\""},
      {"continuation byte alone", "\x80", "\"" + kReplacement + "\""},
      {"truncated at the end", "ok\xF0\x9F\x98", "\"ok" + kReplacement + "\""},
      {"truncated before ASCII",
       "\xE2\x82"
       "A",
       "\"" + kReplacement + "A\""},
      {"overlong encoding", "\xC0\x80", "\"" + kReplacement + kReplacement + "\""},
      {"encoded surrogate", "\xED\xA0\x80",
       "\"" + kReplacement + kReplacement + kReplacement + "\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80",
       "\"" + kReplacement + kReplacement + kReplacement + kReplacement + "\""},
      {"valid four-byte sequence kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  // Each row is checked both as a string value and as an object key, so both writing paths must
  // handle invalid UTF-8 the same way.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_compact(Json(row.text)), row.written);
    // Keys are strings too.
    Json object = Json::object();
    object[row.text] = 1;
    EXPECT_EQ(to_compact(object), "{" + row.written + ":1}");
  }
}

// Streamed text is escaped piece by piece and the pieces joined; that must
// give the escape of the whole text whenever no piece ends inside a UTF-8
// sequence, and each piece must match what the writers put between quotes.
TEST(JsonWriteTest, EscapedPiecesJoinToTheEscapeOfTheWhole) {
  // No piece but the last ends inside a UTF-8 sequence, so per-piece escapes must join to the
  // whole escape. The last piece ends in a lone lead byte, which is at the end of the whole text
  // as well.
  const std::vector<std::string> pieces = {"plain ",
                                           "\"quoted\" ",
                                           "back\\slash",
                                           "\n\r\t\b\f",
                                           std::string("\x01\x1f\0", 3),
                                           "\x7f",
                                           "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                           "bad \xFF\xC3"};
  std::string joined;
  std::string whole;
  for (const auto& piece : pieces) {
    std::string escaped;
    append_escaped(escaped, piece);
    EXPECT_EQ("\"" + escaped + "\"", to_compact(Json(piece))) << piece;
    joined += escaped;
    whole += piece;
  }
  // The escape of the whole must equal the joined pieces, so `append_escaped` must carry no state
  // from one call to the next.
  EXPECT_EQ("\"" + joined + "\"", to_compact(Json(whole)));
}

// Doubles are written in the shortest digits that read back to the same value and always show a
// fraction or an exponent. Plain notation holds from 1e-5 up to 1e15, and exponent notation is
// used outside that range.
TEST(JsonWriteTest, DoublesUseTheShortestExactForm) {
  struct Case {
    double number;
    const char* written;
  };
  // The literal 9007199254740993.0 is above 2^53 and rounds to 9007199254740992 on compilation,
  // which is the value written.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.written);
    // `format_double` and the compact writer must agree for every row.
    EXPECT_EQ(format_double(row.number), row.written);
    EXPECT_EQ(to_compact(Json(row.number)), row.written);
  }
  // JSON has no form for NaN or infinity, so both are written as `null`.
  EXPECT_EQ(to_compact(Json(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(to_compact(Json(-std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace velmoran::json
