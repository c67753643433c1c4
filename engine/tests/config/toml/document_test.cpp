/*
 * Tests the TOML Document as a tree that keeps its formatting. Parsing stores every byte:
 * comments, spacing, raw literals, line ends, byte order mark and trailing text. Rendering an
 * unedited document therefore reproduces the input, while find walks logical keys whatever the
 * written form. Edits through Table::remove, Table::insert and replace_keeping_decor change only
 * the touched entries and leave the surrounding text alone. The parsed helper turns a parse
 * failure into a test failure plus an empty Document, so each test still runs to its checks.
 */
#include "velmoran/config/toml/document.h"

#include <gtest/gtest.h>

#include <string>

#include "velmoran/config/toml/parse.h"

namespace velmoran::toml {
namespace {

Document parsed(std::string_view text) {
  auto document = parse(text);
  // EXPECT rather than ASSERT, because a fatal assertion cannot stop a function that returns a
  // value.
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().to_string());
  return document ? std::move(document).value() : Document();
}

// A settings file as people write them: comments everywhere, odd spacing,
// every way of writing a table, CRLF-free but ending without a line feed.
constexpr std::string_view kHandWritten = R"(# Velmoran settings for the research agent.
# Edited by hand; keep the comments.

default_provider = "local"   # the llama box
max_iterations = 0x20  # hex on purpose

default_skills = [
  "summarise",   # first
  'cite',
  # "draft",   (disabled)
]
always_allowed_tools = ["read_file","list_dir"]
allow_shell = false
work_dir = '/home/user/research'
colour = "red"

[tui]
theme_color = ""

# --- providers ---

[providers.local]
kind = { openai_compatible = {} }
api_base = "http://127.0.0.1:8080/v1"
default_model = "qwen"
models = ["qwen", "llama"]
timeout_secs = 1_000
temperature = 0.2   # not a setting; skipped

  [ providers . "anthropic" ]   # indented header
api_base    = "https://api.anthropic.com"
default_model = """claude"""
models = [ ]
effort = "high"
max_tokens = 4294967295
	replay_thinking = false

[mcp_servers.files]
command = "npx"
args = ["-y", "@modelcontextprotocol/server-filesystem", "/tmp",]
env.NODE_ENV = "production"
tool_timeout_secs = 30

[mcp_servers."remote tools"]
url = "https://tools.example/mcp"
headers = { Authorization = "Bearer abc" , "X-Trace"="on" }

[[notes]]
text = "first"
[[notes]]
text = "second"

[memory]
db_path = "~/notes.db"
top_k = 0

# trailing notes
# end without a newline)";

// The fixed text covers hex and underscore numbers, literal and multi-line strings, indented and
// spaced headers, dotted and inline tables, arrays of tables, and a final line without a line end.
TEST(TomlDocumentTest, HandWrittenSettingsFileRendersBackByteForByte) {
  const Document document = parsed(kHandWritten);
  EXPECT_EQ(document.render(), kHandWritten);
}

TEST(TomlDocumentTest, LineEndsAndByteOrderMarkAreKept) {
  std::string crlf;
  // Puts a carriage return before every line feed. The fixed text has none of its own, so none are
  // doubled, and the final line without an end gets none.
  for (const char c : kHandWritten) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(parsed(crlf).render(), crlf);
  const std::string with_bom = "\xEF\xBB\xBF# settings\r\na = 1\r\n";
  const Document document = parsed(with_bom);
  EXPECT_TRUE(document.has_bom());
  EXPECT_EQ(document.render(), with_bom);
}

TEST(TomlDocumentTest, InterleavedDottedKeysAndOutOfOrderTablesKeepTheirPlaces) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Each text must render back unchanged. The empty and blank-only files check that a document
  // with no entries still renders its input exactly.
  const Case cases[] = {
      {"dotted keys interleaved", "a.b = 1\nc = 2\na.d = 3\n"},
      {"sub-table before its parent", "[x.y]\nk = 1\n[x]\nj = 2\n[x.z]\n"},
      {"inline table with dotted keys", "t = { a.b = 1, c = 2, a.d = 3 }\n"},
      {"array of tables with sub-tables", "[[a]]\n[a.b]\nx = 1\n[[a]]\n[a.b]\nx = 2\n"},
      {"header below a dotted table", "a.b.c = 1\n[a.b.d]\ne = 2\n"},
      {"comments inside arrays", "a = [ # open\n  1, # one\n\n  2 # two\n  , # comma\n]\n"},
      {"empty file", ""},
      {"blank lines only", "\n\n  \t\n"},
      {"comment without line end", "a = 1\n# last"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(parsed(test.text).render(), test.text);
  }
}

TEST(TomlDocumentTest, TreeIsLogicalWhateverTheWrittenForm) {
  const Document document = parsed(kHandWritten);
  const Item* local = document.find({"providers", "local"});
  ASSERT_NE(local, nullptr);
  // Kinds follow how a table came to exist. A bracket header gives Standard. "providers" appears
  // only as a prefix of other headers, giving Implicit. "env.NODE_ENV" gives Dotted. The braces
  // value gives Inline.
  EXPECT_EQ(local->as_table()->kind(), TableKind::Standard);
  EXPECT_EQ(document.find({"providers"})->as_table()->kind(), TableKind::Implicit);
  EXPECT_EQ(document.find({"mcp_servers", "files", "env"})->as_table()->kind(), TableKind::Dotted);
  const Item* trace = document.find({"mcp_servers", "remote tools", "headers", "X-Trace"});
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(*trace->as_value()->as_string(), "on");
  EXPECT_EQ(document.find({"mcp_servers", "remote tools", "headers"})->as_table_like()->kind(),
            TableKind::Inline);
  EXPECT_EQ(document.find({"notes"})->as_array_of_tables()->tables.size(), 2u);
  // find returns null for a missing key and also when the path runs through a plain value such as
  // colour.
  EXPECT_EQ(document.find({"providers", "missing"}), nullptr);
  EXPECT_EQ(document.find({"colour", "deeper"}), nullptr);

  // Root entries list keys in order of first appearance, whether they come from key lines,
  // headers, or arrays of tables.
  std::vector<std::string> keys;
  for (const Entry& entry : document.root().entries())
    keys.push_back(entry.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"default_provider", "max_iterations", "default_skills",
                                      "always_allowed_tools", "allow_shell", "work_dir", "colour",
                                      "tui", "providers", "mcp_servers", "notes", "memory"}));
}

TEST(TomlDocumentTest, ValuesKeepTheirDatumRawTextAndDecor) {
  const Document document = parsed(kHandWritten);
  const KeyValue* iterations = document.find({"max_iterations"})->as_key_value();
  ASSERT_NE(iterations, nullptr);
  // The datum is 32 while raw() keeps the written "0x20". key_suffix is the space before "=", the
  // value prefix is the space after it, and the value suffix holds the spacing and the comment up
  // to the line end.
  EXPECT_EQ(iterations->value.as_integer()->to_u64(), 32u);
  EXPECT_EQ(iterations->value.raw(), "0x20");
  EXPECT_EQ(iterations->key_raw, "max_iterations");
  EXPECT_EQ(iterations->key_suffix, " ");
  EXPECT_EQ(iterations->value.decor().prefix, " ");
  EXPECT_EQ(iterations->value.decor().suffix, "  # hex on purpose");
  EXPECT_EQ(iterations->line_end, "\n");

  const KeyValue* provider = document.find({"default_provider"})->as_key_value();
  // Comment and blank lines above the first key belong to that key's prefix.
  EXPECT_EQ(provider->prefix,
            "# Velmoran settings for the research agent.\n"
            "# Edited by hand; keep the comments.\n\n");

  const Array* skills = document.find({"default_skills"})->as_value()->as_array();
  ASSERT_NE(skills, nullptr);
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ(skills->values()[1].raw(), "'cite'");
  EXPECT_TRUE(skills->has_trailing_comma());
  // Text after the last element, including the commented-out line, is kept separately from the
  // elements, so the disabled entry is not counted.
  EXPECT_EQ(skills->trailing(), "\n  # \"draft\",   (disabled)\n");

  const Table& anthropic = *document.find({"providers", "anthropic"})->as_table();
  // A header's prefix holds the blank line and indentation before "[". raw keeps the spaced,
  // quoted key text between the brackets, and suffix holds the comment after "]".
  EXPECT_EQ(anthropic.header().prefix, "\n  ");
  EXPECT_EQ(anthropic.header().raw, R"( providers . "anthropic" )");
  EXPECT_EQ(anthropic.header().suffix, "   # indented header");
  EXPECT_EQ(*document.find({"providers", "anthropic", "default_model"})->as_value()->as_string(),
            "claude");
  // Text after the last entry belongs to the document, not to any table.
  EXPECT_EQ(document.trailing(), "\n# trailing notes\n# end without a newline");
}

TEST(TomlDocumentTest, IntegersCoverBothSixtyFourBitRangesAndBeyond) {
  const Document document = parsed(
      "min = -9223372036854775808\n"
      "u64_max = 18446744073709551615\n"
      "beyond = 18446744073709551616\n"
      "hex = 0xffff_ffff_ffff_ffff_ffff_ffff_ffff_ffff\n"
      "lowest = -170141183460469231731687303715884105728\n");
  const auto integer = [&](std::string_view key) {
    return *document.find({key})->as_value()->as_integer();
  };
  // Both 64-bit ranges are supported. to_i64 and to_u64 return nullopt when a value does not fit,
  // yet to_string stays exact past 64 bits in either sign, including the hex value.
  EXPECT_EQ(integer("min").to_i64(), INT64_MIN);
  EXPECT_EQ(integer("min").to_u64(), std::nullopt);
  EXPECT_EQ(integer("u64_max").to_i64(), std::nullopt);
  EXPECT_EQ(integer("u64_max").to_u64(), UINT64_MAX);
  EXPECT_EQ(integer("beyond").to_u64(), std::nullopt);
  EXPECT_EQ(integer("beyond").to_string(), "18446744073709551616");
  EXPECT_EQ(integer("hex").to_string(), "340282366920938463463374607431768211455");
  EXPECT_EQ(integer("lowest").to_string(), "-170141183460469231731687303715884105728");
}

// Edits as an in-place settings writer makes them: the tree changes, the rest
// of the text stays.
TEST(TomlDocumentTest, RemovingAnEntryTakesItsCommentLinesAlong) {
  struct Case {
    const char* name;
    const char* text;
    // Tables are found by one key under the root. as_table_like also accepts the implicit
    // "mcp_servers" table.
    const char* table_key;  // null: the root table
    const char* key;
    const char* expected;
  };
  // Removing an entry also removes its prefix: in the first row, the blank line and "# about b" go
  // with b. Removing table y takes its preceding comment. Removing server a also drops its
  // [mcp_servers.a.env] sub-table, and removing dotted table a deletes both of its separated
  // lines.
  const Case cases[] = {
      {"key with comment", "a = 1\n\n# about b\nb = 2\nc = 3\n", nullptr, "b", "a = 1\nc = 3\n"},
      {"table with comment", "[x]\na = 1\n\n# y table\n[y]\nb = 2\n[z]\n", nullptr, "y",
       "[x]\na = 1\n[z]\n"},
      {"server with sub-tables",
       "[mcp_servers.a]\ncommand = \"x\"\n[mcp_servers.a.env]\nK = \"v\"\n[mcp_servers.b]\n",
       "mcp_servers", "a", "[mcp_servers.b]\n"},
      {"dotted table", "a.x = 1\nb = 2\na.y = 3\n", nullptr, "a", "b = 2\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Document document = parsed(test.text);
    Table* table = test.table_key == nullptr ? &document.root()
                                             : document.find({test.table_key})->as_table_like();
    ASSERT_TRUE(table->remove(test.key));
    // A second remove of the same key reports false and leaves the text as it is.
    EXPECT_FALSE(table->remove(test.key));
    EXPECT_EQ(document.render(), test.expected);
  }
}

TEST(TomlDocumentTest, AddedKeyGoesAfterTheLastLineOfItsTable) {
  const Document source = parsed("b = 2\n");
  struct Case {
    const char* name;
    const char* text;
    const char* table_key;  // null: the root table
    const char* expected;
  };
  // A new key goes after the table's last key line and before any blank or comment lines that
  // follow it. When the last line has no line end, one is added before the new line.
  const Case cases[] = {
      {"top level, before the first header", "a = 1 # one\n\n# t\n[t]\nx = 1\n", nullptr,
       "a = 1 # one\nb = 2\n\n# t\n[t]\nx = 1\n"},
      {"table, before the closing comments", "[t]\nx = 1\n\n# closing\n", "t",
       "[t]\nx = 1\nb = 2\n\n# closing\n"},
      {"after a last line without line end", "a = 1", nullptr, "a = 1\nb = 2\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Document document = parsed(test.text);
    Table* table =
        test.table_key == nullptr ? &document.root() : document.find({test.table_key})->as_table();
    KeyValue added = *source.find({"b"})->as_key_value();
    // Clears the position copied from the source document before the entry is inserted into
    // another one.
    added.position.reset();
    ASSERT_NE(table->insert("b", Item(std::move(added))), nullptr);
    // insert refuses a key that already exists and returns null.
    EXPECT_EQ(table->insert("b", Item(KeyValue{})), nullptr);
    EXPECT_EQ(document.render(), test.expected);
  }
}

TEST(TomlDocumentTest, ReplacedValueKeepsTheBlanksAndCommentAroundIt) {
  Document document = parsed("max_iterations  =  0x10   # hex\nmodels = [\"a\"] # list\n");
  const Document source = parsed("v = 16\nw = [\n    \"a\",\n    \"b\",\n]\n");
  // Only the value text changes. The double spaces around "=" and the "   # hex" comment stay.
  // When a one-line array is swapped for a multi-line one, the comment follows the closing
  // bracket.
  document.find({"max_iterations"})
      ->as_value()
      ->replace_keeping_decor(source.find({"v"})->as_key_value()->value);
  document.find({"models"})
      ->as_value()
      ->replace_keeping_decor(source.find({"w"})->as_key_value()->value);
  EXPECT_EQ(document.render(),
            "max_iterations  =  16   # hex\nmodels = [\n    \"a\",\n    \"b\",\n] # list\n");
}

TEST(TomlDocumentTest, AddedTableFollowsThePrecedingTableAndItsSubTables) {
  // The leading blank line is carried in as the new header's prefix. In the first case it gives
  // the blank line before "[providers.b]", while the blank line that was already before
  // "[mcp_servers.m]" stays with that header.
  const Document source = parsed("\n[providers.b]\ny = 2\n");
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"after the existing provider and its sub-table",
       "[providers.a]\nx = 1\n[providers.a.extra]\n\n[mcp_servers.m]\n",
       "[providers.a]\nx = 1\n[providers.a.extra]\n\n[providers.b]\ny = 2\n\n[mcp_servers.m]\n"},
      {"file without tables: after the top-level lines, before the closing comments",
       "default_provider = \"a\"\n\n# comment block\n",
       "default_provider = \"a\"\n\n[providers.b]\ny = 2\n\n# comment block\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Document document = parsed(test.text);
    Item* providers = document.find({"providers"});
    // When no table has created "providers" yet, an implicit one is added to the root, so it
    // writes no header of its own.
    if (providers == nullptr) {
      providers = document.root().insert("providers", Item(Table(TableKind::Implicit)));
    }
    Item added = *source.find({"providers", "b"});
    // Positions copied from the source are cleared for the whole subtree before it is inserted.
    added.as_table()->clear_positions();
    ASSERT_NE(providers->as_table()->insert("b", std::move(added)), nullptr);
    EXPECT_EQ(document.render(), test.expected);
  }
}

}  // namespace
}  // namespace velmoran::toml
