/*
 * Tests the text of TOML parse errors. A message has a header with line and column, then the
 * offending line quoted with a caret underline, then a one-line description; the quoted line is
 * left out when it holds a secret. error_text returns that message for a failed parse, or
 * "(parsed)" when the text was valid. The tests check either the whole message or just its place
 * and description. The secret test passes ParseOptions whose is_secret callback picks the key
 * paths whose lines must not be quoted.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmoran/config/toml/parse.h"

namespace velmoran::toml {
namespace {

// Also checks that every failure is an engine error of the Toml kind. Returning "(parsed)" lets a
// case that wrongly succeeds fail on the comparison instead of on a missing error.
std::string error_text(std::string_view text, const ParseOptions& options = {}) {
  const auto document = parse(text, options);
  if (document) return "(parsed)";
  EXPECT_EQ(document.error().kind(), EngineError::Kind::Toml);
  return document.error().toml()->message;
}

TEST(TomlParseErrorTest, ErrorNamesLineColumnAndMarksTheFault) {
  // In "name = 0x" the value starts at column 8: n, a, m, e, blank, = and blank come before it.
  // The underline covers the two characters of 0x. In the second case, "é" and the blank, = and
  // blank before 0x are six characters but seven bytes, so the column is 7.
  EXPECT_EQ(error_text("max_iterations = 10\nname = 0x\n"),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | name = 0x\n"
            "  |        ^^\n"
            "invalid number\n");
  // Columns count characters, not bytes; tabs stay tabs under the line.
  EXPECT_EQ(error_text("\"é\" = 0x"),
            "TOML parse error at line 1, column 7\n"
            "  |\n"
            "1 | \"é\" = 0x\n"
            "  |       ^^\n"
            "invalid number\n");
  // The tab counts as one column: tab, b, blank, = and blank put 0x at column 6. The underline
  // repeats the tab before four blanks, so it lines up under the same text.
  EXPECT_EQ(error_text("a = 1\n\tb = 0x\n"),
            "TOML parse error at line 2, column 6\n"
            "  |\n"
            "2 | \tb = 0x\n"
            "  | \t    ^^\n"
            "invalid number\n");
  // The display text of the engine error puts its own prefix in front.
  const auto document = parse("a = ");
  // With nothing after "a = " the fault is at column 5, one past the last character, and the caret
  // points there.
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().to_string(),
            "TOML parse error: TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | a = \n"
            "  |     ^\n"
            "missing value\n");
}

// Each case checks only the place in the first line and the description in the last line, leaving
// the quoted line and underline out of the comparison. The place is where the faulty element
// starts: the key for a duplicate, the first name character after the bracket for a header, the
// opening quote for an unterminated string, the backslash for a bad escape, the first character
// for a number.
TEST(TomlParseErrorTest, EachFaultHasItsOwnDescriptionAndPlace) {
  struct Case {
    const char* name;
    std::string text;
    const char* place;
    const char* message;
  };
  // Duplicates are named by their full path including the header, as in t.x.y. A table made by
  // dotted keys cannot be reopened by a header, and dotted keys cannot reach into a header table
  // or an array of tables. The nesting case fails at column 133: the value starts at column 5, so
  // the 129th bracket is the one refused. Other characters are the first bad one, such as the
  // closing brace after a trailing comma, column 12.
  const Case cases[] = {
      {"key twice", "a = 1\na = 2\n", "line 2, column 1", "duplicate key `a`"},
      {"dotted key twice", "[t]\nx.y = 1\nx.y = 2\n", "line 3, column 1", "duplicate key `t.x.y`"},
      {"table twice", "[t]\n[t]\n", "line 2, column 2", "table `t` is defined more than once"},
      {"header after dotted keys made it", "a.b = 1\n[a]\n", "line 2, column 2",
       "table `a` is defined more than once"},
      {"dotted keys into a header table", "[a.b]\n[a]\nb.c = 1\n", "line 3, column 1",
       "dotted keys cannot add to `a.b`, which is defined elsewhere"},
      {"dotted keys into an array of tables", "[[a.t]]\n[a]\nt.x = 1\n", "line 3, column 1",
       "dotted keys cannot add to `a.t`, which is defined elsewhere"},
      {"header below a value", "a = 1\n[a.b]\n", "line 2, column 2",
       "`a` holds a value, not a table"},
      {"header below an inline table", "a = {}\n[a.b]\n", "line 2, column 2",
       "`a` holds a value, not a table"},
      {"dotted key below a value", "a = 1\na.b = 2\n", "line 2, column 1",
       "`a` holds a value, not a table"},
      {"array of tables over an array", "a = []\n[[a]]\n", "line 2, column 3", "duplicate key `a`"},
      {"missing value", "a = \n", "line 1, column 5", "missing value"},
      {"missing equals", "a b = 1", "line 1, column 3", "expected `=` after the key"},
      {"empty bare key", "= 1", "line 1, column 1", "invalid key"},
      {"multi-line key", "\"\"\"k\"\"\" = 1", "line 1, column 1",
       "multi-line strings are not allowed as keys"},
      {"unknown escape", "s = \"\\q\"", "line 1, column 6", "invalid escape sequence"},
      {"surrogate escape", "s = \"\\uD800\"", "line 1, column 6",
       "unicode escape is not a Unicode scalar value"},
      {"short unicode escape", "s = \"\\u12\"", "line 1, column 6", "invalid unicode escape"},
      {"unterminated string", "s = \"abc", "line 1, column 5", "unterminated string"},
      {"line break in string", "s = 'ab\nc'", "line 1, column 8",
       "line breaks are not allowed in a single-line string"},
      {"control character in string", std::string("s = \"a\x01\""), "line 1, column 7",
       "control characters must be escaped in strings"},
      {"control character in literal", std::string("s = 'a\x7F'"), "line 1, column 7",
       "control characters are not allowed in literal strings"},
      {"six quotes closing", "s = \"\"\"a\"\"\"\"\"\"", "line 1, column 9",
       "too many quotes at the end of a multi-line string"},
      {"unterminated multi-line", "s = '''abc\n", "line 1, column 5",
       "unterminated multi-line string"},
      {"leading zero", "n = 012", "line 1, column 5", "leading zeros are not allowed"},
      {"signed hex", "n = +0x1", "line 1, column 5",
       "a sign is not allowed before a hexadecimal, octal or binary integer"},
      {"double underscore", "n = 1__0", "line 1, column 5", "invalid number"},
      {"bare dot float", "n = 1.", "line 1, column 5", "invalid number"},
      {"float beyond double", "n = 1e400", "line 1, column 5", "float out of range"},
      {"above 128 bits", "n = 340282366920938463463374607431768211456", "line 1, column 5",
       "integer number overflowed"},
      {"below 128 bits", "n = -170141183460469231731687303715884105729", "line 1, column 5",
       "integer number overflowed"},
      {"hex above 128 bits", "n = 0x1_0000_0000_0000_0000_0000_0000_0000_0000", "line 1, column 5",
       "integer number overflowed"},
      {"no such day", "d = 2023-02-29", "line 1, column 5", "invalid date"},
      {"no such hour", "t = 24:00:00", "line 1, column 5", "invalid time"},
      {"offset without minutes", "d = 2023-01-01T00:00:00+01", "line 1, column 5",
       "invalid time offset"},
      {"time without seconds", "t = 12:30", "line 1, column 5", "invalid date-time"},
      {"inline trailing comma", "t = {a = 1,}", "line 1, column 12",
       "a trailing comma is not allowed in an inline table"},
      {"inline line break", "t = {a = 1,\nb = 2}", "line 1, column 12",
       "line breaks are not allowed in an inline table"},
      {"inline separator", "t = {a = 1 b = 2}", "line 1, column 12",
       "expected `,` or `}` in the inline table"},
      {"array separator", "a = [1 2]", "line 1, column 8", "expected `,` or `]` in the array"},
      {"control character in comment",
       std::string("# a\x01"
                   "b\n"),
       "line 1, column 4", "control characters are not allowed in comments"},
      {"delete in comment", std::string("# a\x7F\n"), "line 1, column 4",
       "control characters are not allowed in comments"},
      {"not UTF-8", std::string("a = \"\xFF\"\n"), "line 1, column 6", "invalid UTF-8"},
      {"unclosed header", "[a\n", "line 1, column 3", "expected `]` to close the table header"},
      {"unclosed array header", "[[a]\n", "line 1, column 4",
       "expected `]]` to close the array-of-tables header"},
      {"text after value", "a = 1 2\n", "line 1, column 7", "expected a line end or a comment"},
      {"bare carriage return", "a = 1\r", "line 1, column 6",
       "a carriage return must be followed by a line feed"},
      {"nested too deeply", "a = " + std::string(200, '['), "line 1, column 133",
       "values are nested too deeply"},
      {"unknown value", "a = yes", "line 1, column 5", "invalid value"},
  };
  // starts_with and ends_with pin the place to the first line and the description to the last,
  // whatever the parser quotes in between.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string text = error_text(test.text);
    EXPECT_TRUE(text.starts_with(std::string("TOML parse error at ") + test.place + "\n")) << text;
    EXPECT_TRUE(text.ends_with(std::string("\n") + test.message + "\n")) << text;
  }
}

// Only the key path p.api_key is secret. A fault on its line, whether written under [p], as the
// dotted key p.api_key, or inside the inline table p = { ... }, keeps place and description but
// leaves out the quoted line and the underline. The last case shows that a fault on another key of
// the same table is still quoted in full.
TEST(TomlParseErrorTest, LinesOfSecretsAreNamedButNotQuoted) {
  ParseOptions options;
  // The callback gets the full key path of a pair as separate parts, so [p] followed by api_key
  // arrives as {"p", "api_key"}, just as the dotted form does.
  options.is_secret = [](std::span<const std::string> path) {
    return path.size() == 2 && path[0] == "p" && path[1] == "api_key";
  };
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"unterminated secret", "[p]\napi_key = \"sk-live-123",
       "TOML parse error at line 2, column 11\nunterminated string\n"},
      {"text after the secret", "[p]\napi_key = \"sk-live-123\" x\n",
       "TOML parse error at line 2, column 25\nexpected a line end or a comment\n"},
      {"secret defined twice", "p.api_key = \"sk-1\"\np.api_key = \"sk-2\"\n",
       "TOML parse error at line 2, column 1\nduplicate key `p.api_key`\n"},
      {"secret in an inline table", "p = { api_key = \"sk-live-123\", }\n",
       "TOML parse error at line 1, column 32\na trailing comma is not allowed in an inline "
       "table\n"},
      {"other keys are quoted", "[p]\nmodel = \"m\" x\n",
       "TOML parse error at line 2, column 13\n  |\n2 | model = \"m\" x\n  |             ^\n"
       "expected a line end or a comment\n"},
  };
  // The expected texts are compared whole, so any quoted fragment of a secret line would fail the
  // case.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(error_text(test.text, options), test.expected);
  }
}

}  // namespace
}  // namespace velmoran::toml
