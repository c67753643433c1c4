/*
 * Tests resolve_memory_settings, which turns the optional [memory] table of a Config into the
 * settings the memory store runs with: a database path, a default result count and, when an
 * embedding provider is named, an embedder description. config_with supplies five providers whose
 * names and kinds cover the lookup cases: a plain name, a Gemini provider with its own time-out,
 * an Anthropic provider marked by kind, one named anthropic, and a capitalised name that sorts
 * first. The ProviderCheck passed in is counted or made to fail, to show that the memory-specific
 * refusals never reach it and that its own error is returned.
 */
#include "velmoran/config/memory_settings.h"

#include <gtest/gtest.h>

namespace velmoran::config {
namespace {

// Every provider gets the same api_base and model; only kind and timeout_secs differ between them.
ProviderConfig provider(std::optional<ProviderKind> kind = std::nullopt,
                        std::optional<std::uint64_t> timeout = std::nullopt) {
  ProviderConfig table;
  table.kind = kind;
  table.api_base = "https://h";
  table.default_model = "m";
  table.timeout_secs = timeout;
  return table;
}

Config config_with(std::optional<MemoryConfig> memory) {
  Config config;
  // default_provider names "a", which is not one of the providers; resolution below still succeeds
  // with it.
  config.default_provider = "a";
  config.memory = std::move(memory);
  config.providers.emplace("local", provider());
  config.providers.emplace("gem", provider(ProviderKind::Gemini, 30));
  config.providers.emplace("anthropic", provider());
  config.providers.emplace("claude", provider(ProviderKind::Anthropic));
  config.providers.emplace("Zed", provider());
  return config;
}

MemoryConfig embedding(std::optional<std::string> provider_name, std::optional<std::string> model) {
  MemoryConfig memory;
  memory.embedding_provider = std::move(provider_name);
  memory.embedding_model = std::move(model);
  return memory;
}

// A check that passes every provider, for tests where only the memory rules matter.
const ProviderCheck kAcceptAll = [](std::string_view, const ProviderConfig&) { return ok(); };

TEST(MemorySettingsTest, AbsentMemoryIsKeywordOnlyInTheDataFolder) {
  const auto settings = resolve_memory_settings(config_with(std::nullopt), "/data", kAcceptAll);
  ASSERT_TRUE(settings);
  // With no [memory] table, the database sits in the data folder as memory.db, top_k is 5 and no
  // embedder is built.
  EXPECT_EQ(settings->db_path, std::filesystem::path("/data/memory.db"));
  EXPECT_EQ(settings->default_top_k, 5u);
  EXPECT_FALSE(settings->embedder.has_value());
}

TEST(MemorySettingsTest, DbPathIsUsedAsWrittenAndZeroTopKMeansFive) {
  MemoryConfig memory;
  memory.db_path = "relative/notes.db";
  memory.top_k = 0;
  auto settings = resolve_memory_settings(config_with(memory), "/data", kAcceptAll);
  ASSERT_TRUE(settings);
  // A relative db_path is kept as written and not joined to the data folder; only an absent path
  // falls back to /data/memory.db.
  EXPECT_EQ(settings->db_path, std::filesystem::path("relative/notes.db"));
  // top_k = 0 is read as the default of 5, while any other value, such as 12 below, is kept.
  EXPECT_EQ(settings->default_top_k, 5u);
  EXPECT_FALSE(settings->embedder.has_value());
  memory.top_k = 12;
  memory.db_path.reset();
  settings = resolve_memory_settings(config_with(memory), "/data", kAcceptAll);
  EXPECT_EQ(settings->default_top_k, 12u);
  EXPECT_EQ(settings->db_path, std::filesystem::path("/data/memory.db"));
}

TEST(MemorySettingsTest, EmbeddingSettingsAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    MemoryConfig memory;
    const char* message;
  };
  // The rules these cases show: a model without a provider is refused, even an empty one. A
  // provider needs a non-blank model, and Unicode blanks count as blank. The name must match a
  // provider exactly. Anthropic providers are refused whether marked by kind or named "anthropic".
  // The list of available providers is sorted byte-wise, so Zed comes before anthropic.
  const Case cases[] = {
      {"model without provider", embedding(std::nullopt, "m"),
       "[memory] embedding_model is set but embedding_provider is not"},
      {"empty model without provider", embedding(std::nullopt, ""),
       "[memory] embedding_model is set but embedding_provider is not"},
      {"provider without model", embedding("local", std::nullopt),
       "[memory] embedding_model is required when embedding_provider is set"},
      {"blank model", embedding("local", " \t\n"),
       "[memory] embedding_model is required when embedding_provider is set"},
      {"Unicode blank model", embedding("local", "\xE3\x80\x80\xC2\xA0"),
       "[memory] embedding_model is required when embedding_provider is set"},
      {"unknown provider", embedding("nope", "m"),
       "Provider 'nope' not found in config. Available providers: Zed, anthropic, claude, gem, "
       "local"},
      {"names are exact", embedding("Local", "m"),
       "Provider 'Local' not found in config. Available providers: Zed, anthropic, claude, gem, "
       "local"},
      {"Anthropic by kind", embedding("claude", "m"),
       "[memory] embedding_provider 'claude' is an Anthropic provider, which has no embeddings "
       "API; use an OpenAI-compatible or Gemini provider"},
      {"Anthropic by name", embedding("anthropic", "m"),
       "[memory] embedding_provider 'anthropic' is an Anthropic provider, which has no embeddings "
       "API; use an OpenAI-compatible or Gemini provider"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    int checks = 0;
    const ProviderCheck counting = [&](std::string_view, const ProviderConfig&) {
      ++checks;
      return ok();
    };
    const auto settings = resolve_memory_settings(config_with(test.memory), "/data", counting);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().kind(), EngineError::Kind::Config);
    EXPECT_EQ(settings.error().message(), test.message);
    // None of these refusals reaches the provider check.
    EXPECT_EQ(checks, 0);
  }
}

TEST(MemorySettingsTest, NoProvidersListsNothing) {
  Config config;
  config.memory = embedding("x", "m");
  const auto settings = resolve_memory_settings(config, "/data", kAcceptAll);
  ASSERT_FALSE(settings);
  // With no providers, nothing follows the colon but the trailing space.
  EXPECT_EQ(settings.error().message(), "Provider 'x' not found in config. Available providers: ");
}

TEST(MemorySettingsTest, EmbedderFollowsTheProviderKind) {
  struct Case {
    const char* provider;
    EmbedderKind kind;
    std::uint64_t timeout;
  };
  // The time-out comes from the provider when it is set (gem has 30) and otherwise defaults to
  // 120. Providers with no kind get the OpenAI-style embedder.
  const Case cases[] = {
      {"gem", EmbedderKind::Gemini, 30},
      {"local", EmbedderKind::OpenAiStyle, 120},
      {"Zed", EmbedderKind::OpenAiStyle, 120},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.provider);
    const Config config = config_with(embedding(test.provider, " text-embed "));
    const auto settings = resolve_memory_settings(config, "/data", kAcceptAll);
    ASSERT_TRUE(settings);
    ASSERT_TRUE(settings->embedder.has_value());
    EXPECT_EQ(settings->embedder->kind, test.kind);
    EXPECT_EQ(settings->embedder->provider_name, test.provider);
    EXPECT_EQ(settings->embedder->provider, config.providers.at(test.provider));
    // The model keeps its surrounding blanks; trimming is used only to decide whether the model is
    // blank.
    EXPECT_EQ(settings->embedder->model, " text-embed ");
    EXPECT_EQ(settings->embedder->timeout_secs, test.timeout);
  }
}

TEST(MemorySettingsTest, ProviderCheckRunsLastAndItsErrorIsReturned) {
  std::string checked;
  const ProviderCheck refuse = [&](std::string_view name, const ProviderConfig&) -> Result<void> {
    checked = name;
    // The check's error becomes the result unchanged, so the message is exactly the one returned
    // here.
    return EngineError::config("Provider 'local' api_base is not a valid URL");
  };
  const auto settings = resolve_memory_settings(config_with(embedding("local", "m")), "/d", refuse);
  ASSERT_FALSE(settings);
  EXPECT_EQ(checked, "local");
  EXPECT_EQ(settings.error().to_string(),
            "Config error: Provider 'local' api_base is not a valid URL");
}

TEST(MemorySettingsTest, FindProviderLooksUpByExactName) {
  const Config config = config_with(std::nullopt);
  // find_provider yields a pointer into config.providers rather than a copy, and it misses on a
  // name that differs only in letter case.
  EXPECT_EQ(*find_provider(config, "gem"), &config.providers.at("gem"));
  EXPECT_FALSE(find_provider(config, "GEM"));
}

}  // namespace
}  // namespace velmoran::config
