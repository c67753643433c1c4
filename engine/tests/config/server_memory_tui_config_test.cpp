// MCP server, memory and display tables.
#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "velmoran/config/config.h"

namespace velmoran::config {
namespace {

using testing::parsed_config;
using testing::toml_failure;

// Puts the default_provider line first, so each text is a whole settings file.
std::string settings(std::string_view rest) {
  return "default_provider = \"a\"\n" + std::string(rest);
}

// Lists server names in the map's iteration order, which these tests expect to be byte-wise
// sorted.
std::vector<std::string> server_names(const Config& config) {
  std::vector<std::string> names;
  for (const auto& [name, server] : config.mcp_servers)
    names.push_back(name);
  return names;
}

TEST(McpServerConfigTest, AbsentOrEmptyServerTablesGiveAnEmptyMap) {
  // No table, an empty [mcp_servers] header and an empty inline table all give an empty map.
  EXPECT_TRUE(parsed_config(settings("")).mcp_servers.empty());
  EXPECT_TRUE(parsed_config(settings("[mcp_servers]\n")).mcp_servers.empty());
  EXPECT_TRUE(parsed_config(settings("mcp_servers = {}\n")).mcp_servers.empty());
}

TEST(McpServerConfigTest, EntryWithoutKeysIsAcceptedWithNothingSet) {
  const Config config = parsed_config(settings("[mcp_servers.empty]\n"));
  // A server with no keys parses. check_mcp_connection is what refuses a server that has neither
  // command nor url.
  EXPECT_EQ(config.mcp_servers.at("empty"), McpServerConfig{});
}

TEST(McpServerConfigTest, EveryFieldIsReadAsWritten) {
  // Strings, args and env values keep their blanks and their empty entries. tool_timeout_secs = 0
  // is accepted here and refused later by mcp_tool_timeout_secs, and the capitalised Command is an
  // unknown key that is skipped.
  const Config config = parsed_config(settings(R"(
[mcp_servers.both]
command = " npx "
args = ["-y", "", "server"]
env = { PORT = "8080", EMPTY = "" }
url = "https://h/mcp"
headers.Authorization = "Bearer t"
tool_timeout_secs = 0
Command = "ignored"
)"));
  McpServerConfig expected;
  expected.command = " npx ";
  expected.args = {"-y", "", "server"};
  expected.env = {{"PORT", "8080"}, {"EMPTY", ""}};
  expected.url = "https://h/mcp";
  expected.headers = {{"Authorization", "Bearer t"}};
  expected.tool_timeout_secs = 0;
  EXPECT_EQ(config.mcp_servers.at("both"), expected);
}

TEST(McpServerConfigTest, CapitalisedKeyIsSkipped) {
  const Config config = parsed_config(settings("[mcp_servers.x]\nCommand = \"npx\"\n"));
  EXPECT_FALSE(config.mcp_servers.at("x").command.has_value());
}

TEST(McpServerConfigTest, NamesAreOrderedByteWiseAndMayBeAnyKey) {
  // Byte-wise order puts the empty name first, then the blank, then upper case before lower case,
  // and a prefix such as fs before fs2. Quoted keys let a name hold a dot or be empty.
  const Config config = parsed_config(settings(
      "[mcp_servers.b]\n[mcp_servers.a]\n[mcp_servers.B]\n[mcp_servers.fs2]\n[mcp_servers.fs]\n"
      "[mcp_servers.\"dotted.name\"]\n[mcp_servers.\" \"]\n[mcp_servers.\"\"]\n"));
  EXPECT_EQ(server_names(config),
            (std::vector<std::string>{"", " ", "B", "a", "b", "dotted.name", "fs", "fs2"}));
  const Config inline_form =
      parsed_config(settings("mcp_servers = { b = {}, a = { command = \"x\" } }\n"));
  EXPECT_EQ(server_names(inline_form), (std::vector<std::string>{"a", "b"}));
}

TEST(McpServerConfigTest, ValuesOfTheWrongFormFailTheFile) {
  struct Case {
    const char* name;
    const char* text;
    const char* description;
  };
  // An integer beyond u64 but within 128 bits is reported as a wrong type, while one past 128 bits
  // fails as an overflow. An array of tables counts as a sequence, so [[mcp_servers]] is refused
  // just like mcp_servers = [].
  const Case cases[] = {
      {"time-out of -1", "[mcp_servers.x]\ntool_timeout_secs = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"time-out above u64", "[mcp_servers.x]\ntool_timeout_secs = 18446744073709551616\n",
       "invalid type: integer `18446744073709551616`, expected u64"},
      {"time-out above 128 bits",
       "[mcp_servers.x]\ntool_timeout_secs = 340282366920938463463374607431768211456\n",
       "integer number overflowed"},
      {"env value as integer", "[mcp_servers.x]\nenv = { PORT = 8080 }\n",
       "invalid type: integer `8080`, expected a string"},
      {"args as one string", "[mcp_servers.x]\nargs = \"-y server\"\n",
       "invalid type: string \"-y server\", expected a sequence"},
      {"args element as number", "[mcp_servers.x]\nargs = [1]\n",
       "invalid type: integer `1`, expected a string"},
      {"env as array", "[mcp_servers.x]\nenv = []\n", "invalid type: sequence, expected a map"},
      {"command as boolean", "[mcp_servers.x]\ncommand = true\n",
       "invalid type: boolean `true`, expected a string"},
      {"url as date", "[mcp_servers.x]\nurl = 2024-01-01T00:00:00Z\n",
       "invalid type: datetime `2024-01-01T00:00:00Z`, expected a string"},
      {"servers as array", "mcp_servers = []\n", "invalid type: sequence, expected a map"},
      {"servers as array of tables", "[[mcp_servers]]\ncommand = \"x\"\n",
       "invalid type: sequence, expected a map"},
      {"server as string", "mcp_servers.x = \"npx\"\n",
       "invalid type: string \"npx\", expected struct McpServerConfig"},
      {"server as integer", "mcp_servers = { x = 1 }\n",
       "invalid type: integer `1`, expected struct McpServerConfig"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(toml_failure(settings(test.text)).description, test.description);
  }
}

TEST(McpServerConfigTest, TimeOutRangeAndNotations) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  // TOML hex, octal, binary and underscore notations are all accepted; the hex case is the u64
  // maximum.
  const Case cases[] = {
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"0xFFFF_FFFF_FFFF_FFFF", 18446744073709551615u},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.value);
    const Config config = parsed_config(
        settings(std::string("[mcp_servers.x]\ntool_timeout_secs = ") + test.value + "\n"));
    EXPECT_EQ(config.mcp_servers.at("x").tool_timeout_secs, test.expected);
  }
}

TEST(McpServerConfigTest, HeaderValuesAreNeverQuotedInErrors) {
  // A header value of the wrong type is described by its type only, with neither the number nor
  // the quoted line, as for api_key.
  const auto failure =
      toml_failure(settings("[mcp_servers.x.headers]\nAuthorization = 4242424242\n"));
  EXPECT_EQ(failure.description, "invalid type: integer, expected a string");
  EXPECT_FALSE(failure.quotes_line);
  EXPECT_EQ(failure.text.find("4242424242"), std::string::npos);
  // A syntax error inside an inline headers table also leaves the header's text out of the
  // message.
  const auto syntax = toml_failure(
      settings("[mcp_servers.x]\nheaders = { Authorization = \"Bearer secret-token\" x }\n"));
  EXPECT_EQ(syntax.text.find("secret-token"), std::string::npos);
  EXPECT_EQ(syntax.description, "expected `,` or `}` in the inline table");
}

TEST(MemoryConfigTest, TableWithOnlyDbPathTakesTheDefaults) {
  // A [memory] table that sets only db_path gets top_k 5 and no embedding fields, while a file
  // with no table at all leaves memory unset.
  const Config config = parsed_config(settings("[memory]\ndb_path = \"notes/memory.db\"\n"));
  ASSERT_TRUE(config.memory.has_value());
  EXPECT_EQ(config.memory->db_path, std::filesystem::path("notes/memory.db"));
  EXPECT_EQ(config.memory->top_k, 5u);
  EXPECT_FALSE(config.memory->embedding_provider.has_value());
  EXPECT_FALSE(config.memory->embedding_model.has_value());
  EXPECT_FALSE(parsed_config(settings("")).memory.has_value());
}

TEST(MemoryConfigTest, ValuesAreReadByForm) {
  struct Case {
    const char* line;
    const char* description;  // null: accepted
  };
  // An explicit top_k = 0 is kept as 0 here, and resolve_memory_settings later treats it as 5. An
  // empty embedding_model parses and is refused only when the settings are resolved.
  const Case cases[] = {
      {"top_k = 0", nullptr},
      {"embedding_model = \"m\"", nullptr},
      {"embedding_model = \"\"", nullptr},
      {"top_k = 2.5", "invalid type: floating point `2.5`, expected u64"},
      {"top_k = -3", "invalid value: integer `-3`, expected u64"},
      {"db_path = 5", "invalid type: integer `5`, expected path string"},
      {"embedding_provider = []", "invalid type: sequence, expected a string"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.line);
    const std::string text = settings(std::string("[memory]\n") + test.line + "\n");
    if (test.description == nullptr) {
      EXPECT_TRUE(parse_config(text).has_value());
    } else {
      EXPECT_EQ(toml_failure(text).description, test.description);
    }
  }
  EXPECT_EQ(parsed_config(settings("[memory]\ntop_k = 0\n")).memory->top_k, 0u);
  // A model without a provider parses; resolve_memory_settings is what refuses that pairing.
  const Config model_only = parsed_config(settings("[memory]\nembedding_model = \"m\"\n"));
  EXPECT_EQ(model_only.memory->embedding_model, "m");
  EXPECT_FALSE(model_only.memory->embedding_provider.has_value());
}

TEST(MemoryConfigTest, MemoryThatIsNotATableNamesTheRecord) {
  // A memory value that is not a table is refused with a message naming the MemoryConfig struct,
  // as providers name ProviderConfig.
  EXPECT_EQ(toml_failure(settings("memory = \"on\"\n")).description,
            "invalid type: string \"on\", expected struct MemoryConfig");
}

TEST(TuiConfigTest, ThemeColourIsOptionalText) {
  // tui is always present, and only theme_color is optional. An empty string is kept as present
  // text, distinct from leaving the key out with or without a [tui] header.
  EXPECT_EQ(parsed_config(settings("[tui]\ntheme_color = \"\"\n")).tui.theme_color, "");
  EXPECT_FALSE(parsed_config(settings("")).tui.theme_color.has_value());
  EXPECT_FALSE(parsed_config(settings("[tui]\n")).tui.theme_color.has_value());
  EXPECT_EQ(toml_failure(settings("tui = 1\n")).description,
            "invalid type: integer `1`, expected struct TuiConfig");
  EXPECT_EQ(toml_failure(settings("[tui]\ntheme_color = 3\n")).description,
            "invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace velmoran::config
