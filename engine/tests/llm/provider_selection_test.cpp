/*
 * Tests how a configured provider table becomes a usable provider. resolve_api_key picks the key,
 * and validate_provider checks a table in a fixed order. build_resolved_provider copies the table
 * into a ResolvedProvider, filling defaults and inferring the kind. find_provider and
 * resolve_provider look tables up by name or by model. make_provider and session_provider wrap the
 * client built through a ProviderClientBuilder in a RetryingProvider. RecordingBuilder stands in
 * for the client factory, so the tests see exactly which settings and HTTP client each build asked
 * for.
 */
#include "velmoran/llm/provider_selection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"
#include "velmoran/llm/retrying_provider.h"

namespace velmoran::llm {
namespace {

using config::Config;
using config::Effort;
using config::ProviderConfig;
using config::ProviderKind;
using ::velmoran::testing::ScopedEnv;

// One variable is used by every environment-dependent row; each row sets it through ScopedEnv, so
// its value belongs to that row alone.
constexpr const char* kKeyVariable = "VELMORAN_SELECTION_TEST_KEY";

// Sets only the fields most rows vary; every other field keeps ProviderConfig's defaults, which
// the default-filling test relies on.
ProviderConfig table(std::string api_base, std::string default_model,
                     std::vector<std::string> models = {}) {
  ProviderConfig provider;
  provider.api_base = std::move(api_base);
  provider.default_model = std::move(default_model);
  provider.models = std::move(models);
  return provider;
}

// "<kind>: <message>" of a failure, or a marker for success.
template <class T>
std::string error_of(const Result<T>& result) {
  // Success and failure fold into one string, so a table row can hold either outcome in a single
  // column.
  if (result.has_value()) return "<ok>";
  return std::string(kind_name(result.error().kind())) + ": " + result.error().message();
}

// A client that is never called; it only stands for "the client of a kind".
class IdleProvider final : public LlmProvider {
 public:
  // Both overrides fail with an internal error, so an unexpected call shows up in a result instead
  // of doing any work.
  Result<LlmResponse> chat(std::span<const Message>, std::span<const ToolDefinition>,
                           const CancellationToken&) const override {
    return EngineError::internal("not called in these tests");
  }
  Result<LlmResponse> chat_stream(std::span<const Message>, std::span<const ToolDefinition>,
                                  Sender<StreamEvent>, const CancellationToken&) const override {
    return EngineError::internal("not called in these tests");
  }
};

// Records what the factory was asked to build and hands out one client.
struct RecordingBuilder {
  std::vector<ProviderClientSettings> settings;
  std::vector<std::shared_ptr<HttpClient>> clients;
  // Every hook call returns this same pointer, so tests can compare it with the provider that
  // make_provider wrapped.
  std::shared_ptr<const LlmProvider> built = std::make_shared<IdleProvider>();

  // The lambda captures this, so the builder must outlive every use of the hook; each call appends
  // one entry to both vectors, making their sizes the number of builds.
  ProviderClientBuilder hook() {
    return [this](const ProviderClientSettings& asked, std::shared_ptr<HttpClient> client) {
      settings.push_back(asked);
      clients.push_back(std::move(client));
      return built;
    };
  }
};

// Rule read off the rows: a named variable wins when it holds a non-blank value, and it is
// returned untrimmed. Unicode spaces such as U+3000 and U+00A0 count as blank, and a value that is
// not UTF-8 is passed over. Otherwise the table key is used, else an empty string.
TEST(ResolveApiKeyTest, PrefersANonBlankVariableThenTheTable) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // nothing: unset
    bool names_variable;
    std::optional<std::string> api_key;
    std::string key;
  };
  const Case cases[] = {
      {"variable wins, kept untrimmed", " sk-env ", true, "sk-table", " sk-env "},
      {"variable unset", std::nullopt, true, "sk-table", "sk-table"},
      {"variable empty", "", true, "sk-table", "sk-table"},
      {"variable of blanks", " \t\n", true, "sk-table", "sk-table"},
      {"variable of Unicode white space", "\xE3\x80\x80\xC2\xA0", true, "sk-table", "sk-table"},
      {"variable not UTF-8", "sk-\xFF", true, "sk-table", "sk-table"},
      {"variable ignored when not named", "sk-env", false, "sk-table", "sk-table"},
      {"variable alone", "sk-env", true, std::nullopt, "sk-env"},
      {"empty table key", std::nullopt, true, "", ""},
      {"nothing at all", std::nullopt, false, std::nullopt, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ScopedEnv env(kKeyVariable, row.variable);
    ProviderConfig provider = table("https://api.example.com", "m");
    // Without env_var the table does not name the variable, so a set value is ignored, as the
    // "variable ignored when not named" row shows.
    if (row.names_variable) provider.env_var = kKeyVariable;
    provider.api_key = row.api_key;
    EXPECT_EQ(resolve_api_key(provider), row.key);
  }
}

TEST(ValidateProviderTest, ChecksInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    ProviderConfig provider;
    std::optional<std::string> variable;
    std::string result;
  };
  // Copies a base table and applies one change to the copy, so rows can start from https or local
  // without altering them.
  auto with = [](ProviderConfig provider, auto&& change) {
    change(provider);
    return provider;
  };
  const auto https = table("https://api.example.com/v1", "gpt-4o", {"gpt-4o", "o3"});
  const auto local = table("http://localhost:11434/v1", "llama3");
  const Case cases[] = {
      {"valid https table", https, std::nullopt, "<ok>"},
      {"scheme alone passes", table("https://", "m"), std::nullopt, "<ok>"},
      {"empty api_base", table("", "m"), std::nullopt,
       "Config: Provider 'p' has an empty api_base"},
      {"empty api_base before a zero window",
       with(table("", "m"), [](auto& p) { p.context_window = 0; }), std::nullopt,
       "Config: Provider 'p' has an empty api_base"},
      {"capital scheme", table("HTTPS://api.example.com", "m"), std::nullopt,
       "Config: Provider 'p' api_base 'HTTPS://api.example.com' must start with http:// or "
       "https://"},
      {"other scheme", table("ftp://files.example.com", "m"), std::nullopt,
       "Config: Provider 'p' api_base 'ftp://files.example.com' must start with http:// or "
       "https://"},
      {"plain http without a key", local, std::nullopt, "<ok>"},
      {"plain http with an empty table key", with(local, [](auto& p) { p.api_key = ""; }),
       std::nullopt, "<ok>"},
      {"plain http with a table key", with(local, [](auto& p) { p.api_key = "sk-secret"; }),
       std::nullopt,
       "Config: Provider 'p' api_base 'http://localhost:11434/v1' uses http:// but has an API "
       "key configured; credentials must not be sent over an unencrypted connection. Use "
       "https:// or drop the API key for keyless local endpoints"},
      {"plain http with a key from the environment",
       with(local, [](auto& p) { p.env_var = kKeyVariable; }), "sk-secret",
       "Config: Provider 'p' api_base 'http://localhost:11434/v1' uses http:// but has an API "
       "key configured; credentials must not be sent over an unencrypted connection. Use "
       "https:// or drop the API key for keyless local endpoints"},
      {"plain http with a blank variable", with(local, [](auto& p) { p.env_var = kKeyVariable; }),
       "   ", "<ok>"},
      {"blank variable falls back to the table key",
       with(local,
            [](auto& p) {
              // A blank variable does not hide the table key: the key falls back to the table, so
              // plain http still fails.
              p.env_var = kKeyVariable;
              p.api_key = "sk-secret";
            }),
       "   ",
       "Config: Provider 'p' api_base 'http://localhost:11434/v1' uses http:// but has an API "
       "key configured; credentials must not be sent over an unencrypted connection. Use "
       "https:// or drop the API key for keyless local endpoints"},
      {"zero context window", with(https, [](auto& p) { p.context_window = 0; }), std::nullopt,
       "Config: Provider 'p' context_window must be greater than 0"},
      {"context window of one", with(https, [](auto& p) { p.context_window = 1; }), std::nullopt,
       "<ok>"},
      {"default model not listed", table("https://a.example", "gpt-5", {"gpt-4o", "o3", "o4"}),
       std::nullopt,
       "Config: Provider 'p' default_model 'gpt-5' is not listed in models: [gpt-4o, "
       "o3, o4]"},
      {"empty models list accepts any default", table("https://a.example", "anything"),
       std::nullopt, "<ok>"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The variable only affects rows whose table names it through env_var; for the others its
    // value changes nothing.
    ScopedEnv env(kKeyVariable, row.variable);
    // The name passed here appears as 'p' in every expected message.
    EXPECT_EQ(error_of(validate_provider("p", row.provider)), row.result);
  }
}

// Inference matches only the exact lower-case names openai, anthropic and gemini. Any other name,
// including "OpenAI" and "gemini-pro", becomes OpenAiCompatible, and a kind set in the table beats
// the name.
TEST(BuildResolvedProviderTest, InfersTheKindFromTheNameWhenTheTableHasNone) {
  const std::pair<const char*, ProviderKind> names[] = {
      {"openai", ProviderKind::OpenAi},
      {"anthropic", ProviderKind::Anthropic},
      {"gemini", ProviderKind::Gemini},
      {"OpenAI", ProviderKind::OpenAiCompatible},
      {"gemini-pro", ProviderKind::OpenAiCompatible},
      {"local", ProviderKind::OpenAiCompatible},
  };
  for (const auto& [name, kind] : names) {
    SCOPED_TRACE(name);
    // The first argument becomes max_iterations, as the default-filling test shows with 25.
    EXPECT_EQ(build_resolved_provider(10, name, table("https://a", "m"), "m").kind, kind);
  }
  auto named_openai = table("https://a", "m");
  named_openai.kind = ProviderKind::Anthropic;
  EXPECT_EQ(build_resolved_provider(10, "openai", named_openai, "m").kind, ProviderKind::Anthropic);
}

// The model comes from the last argument rather than the table's default_model ("claude-opus"
// against "claude"). The key comes from the named variable, and every explicit table field is
// carried over.
TEST(BuildResolvedProviderTest, CopiesTheTableAndFillsDefaults) {
  ScopedEnv env(kKeyVariable, "sk-env");
  ProviderConfig full = table("https://api.anthropic.com/v1", "claude", {"claude"});
  full.env_var = kKeyVariable;
  full.timeout_secs = 30;
  full.max_tokens = 8000;
  full.context_window = 200000;
  full.effort = Effort::High;
  full.replay_thinking = true;

  ResolvedProvider expected;
  expected.name = "work";
  expected.api_base = "https://api.anthropic.com/v1";
  expected.api_key = "sk-env";
  expected.model = "claude-opus";
  expected.context_window = 200000;
  expected.max_tokens = 8000;
  expected.max_iterations = 25;
  expected.timeout_secs = 30;
  expected.replay_thinking = true;
  // "work" is none of the inferred names and the table sets no kind, so the kind is
  // OpenAiCompatible despite an Anthropic URL.
  expected.kind = ProviderKind::OpenAiCompatible;
  expected.effort = Effort::High;
  EXPECT_EQ(build_resolved_provider(25, "work", full, "claude-opus"), expected);

  // A bare table yields no key, a 120-second time-out, no thinking replay, no window or token
  // limit, and default effort.
  const auto bare = build_resolved_provider(10, "gemini", table("https://g", "flash"), "flash");
  EXPECT_EQ(bare.api_key, "");
  EXPECT_EQ(bare.timeout_secs, 120u);
  EXPECT_FALSE(bare.replay_thinking);
  EXPECT_EQ(bare.context_window, std::nullopt);
  EXPECT_EQ(bare.max_tokens, std::nullopt);
  EXPECT_EQ(bare.effort, Effort::Default);
}

// Four tables are defined out of name order; the lookup errors list them sorted (azure, mistral,
// openai, zeta), and the model search follows that same order.
class ProviderLookupTest : public ::testing::Test {
 protected:
  ProviderLookupTest() {
    config_.default_provider = "openai";
    config_.max_iterations = 40;
    config_.providers["openai"] = table("https://api.openai.com/v1", "gpt-4o", {"gpt-4o", "o3"});
    config_.providers["azure"] = table("https://azure.example/v1", "gpt-4o", {"o3", "gpt-4o"});
    config_.providers["mistral"] =
        table("https://api.mistral.ai/v1", "mistral-large", {"mistral-large"});
    // Its default model is missing from its own list: only lists are searched,
    // and the table fails its check.
    config_.providers["zeta"] = table("https://zeta.example", "hidden", {"visible"});
  }

  Config config_;
};

TEST_F(ProviderLookupTest, FindsTablesByExactName) {
  auto found = find_provider(config_, "azure");
  ASSERT_TRUE(found.has_value());
  // The result points at the table inside config_, not at a copy, so changes through it would
  // reach the config.
  EXPECT_EQ(*found, &config_.providers["azure"]);

  // Name lookup is case-sensitive; a miss lists every table, and with no tables at all the list
  // after the colon is empty.
  EXPECT_EQ(error_of(find_provider(config_, "OpenAI")),
            "Config: Provider 'OpenAI' not found in config. Available providers: azure, "
            "mistral, openai, zeta");
  EXPECT_EQ(error_of(find_provider(Config{}, "openai")),
            "Config: Provider 'openai' not found in config. Available providers: ");
}

// With no model requested, the default provider is used with its default_model. The kind is
// inferred from the name openai, and max_iterations comes from the config.
TEST_F(ProviderLookupTest, ResolvesTheDefaultProviderWithItsDefaultModel) {
  auto resolved = resolve_provider(config_, std::nullopt);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  EXPECT_EQ(resolved->name, "openai");
  EXPECT_EQ(resolved->model, "gpt-4o");
  EXPECT_EQ(resolved->kind, ProviderKind::OpenAi);
  EXPECT_EQ(resolved->max_iterations, 40u);

  config_.default_provider = "missing";
  EXPECT_EQ(error_of(resolve_provider(config_, std::nullopt)),
            "Config: Provider 'missing' not found in config. Available providers: azure, "
            "mistral, openai, zeta");

  // A default provider that fails its check is reported, not skipped in favour of another table.
  config_.default_provider = "zeta";
  EXPECT_EQ(error_of(resolve_provider(config_, std::nullopt)),
            "Config: Provider 'zeta' default_model 'hidden' is not listed in models: [visible]");
}

// The search follows table name order, so o3 goes to azure before openai. It matches exactly and
// case-sensitively, and it looks only at models lists: a default_model missing from its list is
// not found. The table it picks is then validated.
TEST_F(ProviderLookupTest, ResolvesAModelByTheFirstTableListingIt) {
  struct Case {
    const char* name;
    const char* model;
    std::string result;  // "<table>/<model>" or the error
  };
  const Case cases[] = {
      {"listed by two tables: the first name wins", "o3", "azure/o3"},
      {"listed by one table", "mistral-large", "mistral/mistral-large"},
      {"listed by a table that fails its check", "visible",
       "Config: Provider 'zeta' default_model 'hidden' is not listed in models: [visible]"},
      {"a default model no list holds", "hidden",
       "Config: Model 'hidden' not found in any provider. Check the [providers] section in your "
       "config file."},
      {"case matters", "GPT-4o",
       "Config: Model 'GPT-4o' not found in any provider. Check the [providers] section in your "
       "config file."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto resolved = resolve_provider(config_, row.model);
    // Success folds into "<table>/<model>" and failure into the error string, so both compare
    // against one column.
    EXPECT_EQ(resolved ? resolved->name + "/" + resolved->model : error_of(resolved), row.result);
  }
}

// azure is the first table listing o3 and now fails its check; the error shows the search does not
// fall through to openai, which also lists o3.
TEST_F(ProviderLookupTest, AnInvalidFirstMatchFailsWithoutTryingLaterTables) {
  config_.providers["azure"].context_window = 0;
  EXPECT_EQ(error_of(resolve_provider(config_, "o3")),
            "Config: Provider 'azure' context_window must be greater than 0");
}

// Anthropic sends 16000 when max_tokens is unset; every other kind sends nothing unless max_tokens
// is set, and a set value passes through unchanged.
TEST(ProviderClientSettingsTest, OnlyAnthropicGetsADefaultOutputLimit) {
  struct Case {
    ProviderKind kind;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> sent;
  };
  const Case cases[] = {
      {ProviderKind::Anthropic, std::nullopt, 16000},
      {ProviderKind::Anthropic, 4096, 4096},
      {ProviderKind::Gemini, std::nullopt, std::nullopt},
      {ProviderKind::OpenAi, std::nullopt, std::nullopt},
      {ProviderKind::OpenAiCompatible, std::nullopt, std::nullopt},
      {ProviderKind::OpenAi, 2048, 2048},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(config::to_text(row.kind)));
    ResolvedProvider resolved;
    resolved.kind = row.kind;
    resolved.max_tokens = row.max_tokens;
    EXPECT_EQ(provider_client_settings(resolved).max_tokens, row.sent);
  }
}

// A fully set OpenAi provider with max_tokens left unset, shared by the make_provider and
// session_provider tests.
ResolvedProvider sample_resolved() {
  ResolvedProvider resolved;
  resolved.name = "openai";
  resolved.api_base = "https://api.openai.com/v1";
  resolved.api_key = "sk-test";
  resolved.model = "gpt-4o";
  resolved.context_window = 128000;
  resolved.max_iterations = 12;
  resolved.timeout_secs = 120;
  resolved.replay_thinking = true;
  resolved.kind = ProviderKind::OpenAi;
  resolved.effort = Effort::Medium;
  return resolved;
}

// make_provider calls the builder once, with settings derived from the resolved provider and with
// the given HTTP client. It returns a RetryingProvider whose inner provider is exactly what the
// builder returned.
TEST(MakeProviderTest, WrapsTheClientOfTheKindInARetryingProvider) {
  RecordingBuilder builder;
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value()) << client.error().to_string();

  auto provider = make_provider(sample_resolved(), *client, builder.hook());

  const auto* retrying = dynamic_cast<const RetryingProvider*>(provider.get());
  ASSERT_NE(retrying, nullptr);
  EXPECT_EQ(retrying->inner(), builder.built);
  ASSERT_EQ(builder.settings.size(), 1u);
  // The expected settings copy the kind, base, key, model and effort from sample_resolved(), with
  // an empty token limit and a true flag.
  const ProviderClientSettings expected{
      ProviderKind::OpenAi, "https://api.openai.com/v1", "sk-test", "gpt-4o", std::nullopt, true,
      Effort::Medium};
  EXPECT_EQ(builder.settings.front(), expected);
  // The builder receives the very client that was passed in, compared as shared pointers.
  EXPECT_EQ(builder.clients.front(), *client);
}

// session_provider yields a null pointer when the wanted provider can share the base one. It
// builds its own only when name, model or effort differ; a different time-out, api_base or key
// alone triggers no build.
TEST(SessionProviderTest, SharesTheDefaultUnlessNameModelOrEffortDiffer) {
  HttpClientRegistry registry;
  const ResolvedProvider base = sample_resolved();
  struct Case {
    const char* name;
    void (*change)(ResolvedProvider&);
    bool own_provider;
  };
  const Case cases[] = {
      {"identical", [](ResolvedProvider&) {}, false},
      {"other time-out", [](ResolvedProvider& p) { p.timeout_secs = 30; }, false},
      {"other api_base and key",
       [](ResolvedProvider& p) {
         p.api_base = "https://proxy.example/v1";
         p.api_key = "sk-other";
       },
       false},
      {"other model", [](ResolvedProvider& p) { p.model = "o3"; }, true},
      {"other effort", [](ResolvedProvider& p) { p.effort = Effort::High; }, true},
      {"other provider", [](ResolvedProvider& p) { p.name = "azure"; }, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RecordingBuilder builder;
    ResolvedProvider wanted = base;
    row.change(wanted);

    auto provider = session_provider(base, registry, wanted, builder.hook());

    ASSERT_TRUE(provider.has_value()) << provider.error().to_string();
    // A non-null result means a new provider was built, which must match exactly one builder call.
    EXPECT_EQ(*provider != nullptr, row.own_provider);
    EXPECT_EQ(builder.settings.size(), row.own_provider ? 1u : 0u);
  }
}

// A newly built provider gets the registry's shared client for the wanted 30-second time-out, not
// the base's 120 seconds.
TEST(SessionProviderTest, BuildsOnTheSharedClientForTheWantedTimeout) {
  HttpClientRegistry registry;
  RecordingBuilder builder;
  ResolvedProvider wanted = sample_resolved();
  wanted.model = "o3";
  wanted.timeout_secs = 30;

  auto provider = session_provider(sample_resolved(), registry, wanted, builder.hook());

  ASSERT_TRUE(provider.has_value()) << provider.error().to_string();
  ASSERT_NE(dynamic_cast<const RetryingProvider*>(provider->get()), nullptr);
  ASSERT_EQ(builder.clients.size(), 1u);
  // Asking the registry again for 30 seconds must give back the pointer handed to the builder, so
  // the registry keeps one client per time-out.
  auto shared = shared_http_client(registry, 30);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(builder.clients.front(), *shared);
  EXPECT_EQ(builder.settings.front().model, "o3");
}

}  // namespace
}  // namespace velmoran::llm
