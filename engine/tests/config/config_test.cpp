// Top-level keys of the settings file, their defaults and failures.
#include "velmoran/config/config.h"

#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "velmoran/config/settings_file.h"
#include "velmoran/config/toml/parse.h"

namespace velmoran::config {
namespace {

using testing::parsed_config;
using testing::toml_failure;

// A file holding only default_provider must equal a default-constructed Config with that one field
// set, so every other default, such as 10 iterations, is pinned here.
TEST(ConfigTest, FileWithOnlyDefaultProviderTakesEveryDefault) {
  const Config config = parsed_config("default_provider = \"a\"\n");
  EXPECT_EQ(config.default_provider, "a");
  EXPECT_EQ(config.max_iterations, 10u);
  EXPECT_FALSE(config.allow_shell);
  EXPECT_TRUE(config.providers.empty());
  EXPECT_TRUE(config.mcp_servers.empty());
  EXPECT_TRUE(config.default_skills.empty());
  EXPECT_TRUE(config.always_allowed_tools.empty());
  EXPECT_FALSE(config.work_dir.has_value());
  EXPECT_FALSE(config.data_dir.has_value());
  EXPECT_FALSE(config.memory.has_value());
  EXPECT_FALSE(config.tui.theme_color.has_value());
  Config expected;
  expected.default_provider = "a";
  EXPECT_EQ(config, expected);
}

TEST(ConfigTest, MissingDefaultProviderFailsTheWholeFile) {
  const auto failure = toml_failure(
      "max_iterations = 5\n[providers.a]\napi_base = \"x\"\ndefault_model = \"m\"\nmodels = []\n");
  EXPECT_EQ(failure.text,
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | max_iterations = 5\n"
            "  | ^\n"
            "missing field `default_provider`\n");
  EXPECT_EQ(toml_failure("").description, "missing field `default_provider`");
}

TEST(ConfigTest, TopLevelValuesAreCheckedForTypeAndRange) {
  struct Case {
    const char* name;
    const char* line;
    // A null description marks a line that must parse. The cases pair each key with values of the
    // wrong type, and the iteration count also with its u64 bounds.
    const char* description;  // null: accepted
  };
  const Case cases[] = {
      {"zero iterations", "max_iterations = 0", nullptr},
      {"largest iterations", "max_iterations = 18446744073709551615", nullptr},
      {"negative iterations", "max_iterations = -1", "invalid value: integer `-1`, expected u64"},
      {"iterations as text", "max_iterations = \"10\"",
       "invalid type: string \"10\", expected u64"},
      {"iterations as float", "max_iterations = 10.0",
       "invalid type: floating point `10.0`, expected u64"},
      {"provider name as number", "default_provider = 1",
       "invalid type: integer `1`, expected a string"},
      {"shell flag as text", "allow_shell = \"yes\"",
       "invalid type: string \"yes\", expected a boolean"},
      {"skills as text", "default_skills = \"a\"",
       "invalid type: string \"a\", expected a sequence"},
      {"skill as number", "default_skills = [1]", "invalid type: integer `1`, expected a string"},
      {"tools as table", "always_allowed_tools = {}", "invalid type: map, expected a sequence"},
      {"work dir as number", "work_dir = 5", "invalid type: integer `5`, expected path string"},
      {"data dir as date", "data_dir = 2024-01-01",
       "invalid type: datetime `2024-01-01`, expected path string"},
      {"providers as text", "providers = \"x\"", "invalid type: string \"x\", expected a map"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // default_provider comes last so that its own case fails on the value.
    const std::string settings = std::string(test.line) + "\ndefault_provider = \"a\"\n";
    if (test.description == nullptr) {
      EXPECT_TRUE(parse_config(settings).has_value());
    } else if (std::string_view(test.line).starts_with("default_provider")) {
      EXPECT_EQ(toml_failure(std::string(test.line) + "\n").description, test.description);
    } else {
      const auto failure = toml_failure(settings);
      EXPECT_EQ(failure.description, test.description);
      // Only the line and the start of the position are checked, because the column depends on
      // each key's length.
      EXPECT_TRUE(failure.place.starts_with("TOML parse error at line 1, column "))
          << failure.place;
    }
  }
}

TEST(ConfigTest, WrongValueIsReportedAtItsPlace) {
  const auto failure = toml_failure("default_provider = \"a\"\n\nmax_iterations = -1\n");
  EXPECT_EQ(failure.text,
            "TOML parse error at line 3, column 18\n"
            "  |\n"
            "3 | max_iterations = -1\n"
            "  |                  ^^\n"
            "invalid value: integer `-1`, expected u64\n");
}

TEST(ConfigTest, SyntaxErrorIsATomlError) {
  // A key with no value is a syntax error, not a field error. Its kind is Toml, and to_string
  // prefixes the located parser message.
  const auto result = parse_config("default_provider = \"a\"\nmax_iterations = \n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Toml);
  EXPECT_TRUE(result.error().to_string().starts_with(
      "TOML parse error: TOML parse error at line 2, column 18\n"));
}

TEST(ConfigTest, UnknownKeysAreSkippedWithTheirValues) {
  // Both files must give equal configs, so unknown top-level keys, nested inline values, an extra
  // provider key and an unknown array of tables are all skipped without error.
  const Config plain = parsed_config(
      "default_provider = \"a\"\n"
      "[providers.local]\napi_base = \"u\"\ndefault_model = \"m\"\nmodels = []\n");
  const Config with_unknown = parsed_config(
      "default_provider = \"a\"\n"
      "colour = \"red\"\n"
      "nested = { deep = [1, { x = 2 }] }\n"
      "[providers.local]\napi_base = \"u\"\ndefault_model = \"m\"\nmodels = []\nfoo = 1\n"
      "[[unknown_tables]]\nk = 1\n");
  EXPECT_EQ(with_unknown, plain);
}

TEST(ConfigTest, KeysAreMatchedExactly) {
  // Matching is case- and punctuation-exact, so Max_Iterations and allow-shell count as unknown
  // keys and the defaults 10 and false remain.
  const Config config =
      parsed_config("default_provider = \"a\"\nMax_Iterations = 3\nallow-shell = true\n");
  EXPECT_EQ(config.max_iterations, 10u);
  EXPECT_FALSE(config.allow_shell);
}

TEST(ConfigTest, ProvidersAreOrderedByteWise) {
  // The order is byte-wise, not file order: 'B' (0x42) sorts before 'a' (0x61), so the names come
  // out as Beta, alpha, zeta.
  const Config config = parsed_config(
      "default_provider = \"a\"\n"
      "[providers.zeta]\napi_base = \"z\"\ndefault_model = \"m\"\nmodels = []\n"
      "[providers.alpha]\napi_base = \"a\"\ndefault_model = \"m\"\nmodels = []\n"
      "[providers.Beta]\napi_base = \"b\"\ndefault_model = \"m\"\nmodels = []\n");
  std::vector<std::string> names;
  for (const auto& [name, provider] : config.providers)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "alpha", "zeta"}));
}

TEST(ConfigTest, EveryTopLevelKeyIsRead) {
  // This file exercises the less common TOML forms: a dotted key, an inline table, an octal
  // integer (0o777 = 511) and an empty provider name. The relative work_dir is kept as written.
  const Config config = parsed_config(R"(
data_dir = "/var/lib/agent"
memory = { top_k = 3 }
always_allowed_tools = ["read_file", "files__list"]
allow_shell = true
work_dir = "relative/dir"
default_skills = ["a", "b"]
max_iterations = 0o777
default_provider = ""
tui.theme_color = "amber"
)");
  EXPECT_EQ(config.default_provider, "");
  EXPECT_EQ(config.max_iterations, 511u);
  EXPECT_EQ(config.tui.theme_color, "amber");
  EXPECT_EQ(config.default_skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.work_dir, std::filesystem::path("relative/dir"));
  EXPECT_TRUE(config.allow_shell);
  EXPECT_EQ(config.always_allowed_tools, (std::vector<std::string>{"read_file", "files__list"}));
  ASSERT_TRUE(config.memory.has_value());
  EXPECT_EQ(config.memory->top_k, 3u);
  EXPECT_EQ(config.data_dir, std::filesystem::path("/var/lib/agent"));
}

// A settings file written by hand, comments and all: read as settings, and
// its text survives a parse and render untouched.
TEST(ConfigTest, HandWrittenSettingsFileIsReadAndSurvivesUntouched) {
  // The text mixes comments, a trailing comma in an array, a digit separator (32_768), a
  // literal-quoted string, an effort given as an inline table and a dotted key inside a table.
  constexpr std::string_view kSettings = R"(# My agent.
default_provider = "local"  # the box under the desk
max_iterations = 25

# Providers ----------------------------------------------------------------
[providers.local]
kind = "openai_compatible"
api_base = "http://127.0.0.1:11434/v1"   # ollama
default_model = "qwen2.5"
models = [
    "qwen2.5",
    "llama3.1",  # slower
]
context_window = 32_768

[providers.anthropic]
api_base = "https://api.anthropic.com"
default_model = "claude-sonnet"
models = []
env_var = 'ANTHROPIC_API_KEY'
effort = { medium = {} }

# MCP ----------------------------------------------------------------------
[mcp_servers.files]
command = "npx"
args = ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"]
env = { NODE_ENV = "production" }

[mcp_servers.remote]
url = "https://tools.example/mcp"
headers.Authorization = "Bearer token"
tool_timeout_secs = 30

[memory]
embedding_provider = "local"
embedding_model = "nomic-embed-text"

# [tui]
# theme_color = "amber"
)";
  const Config config = parsed_config(kSettings);
  EXPECT_EQ(config.default_provider, "local");
  EXPECT_EQ(config.max_iterations, 25u);
  const ProviderConfig& local = config.providers.at("local");
  EXPECT_EQ(local.kind, ProviderKind::OpenAiCompatible);
  EXPECT_EQ(local.models, (std::vector<std::string>{"qwen2.5", "llama3.1"}));
  EXPECT_EQ(local.context_window, 32768u);
  // The single key of the effort table, here medium, selects the Effort value.
  EXPECT_EQ(config.providers.at("anthropic").effort, Effort::Medium);
  EXPECT_EQ(config.providers.at("anthropic").env_var, "ANTHROPIC_API_KEY");
  EXPECT_EQ(config.mcp_servers.at("files").env.at("NODE_ENV"), "production");
  EXPECT_EQ(config.mcp_servers.at("remote").headers.at("Authorization"), "Bearer token");
  EXPECT_EQ(config.mcp_servers.at("remote").tool_timeout_secs, 30u);
  EXPECT_EQ(config.memory->embedding_model, "nomic-embed-text");

  // A generic parse followed by render must reproduce the input byte for byte, comments and
  // spacing included.
  const auto document = toml::parse(kSettings);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->render(), kSettings);
}

TEST(ConfigTextFormTest, KindAndEffortTextsAreExact) {
  // Each text must map to its enum value and back; the lists cover every value tested.
  const std::pair<ProviderKind, std::string_view> kinds[] = {
      {ProviderKind::OpenAi, "openai"},
      {ProviderKind::Anthropic, "anthropic"},
      {ProviderKind::Gemini, "gemini"},
      {ProviderKind::OpenAiCompatible, "openai_compatible"},
  };
  for (const auto& [kind, text] : kinds) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_text(kind), text);
    EXPECT_EQ(provider_kind_from_text(text), kind);
  }
  const std::pair<Effort, std::string_view> efforts[] = {{Effort::Default, "default"},
                                                         {Effort::Low, "low"},
                                                         {Effort::Medium, "medium"},
                                                         {Effort::High, "high"}};
  for (const auto& [effort, text] : efforts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_text(effort), text);
    EXPECT_EQ(effort_from_text(text), effort);
  }
  // Parsing from text is exact: a different case, an extra underscore, trailing or leading spaces
  // and empty text all give nullopt.
  for (const std::string_view refused : {"OpenAI", "open_ai", "openai ", "", "Gemini"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(provider_kind_from_text(refused), std::nullopt);
  }
  for (const std::string_view refused : {" low", "LOW", "Medium", "none", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(effort_from_text(refused), std::nullopt);
  }
}

// Only the exact lower-case names map to their own kinds; any other name, "Anthropic" included,
// falls back to OpenAiCompatible.
TEST(ConfigTextFormTest, KindIsInferredFromTheExactName) {
  EXPECT_EQ(infer_provider_kind("openai"), ProviderKind::OpenAi);
  EXPECT_EQ(infer_provider_kind("anthropic"), ProviderKind::Anthropic);
  EXPECT_EQ(infer_provider_kind("gemini"), ProviderKind::Gemini);
  EXPECT_EQ(infer_provider_kind("Anthropic"), ProviderKind::OpenAiCompatible);
  EXPECT_EQ(infer_provider_kind("local"), ProviderKind::OpenAiCompatible);
}

}  // namespace
}  // namespace velmoran::config
