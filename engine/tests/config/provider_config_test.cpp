// Provider tables: their fields, enumerations, integer ranges and required keys.
#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "velmoran/config/config.h"

namespace velmoran::config {
namespace {

using testing::parsed_config;
using testing::toml_failure;

constexpr std::string_view kHead = "default_provider = \"local\"\n[providers.local]\n";
// The three keys a provider must have. Appended after kHead, they make the smallest table that
// parses.
constexpr std::string_view kRequired =
    "api_base = \"http://h\"\ndefault_model = \"m\"\nmodels = []\n";

// Parses kHead, kRequired and the extra lines, then returns the "local" provider. If the text is
// refused, parsed_config fails the test and returns an empty Config, so the lookup finds no
// provider.
ProviderConfig provider_with(std::string_view lines) {
  return parsed_config(std::string(kHead) + std::string(kRequired) + std::string(lines))
      .providers.at("local");
}

TEST(ProviderConfigTest, RequiredFieldsAloneLeaveEverythingElseAbsent) {
  // With only the required keys, every optional field stays unset. effort takes Default, which is
  // a plain value rather than an absent optional.
  const ProviderConfig provider = provider_with("");
  EXPECT_EQ(provider.api_base, "http://h");
  EXPECT_EQ(provider.default_model, "m");
  EXPECT_TRUE(provider.models.empty());
  EXPECT_FALSE(provider.kind.has_value());
  EXPECT_FALSE(provider.env_var.has_value());
  EXPECT_FALSE(provider.api_key.has_value());
  EXPECT_FALSE(provider.timeout_secs.has_value());
  EXPECT_FALSE(provider.max_tokens.has_value());
  EXPECT_FALSE(provider.context_window.has_value());
  EXPECT_FALSE(provider.replay_thinking.has_value());
  EXPECT_EQ(provider.effort, Effort::Default);
}

TEST(ProviderConfigTest, RequiredFieldsAreCheckedInOrderAfterTheWholeTable) {
  struct Case {
    const char* name;
    const char* table;
    const char* description;
  };
  // Missing fields are reported one at a time, in the order api_base, default_model, models,
  // whatever order the keys are written in. They are reported only after the whole table has been
  // read.
  const Case cases[] = {
      {"api_base and models missing", "default_model = \"m\"\n", "missing field `api_base`"},
      {"only default_model missing", "models = []\napi_base = \"u\"\n",
       "missing field `default_model`"},
      {"only models missing", "default_model = \"m\"\napi_base = \"u\"\n",
       "missing field `models`"},
      {"empty table", "", "missing field `api_base`"},
      // A wrong value in the table is met before the table ends.
      {"wrong value before missing field", "timeout_secs = -5\n",
       "invalid value: integer `-5`, expected u64"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Only kHead is used here, so the table holds just the lines of the case.
    const auto failure = toml_failure(std::string(kHead) + test.table);
    EXPECT_EQ(failure.description, test.description);
  }
  // The missing field is placed at the table's header.
  EXPECT_TRUE(toml_failure(std::string(kHead) + "models = []\n")
                  .place.starts_with("TOML parse error at line 2, column 2"));
}

TEST(ProviderConfigTest, EnumerationsAcceptTheirTextFormsOnly) {
  struct Case {
    const char* line;
    std::optional<ProviderKind> kind;
    Effort effort;
    const char* description;  // null: accepted
  };
  // Each enumeration accepts its variant name either as a string or as a table with exactly one
  // key, whose value may be an empty table or an empty array. Names match exactly, so "OpenAI",
  // "open_ai" and " low" with its leading blank all fail.
  const Case cases[] = {
      {"kind = \"openai_compatible\"", ProviderKind::OpenAiCompatible, Effort::Default, nullptr},
      {"kind = { gemini = {} }", ProviderKind::Gemini, Effort::Default, nullptr},
      {"kind.anthropic = []", ProviderKind::Anthropic, Effort::Default, nullptr},
      {"effort = \"default\"", std::nullopt, Effort::Default, nullptr},
      {"effort = \"high\"", std::nullopt, Effort::High, nullptr},
      {"effort = { low = {} }", std::nullopt, Effort::Low, nullptr},
      {"kind = \"OpenAI\"", std::nullopt, Effort::Default,
       "unknown variant `OpenAI`, expected one of `openai`, `anthropic`, `gemini`, "
       "`openai_compatible`"},
      {"kind = \"open_ai\"", std::nullopt, Effort::Default,
       "unknown variant `open_ai`, expected one of `openai`, `anthropic`, `gemini`, "
       "`openai_compatible`"},
      {"effort = \" low\"", std::nullopt, Effort::Default,
       "unknown variant ` low`, expected one of `default`, `low`, `medium`, `high`"},
      {"effort = 1", std::nullopt, Effort::Default, "wanted string or table"},
      {"kind = true", std::nullopt, Effort::Default, "wanted string or table"},
      {"kind = [\"openai\"]", std::nullopt, Effort::Default, "wanted string or table"},
      {"kind = {}", std::nullopt, Effort::Default, "wanted exactly 1 element, found 0 elements"},
      {"kind = { openai = {}, gemini = {} }", std::nullopt, Effort::Default,
       "wanted exactly 1 element, more than 1 element"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.line);
    // The case line follows the required keys, so any refusal comes from that line alone.
    const std::string settings = std::string(kHead) + std::string(kRequired) + test.line + "\n";
    if (test.description != nullptr) {
      EXPECT_EQ(toml_failure(settings).description, test.description);
      continue;
    }
    const ProviderConfig provider = parsed_config(settings).providers.at("local");
    EXPECT_EQ(provider.kind, test.kind);
    EXPECT_EQ(provider.effort, test.effort);
  }
}

TEST(ProviderConfigTest, IntegersMustFitTheirField) {
  struct Case {
    const char* line;
    const char* description;  // null: accepted
  };
  // max_tokens is a u32, while timeout_secs and context_window are u64, and zero is allowed in
  // each. An integer that parses but falls outside the field's range gives "invalid value", one
  // beyond u64 gives "invalid type", and non-integers name their TOML type.
  const Case cases[] = {
      {"max_tokens = 4294967295", nullptr},
      {"max_tokens = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"max_tokens = -1", "invalid value: integer `-1`, expected u32"},
      {"timeout_secs = 0", nullptr},
      {"timeout_secs = 18446744073709551615", nullptr},
      {"timeout_secs = 18446744073709551616",
       "invalid type: integer `18446744073709551616`, expected u64"},
      {"context_window = 0", nullptr},
      {"context_window = 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"context_window = \"8k\"", "invalid type: string \"8k\", expected u64"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.line);
    const std::string settings = std::string(kHead) + std::string(kRequired) + test.line + "\n";
    if (test.description == nullptr) {
      EXPECT_TRUE(parse_config(settings).has_value());
    } else {
      EXPECT_EQ(toml_failure(settings).description, test.description);
    }
  }
  // Checks that the boundary values are stored, not only accepted.
  EXPECT_EQ(provider_with("max_tokens = 4294967295\n").max_tokens, 4294967295u);
  EXPECT_EQ(provider_with("timeout_secs = 0\n").timeout_secs, 0u);
}

TEST(ProviderConfigTest, PresentFalseDiffersFromAbsent) {
  // replay_thinking is a three-state optional: an explicit false is kept as a present value,
  // distinct from leaving the key out.
  EXPECT_EQ(provider_with("replay_thinking = false\n").replay_thinking, false);
  EXPECT_EQ(provider_with("").replay_thinking, std::nullopt);
  EXPECT_EQ(provider_with("replay_thinking = true\n").replay_thinking, true);
}

TEST(ProviderConfigTest, UnknownKeysAreSkipped) {
  // Unknown keys, even ones holding nested tables, leave the provider equal to one parsed from the
  // required keys alone.
  EXPECT_EQ(provider_with("temperature = 0.2\nextra = { a = [1] }\n"), provider_with(""));
}

TEST(ProviderConfigTest, EveryFieldIsRead) {
  const ProviderConfig provider = provider_with(
      "kind = \"anthropic\"\nenv_var = \"KEY_VAR\"\napi_key = \"sk-1\"\ntimeout_secs = 90\n"
      "max_tokens = 8192\ncontext_window = 200_000\neffort = \"medium\"\nreplay_thinking = true\n");
  ProviderConfig expected;
  expected.kind = ProviderKind::Anthropic;
  expected.api_base = "http://h";
  expected.default_model = "m";
  expected.env_var = "KEY_VAR";
  expected.api_key = "sk-1";
  expected.timeout_secs = 90;
  expected.max_tokens = 8192;
  expected.context_window = 200000;
  expected.effort = Effort::Medium;
  expected.replay_thinking = true;
  EXPECT_EQ(provider, expected);
}

TEST(ProviderConfigTest, ProviderTableMayBeInlineOrDotted) {
  // Inline form: the whole providers map is written as one inline table.
  const Config config = parsed_config(
      "default_provider = \"a\"\n"
      "providers = { a = { api_base = \"u\", default_model = \"m\", models = [\"m\"] } }\n");
  EXPECT_EQ(config.providers.at("a").models, (std::vector<std::string>{"m"}));
  // Dotted keys build the same kind of table one key at a time.
  const Config dotted = parsed_config(
      "default_provider = \"a\"\n"
      "providers.b.api_base = \"u\"\nproviders.b.default_model = \"m\"\nproviders.b.models = []\n");
  EXPECT_EQ(dotted.providers.at("b").api_base, "u");
}

TEST(ProviderConfigTest, ProviderThatIsNotATableNamesTheRecord) {
  // A provider written as a string or as an array of tables is refused with a message naming the
  // expected struct. A models string is refused because it is not a sequence.
  EXPECT_EQ(toml_failure("default_provider = \"a\"\nproviders.a = \"x\"\n").description,
            "invalid type: string \"x\", expected struct ProviderConfig");
  EXPECT_EQ(toml_failure("default_provider = \"a\"\n[[providers.a]]\n").description,
            "invalid type: sequence, expected struct ProviderConfig");
  EXPECT_EQ(
      toml_failure(std::string(kHead) + "api_base = \"u\"\ndefault_model = \"m\"\nmodels = \"m\"\n")
          .description,
      "invalid type: string \"m\", expected a sequence");
}

TEST(ProviderConfigTest, ErrorsNeverQuoteAnApiKey) {
  // A wrong type names the kind alone and does not quote the line.
  const auto wrong_type =
      toml_failure(std::string(kHead) + std::string(kRequired) + "api_key = 123456789\n");
  // For api_key, a wrong type leaves the value out of the text. Other fields quote their values,
  // as timeout_secs quotes `-5` above.
  EXPECT_EQ(wrong_type.description, "invalid type: integer, expected a string");
  EXPECT_FALSE(wrong_type.quotes_line);
  EXPECT_EQ(wrong_type.text.find("123456789"), std::string::npos);
  // A syntax error on the key's line names only the place.
  const auto syntax = toml_failure(std::string(kHead) + "api_key = \"sk-live-secret\" trailing\n");
  EXPECT_EQ(syntax.description, "expected a line end or a comment");
  EXPECT_EQ(syntax.text.find("sk-live-secret"), std::string::npos);
  // Column 28 is where "trailing" starts: "api_key = " fills columns 1–10, the quoted string fills
  // 11–26, and a blank sits in column 27.
  EXPECT_EQ(syntax.place, "TOML parse error at line 3, column 28");
  // Nor does an error about another value on the key's line.
  const auto same_line = toml_failure(
      "default_provider = \"a\"\n"
      "providers.a = { api_key = \"sk-live-secret\", api_base = 1, default_model = \"m\", models = "
      "[] }\n");
  EXPECT_EQ(same_line.description, "invalid type: integer `1`, expected a string");
  EXPECT_FALSE(same_line.quotes_line);
  EXPECT_EQ(same_line.text.find("sk-live-secret"), std::string::npos);
  // Column 56 points at the 1 after "api_base = ". The error quotes that value but does not quote
  // the line, which also holds the api_key.
  EXPECT_EQ(same_line.place, "TOML parse error at line 2, column 56");
}

}  // namespace
}  // namespace velmoran::config
