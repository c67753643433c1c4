/*
 * Tests the layout-preserving TOML editing functions. written_form compares values while ignoring
 * blanks and comments but not spelling. insert_entry and replace_entry copy an item parsed from a
 * separate source text into a target document at a table path. inline_table_value folds a table of
 * any form into one inline value. Each editing case parses both texts with the shared helper and
 * looks up the source item by path plus key. It then edits the target, compares the rendered text
 * exactly, and parses the render again to check it is still valid TOML.
 */
#include "velmoran/config/toml/edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmoran/config/toml/parse.h"

namespace velmoran::toml {
namespace {

// Parses text that the case expects to be valid. On failure it records a test failure with the
// parser's message and returns an empty Document, so the caller can go on.
Document parsed(std::string_view text) {
  auto document = parse(text);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().to_string());
  return document ? std::move(document).value() : Document();
}

// The item at `path` of a parsed source text.
const Item& source_item(const Document& source, const std::vector<std::string>& path) {
  // Walks the path from the root one key at a time. Every key but the last must name a table-like
  // item for the walk to descend, so only the final key may name a plain value.
  const Table* table = &source.root();
  const Item* item = nullptr;
  for (const std::string& key : path) {
    item = table->find(key);
    // A missing key is reported with that key as context.
    EXPECT_NE(item, nullptr) << key;
    table = item->as_table_like();
  }
  return *item;
}

// Each case parses v = left and v = right, then checks whether their written forms agree. Blanks,
// comments, line breaks and trailing commas are not part of the form. Number base, string quoting,
// underscores and element order are.
TEST(TomlWrittenFormTest, ComparesLayoutFreeButNotMeaning) {
  struct Case {
    const char* name;
    const char* left;
    const char* right;
    bool equal;
  };
  const Case cases[] = {
      {"blanks and comment around", "v = 1   # c", "v =1", true},
      {"one-line array without blanks vs multi-line", "v = [\"a\",\"b\"]",
       "v = [\n    \"a\",\n    \"b\",\n]", true},
      {"comments inside an array", "v = [ # open\n 1, # one\n 2 ]", "v = [1, 2]", true},
      {"nested arrays", "v = [[1,2],[ 3 ]]", "v = [[1, 2], [3]]", true},
      {"hexadecimal vs decimal", "v = 0x10", "v = 16", false},
      {"literal vs basic string", "v = 'a'", "v = \"a\"", false},
      {"underscores", "v = 1_000", "v = 1000", false},
      {"element order", "v = [1, 2]", "v = [2, 1]", false},
      {"inline tables by layout", "v = {a=1,b.c=2}", "v = { a = 1, b . c = 2 }", true},
      {"empty inline tables", "v = { }", "v = {}", true},
      {"empty array with a comment", "v = [ # none\n]", "v = []", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Document left = parsed(test.left);
    const Document right = parsed(test.right);
    // find on the path {"v"} then as_key_value()->value reaches the value node of the single pair.
    EXPECT_EQ(written_form(left.find({"v"})->as_key_value()->value) ==
                  written_form(right.find({"v"})->as_key_value()->value),
              test.equal);
  }
  // The normal form puts one blank after each comma and drops the trailing comma. Each string
  // keeps its own quotes, so 'a' stays literal and "b" stays basic.
  EXPECT_EQ(written_form(parsed("v = [ 'a' ,\"b\", ]").find({"v"})->as_key_value()->value),
            "['a', \"b\"]");
}

// Each case inserts the entry found at path plus key in the source text into the target's table at
// path. The new line is written fresh: the source's comments and extra blanks are dropped. It
// follows the target table's form, whether a header table, dotted keys, an inline table, or a new
// header when the table was only implied by longer headers.
TEST(TomlEditTest, InsertedEntryIsWrittenFreshForEveryKindOfTable) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> path;
    const char* key;
    const char* source;  // holds the entry at `path` + `key`
    const char* expected;
  };
  // In the root case b goes right after a = 1, so the blank line and comment above [t] stay with
  // that header. In the last case [providers.b] comes after [providers.a] and its sub-table
  // [providers.a.extra], not directly after [providers.a].
  const Case cases[] = {
      {"root: after the last top-level line, comments dropped",
       "a = 1 # one\n\n# t\n[t]\nx = 1\n",
       {},
       "b",
       "# about b\nb   =   2 # two\n",
       "a = 1 # one\nb = 2\n\n# t\n[t]\nx = 1\n"},
      {"header table",
       "[t]\nx = 1\n\n# closing\n",
       {"t"},
       "y",
       "[t]\ny = [1, 2]\n",
       "[t]\nx = 1\ny = [1, 2]\n\n# closing\n"},
      {"dotted table writes the whole dotted key",
       "tui.a = 1\nz = 2\n",
       {"tui"},
       "theme_color",
       "[tui]\ntheme_color = \"red\"\n",
       "tui.a = 1\nz = 2\ntui.theme_color = \"red\"\n"},
      {"dotted table inside a header table",
       "[s]\nenv.A = \"1\"\n[t]\n",
       {"s", "env"},
       "B C",
       "[s.env]\n\"B C\" = \"2\"\n",
       "[s]\nenv.A = \"1\"\nenv.\"B C\" = \"2\"\n[t]\n"},
      {"table made only by longer headers gets a header",
       "[p]\nq = 1\n[s.x.env]\nK = \"v\"\n",
       {"s", "x"},
       "command",
       "[s.x]\ncommand = \"npx\"\n",
       "[p]\nq = 1\n\n[s.x]\ncommand = \"npx\"\n[s.x.env]\nK = \"v\"\n"},
      {"inline table",
       "t = { a = 1 } # c\n",
       {"t"},
       "b",
       "[t]\nb = \"x\"\n",
       "t = { a = 1, b = \"x\" } # c\n"},
      {"empty inline table", "t = {}\n", {"t"}, "b", "[t]\nb = 2\n", "t = { b = 2 }\n"},
      {"table into an inline table becomes inline",
       "m = { s = { command = \"npx\" } }\n",
       {"m", "s"},
       "env",
       "[m.s.env]\nK = \"v\"\n",
       "m = { s = { command = \"npx\", env = { K = \"v\" } } }\n"},
      {"dotted key inside an inline table",
       "t = { a.b = 1, c = 2 }\n",
       {"t", "a"},
       "d",
       "[t.a]\nd = 3\n",
       "t = { a.b = 1, c = 2, a.d = 3 }\n"},
      {"table follows its preceding sibling and that one's sub-tables",
       "[providers.a]\nx = 1\n[providers.a.extra]\n\n[mcp_servers.m]\n",
       {"providers"},
       "b",
       "\n[providers.b]\ny = 2\n",
       "[providers.a]\nx = 1\n[providers.a.extra]\n\n[providers.b]\ny = 2\n\n[mcp_servers.m]\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Document document = parsed(test.text);
    const Document source = parsed(test.source);
    // The source text places the entry at the same path as the target table, so its own path is
    // the table path plus the key.
    std::vector<std::string> source_path = test.path;
    source_path.push_back(test.key);
    const Item& item = source_item(source, source_path);
    // ASSERT stops the case on a null return, since the render and later checks mean nothing after
    // a failed insert.
    ASSERT_NE(insert_entry(document, test.path, test.key, item), nullptr);
    EXPECT_EQ(document.render(), test.expected);
    // The key is taken now.
    EXPECT_EQ(insert_entry(document, test.path, test.key, item), nullptr);
    // And the result is a document that means what it says.
    EXPECT_TRUE(parse(document.render()).has_value());
  }
}

// insert_entry returns null when the path names no key, a scalar value, or an array of tables. The
// render at the end shows that none of the three calls wrote anything.
TEST(TomlEditTest, InsertRefusesAPathWithoutATable) {
  Document document = parsed("a = 1\n[[arr]]\nx = 1\n");
  const Document source = parsed("b = 2\n");
  const Item& item = *source.find({"b"});
  const std::vector<std::string> missing{"nope"};
  const std::vector<std::string> scalar{"a"};
  const std::vector<std::string> array_of_tables{"arr"};
  EXPECT_EQ(insert_entry(document, missing, "b", item), nullptr);
  EXPECT_EQ(insert_entry(document, scalar, "b", item), nullptr);
  EXPECT_EQ(insert_entry(document, array_of_tables, "b", item), nullptr);
  EXPECT_EQ(document.render(), "a = 1\n[[arr]]\nx = 1\n");
}

// replace_entry swaps the item under key where it stands, keeping its place among its siblings.
// This holds even when the new item is of another kind, such as an array of tables replaced by a
// header table.
TEST(TomlEditTest, ReplacedEntryKeepsItsPlaceInTheKeyOrder) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> path;
    const char* key;
    const char* source;
    const char* expected;
  };
  // In the first case the old [[b]] is removed together with its leading comment. The new [b],
  // with the blank line it has in the source, comes right after [a]'s body and before [c].
  const Case cases[] = {
      {"array of tables by a table, placed after its preceding sibling",
       "[a]\nx = 1\n# old b\n[[b]]\ny = 1\n[c]\nz = 1\n",
       {},
       "b",
       "\n[b]\ny = 2\n",
       "[a]\nx = 1\n\n[b]\ny = 2\n[c]\nz = 1\n"},
      {"pair inside braces keeps its separators",
       "t = { a = 1, b = 2 }\n",
       {"t"},
       "a",
       "[t]\na = \"x\"\n",
       "t = { a = \"x\", b = 2 }\n"},
      {"last pair inside braces keeps the closing blank",
       "t = { a = 1, b = 2 }\n",
       {"t"},
       "b",
       "[t]\nb = 3\n",
       "t = { a = 1, b = 3 }\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Document document = parsed(test.text);
    const Document source = parsed(test.source);
    std::vector<std::string> source_path = test.path;
    source_path.push_back(test.key);
    ASSERT_NE(replace_entry(document, test.path, test.key, source_item(source, source_path)),
              nullptr);
    EXPECT_EQ(document.render(), test.expected);
  }
  // Replacing a key the table does not have returns null rather than inserting it.
  Document document = parsed("a = 1\n");
  EXPECT_EQ(replace_entry(document, {}, "b", *document.find({"a"})), nullptr);
}

// The source table holds a plain key, an array, a dotted-key table, an empty sub-table header and
// an array of tables. In the inline value, dotted keys become nested braces and the empty header
// becomes {}. Each [[s.list]] element becomes an inline table inside an array.
TEST(TomlEditTest, InlineTableValueHoldsEveryFormOfTable) {
  const Document source = parsed(
      "[s]\ncommand = \"npx\"\nargs = [\"-y\"]\nenv.K = \"v\"\n[s.headers]\n[[s.list]]\nn = 1\n"
      "[[s.list]]\nn = 2\n");
  const Value value = inline_table_value(*source.find({"s"})->as_table());
  EXPECT_EQ(written_form(value),
            "{ command = \"npx\", args = [\"-y\"], env = { K = \"v\" }, headers = {}, "
            "list = [{ n = 1 }, { n = 2 }] }");
  // Rendering the value and parsing it back as s = ... checks that the text is valid TOML and that
  // the second list element still holds n = 2.
  const Document round_trip = parsed("s = " + render_value(value) + "\n");
  EXPECT_EQ(round_trip.find({"s", "list"})
                ->as_value()
                ->as_array()
                ->values()[1]
                .as_inline_table()
                ->find("n")
                ->as_value()
                ->raw(),
            "2");
}

}  // namespace
}  // namespace velmoran::toml
