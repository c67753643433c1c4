/*
 * Checks the order in which effective_default_provider picks a provider, one table row per case.
 * The configured name wins if the table holds it exactly, even when it has no key. Otherwise the
 * first provider in map order that is usable wins, meaning it names no variable or has a non-blank
 * key. If none is usable, the first name in byte order wins, and an empty table returns the
 * configured text.
 */
#include "velmoran/app/profile/config_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace velmoran::app {
namespace {

using velmoran::testing::ScopedEnv;

// Sets only env_var and api_key. A nullopt env_var is a provider that names no variable, which the
// "first that needs no key" row counts as usable.
config::ProviderConfig keyed(std::optional<std::string> env_var,
                             std::optional<std::string> api_key = std::nullopt) {
  config::ProviderConfig provider;
  provider.env_var = std::move(env_var);
  provider.api_key = std::move(api_key);
  return provider;
}

TEST(EffectiveDefaultProviderTest, PicksTheConfiguredThenAUsableThenTheFirstProvider) {
  // The rows rely on three variable states: A unset, B holding a key, and C holding only spaces.
  ScopedEnv unset_a("VELMORAN_TEST_KEY_A", std::nullopt);
  ScopedEnv set_b("VELMORAN_TEST_KEY_B", "sk-b");
  ScopedEnv blank_c("VELMORAN_TEST_KEY_C", "   ");
  struct Row {
    const char* name;
    std::map<std::string, config::ProviderConfig> providers;
    std::string configured;
    std::string expected;
  };
  // std::map orders names by bytes, so "first" means smallest key. For example, "Zeta" comes
  // before "alpha" because 'Z' (0x5A) is below 'a' (0x61), and "a" loses to "b" because both C and
  // its api_key are blank.
  const std::vector<Row> rows = {
      {"configured present without a key",
       {{"anthropic", keyed("VELMORAN_TEST_KEY_A")}},
       "anthropic",
       "anthropic"},
      {"first that needs no key",
       {{"anthropic", keyed("VELMORAN_TEST_KEY_A")}, {"ollama", keyed(std::nullopt)}},
       "openai",
       "ollama"},
      {"first with a key in the environment",
       {{"deepseek", keyed("VELMORAN_TEST_KEY_A")}, {"gemini", keyed("VELMORAN_TEST_KEY_B")}},
       "openai",
       "gemini"},
      {"blank variable and blank api_key are no key",
       {{"a", keyed("VELMORAN_TEST_KEY_C", "  ")}, {"b", keyed("VELMORAN_TEST_KEY_A", "k")}},
       "x",
       "b"},
      {"nothing usable: the first in byte order",
       {{"alpha", keyed("VELMORAN_TEST_KEY_A")}, {"Zeta", keyed("VELMORAN_TEST_KEY_A")}},
       "x",
       "Zeta"},
      {"empty table keeps the name", {}, "", ""},
      {"configured compared exactly",
       {{"Anthropic", keyed("VELMORAN_TEST_KEY_A")}},
       "anthropic",
       "Anthropic"},
  };
  for (const Row& row : rows) {
    // Labels each failure with the row's name, so one loop still shows which case broke.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(effective_default_provider(row.providers, row.configured), row.expected);
  }
}

}  // namespace
}  // namespace velmoran::app
