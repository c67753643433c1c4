/*
 * Checks that provider_table_text writes a provider table in a fixed key order, and that the text
 * parses back into an equal ProviderConfig through parsed_config. minimal_provider sets only the
 * two required fields, and its expected text still writes "models = []" and effort "default". This
 * shows those two keys always appear while unset optional fields are left out.
 */
#include "velmoran/config/settings_text.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_test_support.h"

namespace velmoran::config {
namespace {

using testing::parsed_config;

ProviderConfig minimal_provider() {
  ProviderConfig provider;
  provider.api_base = "http://127.0.0.1:8080/v1";
  provider.default_model = "qwen";
  return provider;
}

// Fills every field. The model containing a double quote and the key containing a backslash must
// come out as single-quoted literal strings, and timeout_secs is UINT64_MAX, so the writer must
// print it in full.
ProviderConfig full_provider() {
  ProviderConfig provider;
  provider.kind = ProviderKind::OpenAiCompatible;
  provider.api_base = "https://llm.example/v1";
  provider.default_model = "m1";
  provider.models = {"m1", "m\"2"};
  provider.env_var = "EXAMPLE_KEY";
  provider.api_key = "sk-\\x";
  provider.timeout_secs = 18446744073709551615u;
  provider.max_tokens = 4294967295u;
  provider.context_window = 200000;
  provider.effort = Effort::High;
  provider.replay_thinking = false;
  return provider;
}

TEST(SettingsTextTest, ProviderTableWritesItsSettingsInCanonicalOrder) {
  struct Case {
    const char* name;
    std::string provider_name;
    ProviderConfig provider;
    std::string text;
  };
  const Case cases[] = {
      {"only the required settings", "local", minimal_provider(),
       "[providers.local]\n"
       "api_base = \"http://127.0.0.1:8080/v1\"\n"
       "default_model = \"qwen\"\n"
       "models = []\n"
       "effort = \"default\"\n"},
      {"every setting", "example", full_provider(),
       "[providers.example]\n"
       "kind = \"openai_compatible\"\n"
       "api_base = \"https://llm.example/v1\"\n"
       "default_model = \"m1\"\n"
       "models = [\n"
       "    \"m1\",\n"
       "    'm\"2',\n"
       "]\n"
       "env_var = \"EXAMPLE_KEY\"\n"
       "api_key = 'sk-\\x'\n"
       "timeout_secs = 18446744073709551615\n"
       "max_tokens = 4294967295\n"
       "context_window = 200000\n"
       "effort = \"high\"\n"
       "replay_thinking = false\n"},
      {"name that needs quotes", "my llm", minimal_provider(),
       "[providers.\"my llm\"]\n"
       "api_base = \"http://127.0.0.1:8080/v1\"\n"
       "default_model = \"qwen\"\n"
       "models = []\n"
       "effort = \"default\"\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string text = provider_table_text(row.provider_name, row.provider);
    EXPECT_EQ(text, row.text);
    // What is written reads back as the same table.
    const Config config = parsed_config("default_provider = \"x\"\n" + text);
    ASSERT_EQ(config.providers.size(), 1u);
    EXPECT_EQ(config.providers.begin()->first, row.provider_name);
    EXPECT_EQ(config.providers.begin()->second, row.provider);
  }
}

}  // namespace
}  // namespace velmoran::config
