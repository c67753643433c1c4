/*
 * Tests parse_provider_tables, which reads only the providers table out of a TOML text and returns
 * its entries keyed by name, skipping the other top-level keys and tables. The cases cover a mixed
 * file, texts with no providers at all, and the Toml errors for a missing field, a wrong type and
 * bad syntax. They also check that an api_key value is left out of the message.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmoran/config/settings_file.h"
#include "velmoran/config/toml/read.h"

namespace velmoran::config {
namespace {

TEST(ProviderTablesTest, ReadsOnlyTheProvidersTable) {
  const auto providers = parse_provider_tables(
      "default_provider = \"copied from a settings file\"\n"
      "[providers.Zeta]\napi_base = \"https://z\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n"
      "temperature = 0.3\n"
      "[providers.alpha]\napi_base = \"\"\ndefault_model = \"x\"\nmodels = []\n"
      "effort = \"medium\"\ncontext_window = 0\n"
      "[mcp_servers.ignored]\nbogus = 1\n");
  // default_provider, the [mcp_servers.ignored] table and the unknown temperature key are all
  // skipped, and an empty api_base is accepted.
  ASSERT_TRUE(providers.has_value()) << providers.error().to_string();
  ASSERT_EQ(providers->size(), 2u);
  // Byte order: upper case first.
  EXPECT_EQ(providers->begin()->first, "Zeta");
  const ProviderConfig& alpha = providers->at("alpha");
  EXPECT_EQ(alpha.effort, Effort::Medium);
  EXPECT_EQ(alpha.context_window, 0u);
  EXPECT_EQ(alpha.timeout_secs, std::nullopt);
  EXPECT_EQ(alpha.kind, std::nullopt);
}

TEST(ProviderTablesTest, EmptyAndCommentOnlyTextsHoldNoProviders) {
  // Empty text, comments alone or unrelated keys all give an empty map rather than an error.
  for (const char* text : {"", "# only a comment\n\n", "other = 1\n"}) {
    SCOPED_TRACE(text);
    const auto providers = parse_provider_tables(text);
    ASSERT_TRUE(providers.has_value());
    EXPECT_TRUE(providers->empty());
  }
}

TEST(ProviderTablesTest, FaultsGiveTheReadersMessages) {
  struct Case {
    const char* name;
    const char* text;
    std::string expected_part;
  };
  const Case cases[] = {
      {"missing models", "[providers.a]\napi_base = \"x\"\ndefault_model = \"m\"\n",
       "missing field `models`"},
      {"providers not a table", "providers = 5\n", "invalid type: integer `5`, expected a map"},
      {"syntax", "[providers.a\n", "TOML parse error"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto providers = parse_provider_tables(test.text);
    ASSERT_FALSE(providers.has_value());
    EXPECT_EQ(providers.error().kind(), EngineError::Kind::Toml);
    // Only a fragment of each message is matched, because the full text also carries the place of
    // the error.
    EXPECT_NE(providers.error().to_string().find(test.expected_part), std::string::npos)
        << providers.error().to_string();
  }
}

TEST(ProviderTablesTest, AnErrorOnAKeyLineDoesNotQuoteTheKey) {
  const auto providers = parse_provider_tables(
      "[providers.a]\napi_base = \"x\"\ndefault_model = \"m\"\nmodels = []\n"
      "api_key = 12345678\n");
  ASSERT_FALSE(providers.has_value());
  EXPECT_EQ(providers.error().to_string().find("12345678"), std::string::npos)
      << providers.error().to_string();
}

}  // namespace
}  // namespace velmoran::config
