// Choosing a provider table from the settings and turning it into a working
// provider object.
//
// The engine's default provider, a sub-agent's provider and a session's own
// provider are all built in the same steps:
//
//   auto resolved = VELMORAN_TRY(resolve_provider(config, model));   // choose, check
//   auto client = VELMORAN_TRY(shared_http_client(registry, resolved.timeout_secs));
//   std::shared_ptr<const LlmProvider> provider = make_provider(resolved, client, build_client);
//
// Every provider handed out is a `RetryingProvider` around the client of the
// table's wire protocol. Failures are `EngineError::Config` with the texts
// below; they name the provider and its api_base, never a key.
//
// Threading: free functions over values the caller owns; any thread. Only
// `resolve_api_key` (and the functions that call it) reads the process
// environment, when it runs; a provider keeps the key it was built with.
// Nothing here blocks, except that building an HTTP client for a new time-out
// takes the registry's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"
#include "velmoran/config/config.h"
#include "velmoran/config/memory_settings.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/provider.h"

namespace velmoran::llm {

// Fixed texts; each "{}" is filled in order.
inline constexpr std::string_view kModelNotFound =
    "Model '{}' not found in any provider. Check the [providers] section in your config file.";
// Shared with the memory set-up, which looks up its embedding provider too.
using config::kProviderNotFound;
inline constexpr std::string_view kEmptyApiBase = "Provider '{}' has an empty api_base";
inline constexpr std::string_view kKeyOverPlainHttp =
    "Provider '{}' api_base '{}' uses http:// but has an API key configured; credentials must "
    "not be sent over an unencrypted connection. Use https:// or drop the API key for keyless "
    "local endpoints";
inline constexpr std::string_view kUnsupportedScheme =
    "Provider '{}' api_base '{}' must start with http:// or https://";
inline constexpr std::string_view kZeroContextWindow =
    "Provider '{}' context_window must be greater than 0";
inline constexpr std::string_view kDefaultModelNotListed =
    "Provider '{}' default_model '{}' is not listed in models: [{}]";

// The connect and read time-out of a table without timeout_secs.
inline constexpr std::uint64_t kDefaultTimeoutSecs = 120;
// The output limit sent to Anthropic when the table has no max_tokens: the
// Messages API refuses a request without one.
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 16000;

// Everything a provider object is built from, fixed when the provider is
// chosen.
struct ResolvedProvider {
  std::string name;      // the table's name under [providers]
  std::string api_base;  // as written
  std::string api_key;   // `resolve_api_key` of the table; empty when there is none
  std::string model;     // the model asked for, else the table's default_model
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t max_iterations = 10;  // the settings' top-level max_iterations
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;
  bool replay_thinking = false;
  config::ProviderKind kind = config::ProviderKind::OpenAiCompatible;
  config::Effort effort = config::Effort::Default;

  friend bool operator==(const ResolvedProvider&, const ResolvedProvider&) = default;
};

// What the client of one wire protocol is built from. The table's name,
// context_window, max_iterations and timeout_secs are not for the clients.
struct ProviderClientSettings {
  config::ProviderKind kind = config::ProviderKind::OpenAiCompatible;
  std::string api_base;
  std::string api_key;
  std::string model;
  // Absent: no limit is sent. Always present for anthropic.
  std::optional<std::uint32_t> max_tokens;
  // Read by the openai and openai_compatible clients only.
  bool replay_thinking = false;
  config::Effort effort = config::Effort::Default;

  friend bool operator==(const ProviderClientSettings&, const ProviderClientSettings&) = default;
};

// Builds the unwrapped client of `settings.kind` on `client`: `OpenAiProvider`
// (compatible flag on for openai_compatible), `AnthropicProvider` or
// `GeminiProvider`. Must not return null.
using ProviderClientBuilder = std::function<std::shared_ptr<const LlmProvider>(
    const ProviderClientSettings& settings, std::shared_ptr<HttpClient> client)>;

// The engine's client builder: the real client of each wire protocol.
std::shared_ptr<const LlmProvider> build_provider_client(const ProviderClientSettings& settings,
                                                         std::shared_ptr<HttpClient> client);

// The table to use for `model`, or for the settings' default_provider when no
// model is named.
// - With a model: the first table, in ascending byte order of the names,
//   whose models list holds exactly that name (a table's default_model that
//   its own list lacks is not found this way). That table is checked
//   (`validate_provider`; its failure is returned, no later table is tried)
//   and built with the model. No table lists it: `Config` kModelNotFound.
// - Without: `find_provider` of default_provider, then `validate_provider`,
//   then built with the table's default_model.
Result<ResolvedProvider> resolve_provider(const config::Config& config,
                                          std::optional<std::string_view> model);

// The table named `name` is found with `config::find_provider`.

// Checks one table, in this order, stopping at the first failure (each a
// `Config` error):
// 1. api_base is empty: kEmptyApiBase.
// 2. api_base starts with "http://" (case-sensitive) and `resolve_api_key`
//    yields a key, from the environment or the table: kKeyOverPlainHttp.
// 3. api_base starts with neither "http://" nor "https://": kUnsupportedScheme.
//    Nothing after the scheme is checked.
// 4. context_window is 0: kZeroContextWindow.
// 5. models is not empty and lacks default_model: kDefaultModelNotListed, the
//    models joined by ", ".
// Reads the environment (step 2).
Result<void> validate_provider(std::string_view name, const config::ProviderConfig& provider);

// The record for table `name` and `model`: kind from the table or, when it
// has none, inferred from the name (`config::infer_provider_kind`);
// timeout_secs 120 and replay_thinking false when absent; the key from
// `resolve_api_key`. Checks nothing; reads the environment.
ResolvedProvider build_resolved_provider(std::uint64_t max_iterations, std::string_view name,
                                         const config::ProviderConfig& provider,
                                         std::string_view model);

// Model, provider, then the provider's models joined by ", ".
inline constexpr std::string_view kModelNotAllowed =
    "Model '{}' is not allowed for provider '{}'. Allowed models: [{}]";

// The settings of the table named `provider_name` for one model: the table
// must be in the settings' providers table (`config::find_provider`) and pass
// `validate_provider`, and when its models list is not empty the model must
// be in it (an empty list allows any model). The result carries the settings'
// max_iterations. The one check of a model choice: a session's model switch
// (by the agent server or the app), a restored session's model and a
// sub-agent's model all go through it. Errors: `Config` kProviderNotFound,
// the validation's texts, `Config` kModelNotAllowed. Reads the environment
// (for the table's key). Never blocks.
Result<ResolvedProvider> check_model_allowed(const config::Config& config,
                                             std::string_view provider_name,
                                             std::string_view model);

// The table's API key:
// 1. the value of the variable named by env_var, exactly as set (untrimmed),
//    when it is set, valid UTF-8 and not blank (something other than Unicode
//    white space remains after trimming);
// 2. otherwise api_key when present and not empty;
// 3. otherwise the empty text.
// Never fails; reads the environment.
std::string resolve_api_key(const config::ProviderConfig& provider);

// The settings the client of `resolved.kind` is built from; anthropic gets
// kAnthropicDefaultMaxTokens when `resolved` has no max_tokens.
ProviderClientSettings provider_client_settings(const ResolvedProvider& resolved);

// The client of `resolved`'s kind, made by `build_client` on `client`, wrapped
// in a new `RetryingProvider`. Never fails.
std::shared_ptr<const LlmProvider> make_provider(
    const ResolvedProvider& resolved, std::shared_ptr<HttpClient> client,
    const ProviderClientBuilder& build_client = build_provider_client);

// Whether a session needs a provider of its own. When `wanted` has the same
// name, model and effort as `base` (the engine's default provider) it returns
// null: the session shares the default provider object, whatever else
// differs. Otherwise it returns `make_provider` of `wanted` on the registry's
// client for wanted.timeout_secs. Errors: `Internal` when that client cannot
// be built.
Result<std::shared_ptr<const LlmProvider>> session_provider(
    const ResolvedProvider& base, HttpClientRegistry& registry, const ResolvedProvider& wanted,
    const ProviderClientBuilder& build_client = build_provider_client);

}  // namespace velmoran::llm
