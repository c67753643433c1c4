/*
 * Checks the JSON form of the configuration records. Output records are written and compared as
 * whole compact text, so key order, camelCase key names, null for absent values and snake_case
 * enum names are all pinned. Argument records such as ProviderInput, McpServerInput and
 * GeneralSettingsInput are read from text, or refused with an exact message built by the json
 * error helpers. The known-provider cards are tied to config::kKnownProviders index by index. Type
 * descriptions are checked for module, field order and nullable or optional marks, and random
 * values are round-tripped through the shared test helper.
 */
#include "velmoran/app/dto/config_records.h"

#include <gtest/gtest.h>

#include <string>

#include "record_test_support.h"
#include "velmoran/app/dto/type_description.h"
#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"
#include "velmoran/config/known_providers.h"

namespace velmoran::app {
namespace {

using testing::refusal;
using testing::written;

// Passed to json::unknown_variant to build the expected refusal message, so its entries and their
// order have to agree with the variants ProviderKindName accepts when read.
constexpr std::string_view kProviderKindNames[] = {"openai", "anthropic", "gemini",
                                                   "openai_compatible"};

// A ProviderInput text with every key present and valid, split over adjacent raw string literals
// that the compiler joins into one; the refusal test erases one key at a time from it to learn
// which absences are refused.
constexpr const char* kFullProviderInput =
    R"({"kind":"anthropic","apiBase":"https://a","defaultModel":"m","models":["m","n"],)"
    R"("envVar":"K","apiKey":"sk","clearApiKey":false,"timeoutSecs":30,"maxTokens":4096,)"
    R"("contextWindow":200000,"replayThinking":true,"effort":"high"})";

// Each case writes a record and compares the full text, so adding, renaming or reordering a field,
// or writing an absent value some other way than null, fails exactly one named case.
TEST(ConfigRecords, EveryKeyIsWrittenInOrderWithAbsentValuesAsNull) {
  // No timeout, token limit or context window is set, so the expected text writes those three as
  // null; the record carries no key text, only a hasApiKey flag, here false.
  ProviderDto bare;
  bare.name = "deepseek";
  bare.kind = ProviderKindName::OpenAiCompatible;
  bare.api_base = "https://api.deepseek.com/v1";
  bare.default_model = "deepseek-flash";
  bare.models = {"deepseek-flash"};
  bare.env_var = "DEEPSEEK_API_KEY";
  // Only name, url and headers are set, yet the expected text still writes command as null, args
  // as [] and env as {}, so empty containers are written rather than left out.
  McpServerDto url_only;
  url_only.name = "web";
  url_only.url = "https://mcp.example/";
  url_only.headers = {{"X-Team", "a"}};

  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // Aggregate initialisers follow field declaration order, which is also the written key order;
  // the known provider's empty env var is written as null.
  const Case cases[] = {
      {"general settings", written(AppConfigDto{"anthropic", 50, true, {"read_file"}, {}}),
       R"({"defaultProvider":"anthropic","maxIterations":50,"allowShell":true,"alwaysAllowedTools":["read_file"],"defaultSkills":[]})"},
      {"provider with no limits set", written(bare),
       R"({"name":"deepseek","kind":"openai_compatible","apiBase":"https://api.deepseek.com/v1","defaultModel":"deepseek-flash","models":["deepseek-flash"],"envVar":"DEEPSEEK_API_KEY","hasApiKey":false,"timeoutSecs":null,"maxTokens":null,"contextWindow":null,"replayThinking":false,"effort":"default"})"},
      {"known provider without a key",
       written(KnownProviderDto{"ollama",
                                "Ollama",
                                "Local",
                                "http://localhost:11434/v1",
                                "q",
                                {"q"},
                                {},
                                EffortLevel::Default}),
       R"({"name":"ollama","displayName":"Ollama","description":"Local","apiBase":"http://localhost:11434/v1","defaultModel":"q","models":["q"],"envVar":null,"effort":"default"})"},
      {"MCP server with only a URL and headers", written(url_only),
       R"({"name":"web","command":null,"args":[],"env":{},"url":"https://mcp.example/","headers":{"X-Team":"a"},"toolTimeoutSecs":null})"},
      {"gemini kind", written(ProviderKindName::Gemini), R"("gemini")"},
      {"openai kind", written(ProviderKindName::OpenAi), R"("openai")"},
  };
  // SCOPED_TRACE adds the case name to any failure inside the loop, so a mismatch names the record
  // that broke.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.json, row.expected);
  }
}

// Argument records are compared with aggregates listed in field order, so these expectations also
// fix the order of each record's fields.
TEST(ConfigRecords, ArgumentRecordsReadWithOptionalKeysMissingOrNull) {
  auto full = json::read_text<ProviderInput>(kFullProviderInput);
  // ASSERT rather than EXPECT, because the next line calls value(), which must not run on an error
  // result; the streamed text shows the reader's error.
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full.value(), (ProviderInput{ProviderKindName::Anthropic,
                                         "https://a",
                                         "m",
                                         {"m", "n"},
                                         "K",
                                         "sk",
                                         false,
                                         30,
                                         4096,
                                         200000,
                                         true,
                                         EffortLevel::High}));

  // kind is given as null while envVar, apiKey and the three limits are absent, so all six
  // optional fields read as empty; the extra "unknown" key is ignored rather than refused.
  auto minimal = json::read_text<ProviderInput>(
      R"({"kind":null,"apiBase":"b","defaultModel":"m","models":[],"clearApiKey":true,)"
      R"("replayThinking":false,"effort":"default","unknown":1})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  EXPECT_EQ(
      minimal.value(),
      (ProviderInput{{}, "b", "m", {}, {}, {}, true, {}, {}, {}, false, EffortLevel::Default}));

  // An empty object reads as a default McpServerInput, so every key of it may be absent, args and
  // env included.
  auto empty_server = json::read_text<McpServerInput>("{}");
  ASSERT_TRUE(empty_server.has_value()) << empty_server.error().to_string();
  EXPECT_EQ(empty_server.value(), McpServerInput{});

  // A null url reads as empty; the aggregate order is command, args, env, url, headers,
  // toolTimeoutSecs, so 9 lands in the last field.
  auto stdio_server = json::read_text<McpServerInput>(
      R"({"command":"npx","args":["-y","srv"],"env":{"A":"1"},"url":null,"toolTimeoutSecs":9})");
  ASSERT_TRUE(stdio_server.has_value()) << stdio_server.error().to_string();
  EXPECT_EQ(stdio_server.value(), (McpServerInput{"npx", {"-y", "srv"}, {{"A", "1"}}, {}, {}, 9}));

  auto settings = json::read_text<GeneralSettingsInput>(
      R"({"defaultProvider":"p","maxIterations":3,"allowShell":false,)"
      R"("alwaysAllowedTools":[],"defaultSkills":["s"]})");
  ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
  EXPECT_EQ(settings.value(), (GeneralSettingsInput{"p", 3, false, {}, {"s"}}));
}

// `kFullProviderInput` without one key.
std::string provider_input_without(const std::string& key) {
  // value() is taken unchecked because the first read test shows kFullProviderInput parses; erase
  // drops the key and to_compact writes the rest back as text.
  json::Json value = json::parse(kFullProviderInput).value();
  value.erase(key);
  return json::to_compact(value);
}

// The first group must each be refused with that key's missing-field message, even though
// clearApiKey and replayThinking are plain booleans.
TEST(ConfigRecords, ArgumentRecordsLackingARequiredKeyAreRefused) {
  for (const char* key :
       {"clearApiKey", "replayThinking", "effort", "apiBase", "defaultModel", "models"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(refusal<ProviderInput>(provider_input_without(key)),
              json::missing_field(key).message);
  }
  // These six are optional, so removing any one must still read; an empty refusal text stands for
  // a successful read.
  for (const char* key :
       {"kind", "envVar", "apiKey", "timeoutSecs", "maxTokens", "contextWindow"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(refusal<ProviderInput>(provider_input_without(key)), "");
  }

  // A complete settings object built in code; each round copies it and erases one key, so every
  // one of the five keys is shown to be required.
  const json::Json settings{{"defaultProvider", "p"},
                            {"maxIterations", 3},
                            {"allowShell", false},
                            {"alwaysAllowedTools", json::Json::array()},
                            {"defaultSkills", json::Json::array()}};
  for (const char* key :
       {"defaultProvider", "maxIterations", "allowShell", "alwaysAllowedTools", "defaultSkills"}) {
    SCOPED_TRACE(key);
    json::Json lacking = settings;
    lacking.erase(key);
    EXPECT_EQ(refusal<GeneralSettingsInput>(json::to_compact(lacking)),
              json::missing_field(key).message);
  }

  // Reading also refuses a repeated key and a null args. args may be absent but may not be null,
  // because a sequence is expected.
  EXPECT_EQ(refusal<McpServerInput>(R"({"url":"a","url":"b"})"),
            json::duplicate_field("url").message);
  EXPECT_EQ(refusal<McpServerInput>(R"({"args":null})"),
            json::invalid_type(json::Json(nullptr), json::detail::kExpectedSequence).message);
  // Only the kind of the otherwise valid input changes, so the refusal can come only from the kind
  // name, which must match a snake_case variant exactly, case included.
  json::Json pascal_kind = json::parse(kFullProviderInput).value();
  pascal_kind["kind"] = "OpenAI";
  EXPECT_EQ(refusal<ProviderInput>(json::to_compact(pascal_kind)),
            json::unknown_variant("OpenAI", kProviderKindNames).message);
}

// Cards must match the catalogue one for one in the same order. Models are compared by count and
// env_var by presence, and the effort enums by their int values, so the two enums have to number
// their levels alike.
TEST(ConfigRecords, KnownProviderCardsFollowTheEngineCatalogue) {
  const std::vector<KnownProviderDto> cards = known_provider_dtos();
  ASSERT_EQ(cards.size(), config::kKnownProviders.size());
  for (std::size_t index = 0; index < cards.size(); ++index) {
    const config::KnownProvider& known = config::kKnownProviders[index];
    const KnownProviderDto& card = cards[index];
    SCOPED_TRACE(known.name);
    EXPECT_EQ(card.name, known.name);
    EXPECT_EQ(card.display_name, known.display_name);
    EXPECT_EQ(card.api_base, known.api_base);
    EXPECT_EQ(card.default_model, known.default_model);
    EXPECT_EQ(card.models.size(), known.models.size());
    EXPECT_EQ(card.env_var.has_value(), known.env_var.has_value());
    EXPECT_EQ(static_cast<int>(card.effort), static_cast<int>(known.effort));
  }
  // Subtracting kKnownProviders.data() from the found pointer gives the catalogue index, which the
  // loop above showed is also the card index; the keyless provider's card must carry no env var.
  const config::KnownProvider* keyless = config::find_known_provider("ollama");
  ASSERT_NE(keyless, nullptr);
  EXPECT_EQ(cards[static_cast<std::size_t>(keyless - config::kKnownProviders.data())].env_var,
            std::nullopt);
  // For a provider that does have a key variable, the card copies the variable's text and carries
  // medium effort.
  const config::KnownProvider* anthropic = config::find_known_provider("anthropic");
  ASSERT_NE(anthropic, nullptr);
  const KnownProviderDto& anthropic_card =
      cards[static_cast<std::size_t>(anthropic - config::kKnownProviders.data())];
  EXPECT_EQ(anthropic_card.effort, EffortLevel::Medium);
  EXPECT_EQ(anthropic_card.env_var, std::optional<std::string>(*anthropic->env_var));
}

// Types are collected in the order they are reached, so ProviderDto's two enums come before it and
// McpServerInput comes last; the indices used below depend on that order.
TEST(ConfigRecords, DescribeNamesModulesAndDefaultedKeys) {
  wire::TypeCollection types;
  wire::type_ref<ProviderDto>(types);
  wire::type_ref<McpServerInput>(types);
  ASSERT_EQ(types.types().size(),
            4u);  // ProviderKindName, EffortLevel, ProviderDto, McpServerInput

  const wire::NamedType& kind = types.types().at(0);
  EXPECT_EQ(kind.name, "ProviderKindName");
  EXPECT_EQ(kind.variants.back().wire, "openai_compatible");

  const wire::NamedType& provider = types.types().at(2);
  EXPECT_EQ(provider.name, "ProviderDto");
  EXPECT_EQ(provider.module, "commands::config");
  // Absent limits are written as null, so max_tokens is described as nullable with u32 as its one
  // type parameter, while the kind, which is always resolved on output, is not nullable.
  ASSERT_EQ(provider.fields.size(), 12u);
  EXPECT_EQ(provider.fields[8].name, "max_tokens");
  EXPECT_TRUE(provider.fields[8].nullable);
  EXPECT_EQ(provider.fields[8].type.params.at(0).name, "u32");
  EXPECT_FALSE(provider.fields[1].nullable);  // the kind is always resolved

  // Fields 1, 2 and 4 are args, env and headers: they have defaults, so they may be absent
  // (optional) but not null, which matches the refusal of a null args.
  const wire::NamedType& input = types.types().at(3);
  EXPECT_EQ(input.module, "commands::config");
  ASSERT_EQ(input.fields.size(), 6u);
  for (const std::size_t defaulted : {1u, 2u, 4u}) {
    EXPECT_TRUE(input.fields[defaulted].optional) << input.fields[defaulted].name;
    EXPECT_FALSE(input.fields[defaulted].nullable) << input.fields[defaulted].name;
  }
  EXPECT_EQ(input.fields[2].type.kind, wire::TypeRef::Kind::Map);
}

// The null pointer is only there for its type, which tells the helper which records to round-trip.
TEST(ConfigRecords, RandomValuesSurviveWritingAndReadingBack) {
  testing::expect_random_values_survive(static_cast<ConfigRecords*>(nullptr));
}

}  // namespace
}  // namespace velmoran::app
