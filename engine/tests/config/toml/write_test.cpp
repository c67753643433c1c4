/*
 * Tests the TOML writers for keys, dotted key paths, strings and string lists. Each written text
 * is parsed back with the document parser and compared with the input. Every case therefore checks
 * both the exact form chosen and that reading it returns the original text.
 */
#include "velmoran/config/toml/write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmoran/config/toml/parse.h"

namespace velmoran::toml {
namespace {

// The document parsed from `text`, or an empty one after a failure.
Document parsed(const std::string& text) {
  auto document = parse(text);
  // The failure message shows the text that did not parse along with the parser's error.
  EXPECT_TRUE(document.has_value()) << text << "\n"
                                    << (document ? "" : document.error().to_string());
  return document ? std::move(document).value() : Document();
}

// The text value of `v = <written>`.
std::string read_back(const std::string& written) {
  const Document document = parsed("v = " + written + "\n");
  const Item* item = document.find({"v"});
  // A missing item, an item that is not a value, or a value that is not a string all give null
  // here and fail the check below.
  const std::string* text = item && item->as_value() ? item->as_value()->as_string() : nullptr;
  EXPECT_NE(text, nullptr) << written;
  return text ? *text : std::string();
}

TEST(TomlWriteTest, KeysAreBareOnlyWhenTomlAllowsItAndReadBackUnchanged) {
  struct Case {
    const char* name;
    std::string key;
    std::string written;
  };
  const Case cases[] = {
      {"letters", "openai", "openai"},
      {"digits, dash, underscore", "remote-tools_2", "remote-tools_2"},
      {"empty", "", "\"\""},
      {"blank inside", "my server", "\"my server\""},
      {"dot", "a.b", "\"a.b\""},
      {"not ASCII", "caf\u00e9", "\"caf\u00e9\""},
      {"double quote", "say \"hi\"", "'say \"hi\"'"},
      {"backslash", "C:\\dir", "'C:\\dir'"},
      {"double quote and apostrophe", "it's \"x\"", "\"it's \\\"x\\\"\""},
      {"backslash and line feed", "a\\\nb", "\"a\\\\\\nb\""},
      {"double quote and control", "bell\x07\"", "\"bell\\u0007\\\"\""},
      {"tab", "a\tb", "\"a\\tb\""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(write_key(row.key), row.written);
    // Parsing "<written> = 1" must give exactly one entry whose key equals the original, so the
    // quoting and escapes read back unchanged.
    const Document document = parsed(row.written + " = 1\n");
    ASSERT_EQ(document.root().entries().size(), 1u);
    EXPECT_EQ(document.root().entries()[0].key, row.key);
  }
}

// Each part is written as a key on its own and the parts are joined with dots, so a part holding a
// dot is quoted and stays one key.
TEST(TomlWriteTest, KeyPathJoinsItsWrittenParts) {
  EXPECT_EQ(write_key_path({"providers", "openai"}), "providers.openai");
  EXPECT_EQ(write_key_path({"mcp_servers", "remote tools", "env"}),
            "mcp_servers.\"remote tools\".env");
  // The header [providers."a.b"] makes a table named a.b under providers, which find reaches as a
  // single path part.
  const Document document = parsed("[" + write_key_path({"providers", "a.b"}) + "]\nx = 1\n");
  EXPECT_NE(document.find({"providers", "a.b", "x"}), nullptr);
}

// The expected forms show the choice. Plain text stays a basic string, even with tabs or
// non-ASCII. One line with a double quote or backslash and no apostrophe or control character
// becomes a literal string. Text with a line feed or both quote kinds becomes a multi-line basic
// string if it has no backslash and no three double quotes in a row, otherwise a multi-line
// literal string. Control characters, DEL, and text holding both ''' and """ get a basic string
// with escapes.
TEST(TomlWriteTest, TextsTakeTheFirstFormThatFitsAndReadBackUnchanged) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "https://api.openai.com/v1", "\"https://api.openai.com/v1\""},
      {"empty", "", "\"\""},
      {"tab and not ASCII", "a\tb \u2014 \u2603", "\"a\tb \u2014 \u2603\""},
      {"double quote", "say \"hi\"", "'say \"hi\"'"},
      {"backslash", "C:\\dir", "'C:\\dir'"},
      {"three double quotes and backslash", "\"\"\" \\", "'\"\"\" \\'"},
      {"both quotes, ending with one", "it's \"x\"", "\"\"\"\nit's \"x\"\"\"\""},
      {"line feed", "two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"leading line feed", "\nfirst", "\"\"\"\n\nfirst\"\"\""},
      {"line feed and backslash", "a\\b\nc", "'''\na\\b\nc'''"},
      {"backslash, both quotes, ending with apostrophe", "a\\\"b'", "'''\na\\\"b''''"},
      {"three apostrophes and three double quotes", "''' \"\"\"", "\"''' \\\"\\\"\\\"\""},
      {"control character", "bell\x07", "\"bell\\u0007\""},
      {"delete", "\x7f", "\"\\u007F\""},
      {"carriage return and line feed", "a\r\nb", "\"\"\"\na\\r\nb\"\"\""},
      {"every escape", "\b\f\r\"\\", "\"\\b\\f\\r\\\"\\\\\""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The multi-line forms always put a line feed right after the opening quotes, because TOML
    // drops that first line feed when reading; that is why "\nfirst" is written with two.
    const std::string written = write_string(row.text);
    EXPECT_EQ(written, row.written);
    EXPECT_EQ(read_back(written), row.text);
  }
}

// Zero or one texts fit on one line. Two or more get one element per line, indented by four
// blanks, each followed by a comma, with the closing bracket on its own line.
TEST(TomlWriteTest, TextListsAreOneLineUpToOneElementAndOneElementPerLineBeyond) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string written;
  };
  const Case cases[] = {
      {"empty", {}, "[]"},
      {"one", {"shared-memory"}, "[\"shared-memory\"]"},
      {"two", {"a", "it's"}, "[\n    \"a\",\n    \"it's\",\n]"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string written = write_string_list(row.texts);
    EXPECT_EQ(written, row.written);
    // Reading the array back element by element checks that each written text returns the
    // original.
    const Document document = parsed("v = " + written + "\n");
    const Item* item = document.find({"v"});
    ASSERT_TRUE(item && item->as_value() && item->as_value()->as_array());
    std::vector<std::string> read;
    for (const Value& value : item->as_value()->as_array()->values()) {
      ASSERT_NE(value.as_string(), nullptr);
      read.push_back(*value.as_string());
    }
    EXPECT_EQ(read, row.texts);
  }
}

}  // namespace
}  // namespace velmoran::toml
