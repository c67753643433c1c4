/*
 * Turns configuration into a ResolvedProvider and that into a provider object. resolve_provider
 * picks a provider by model, or else uses the default provider. validate_provider then checks
 * scheme, key, context window and model list before anything is built. build_resolved_provider
 * fills in defaults, and make_provider wraps the built client in a RetryingProvider.
 * session_provider returns an empty pointer when the session's choice matches the base, signalling
 * that no second provider is needed.
 */
#include "velmoran/llm/provider_selection.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"
#include "velmoran/config/memory_settings.h"
#include "velmoran/llm/retrying_provider.h"

namespace velmoran::llm {

namespace {

constexpr std::string_view kPlainHttp = "http://";
constexpr std::string_view kHttps = "https://";

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t item_idx = 0; item_idx < items.size(); ++item_idx) {
    if (item_idx > 0) text += ", ";
    text += items[item_idx];
  }
  return text;
}

bool holds(const std::vector<std::string>& models, std::string_view model) {
  return std::find(models.begin(), models.end(), model) != models.end();
}

}  // namespace

// The environment variable wins when it is set, valid UTF-8 and not blank. Otherwise a non-empty
// configured key is used, and failing both the result is empty. Example: a variable holding only
// spaces falls back to the configured key.
std::string resolve_api_key(const config::ProviderConfig& provider) {
  if (provider.env_var) {
    // getenv, not a cached copy: a key exported after start-up counts the
    // next time a provider is resolved.
    if (const char* value = std::getenv(provider.env_var->c_str())) {
      const std::string_view key(value);
      if (is_valid_utf8(key) && !trim_white_space(key).empty()) return std::string(key);
    }
  }
  if (provider.api_key && !provider.api_key->empty()) return *provider.api_key;
  return {};
}

Result<void> validate_provider(std::string_view name, const config::ProviderConfig& provider) {
  const std::string& api_base = provider.api_base;
  if (api_base.empty()) return EngineError::config(fill_placeholders(kEmptyApiBase, {name}));
  if (api_base.starts_with(kPlainHttp)) {
    // A key read from the environment would be sent just the same.
    if (!resolve_api_key(provider).empty()) {
      return EngineError::config(fill_placeholders(kKeyOverPlainHttp, {name, api_base}));
    }
  } else if (!api_base.starts_with(kHttps)) {
    return EngineError::config(fill_placeholders(kUnsupportedScheme, {name, api_base}));
  }
  if (provider.context_window == std::uint64_t{0}) {
    return EngineError::config(fill_placeholders(kZeroContextWindow, {name}));
  }
  // An empty model list allows any model; a non-empty one must contain the default model.
  if (!provider.models.empty() && !holds(provider.models, provider.default_model)) {
    return EngineError::config(fill_placeholders(
        kDefaultModelNotListed, {name, provider.default_model, joined(provider.models)}));
  }
  return ok();
}

ResolvedProvider build_resolved_provider(std::uint64_t max_iterations, std::string_view name,
                                         const config::ProviderConfig& provider,
                                         std::string_view model) {
  ResolvedProvider resolved;
  resolved.name = std::string(name);
  resolved.api_base = provider.api_base;
  resolved.api_key = resolve_api_key(provider);
  resolved.model = std::string(model);
  resolved.context_window = provider.context_window;
  resolved.max_tokens = provider.max_tokens;
  resolved.max_iterations = max_iterations;
  resolved.timeout_secs = provider.timeout_secs.value_or(kDefaultTimeoutSecs);
  resolved.replay_thinking = provider.replay_thinking.value_or(false);
  // When the kind is not configured, it is inferred from the provider's name.
  resolved.kind = provider.kind.value_or(config::infer_provider_kind(name));
  resolved.effort = provider.effort;
  return resolved;
}

Result<ResolvedProvider> resolve_provider(const config::Config& config,
                                          std::optional<std::string_view> model) {
  if (model) {
    // The first provider in iteration order that lists the model wins. Providers with an empty
    // model list never match here, although check_model_allowed lets them take any model.
    for (const auto& [name, provider] : config.providers) {
      if (!holds(provider.models, *model)) continue;
      VELMORAN_TRY(validate_provider(name, provider));
      return build_resolved_provider(config.max_iterations, name, provider, *model);
    }
    return EngineError::config(fill_placeholders(kModelNotFound, {*model}));
  }
  const config::ProviderConfig& provider =
      *VELMORAN_TRY(config::find_provider(config, config.default_provider));
  VELMORAN_TRY(validate_provider(config.default_provider, provider));
  return build_resolved_provider(config.max_iterations, config.default_provider, provider,
                                 provider.default_model);
}

Result<ResolvedProvider> check_model_allowed(const config::Config& config,
                                             std::string_view provider_name,
                                             std::string_view model) {
  const config::ProviderConfig& provider =
      *VELMORAN_TRY(config::find_provider(config, provider_name));
  VELMORAN_TRY(validate_provider(provider_name, provider));
  // Validation comes first, so a provider with a bad scheme or zero context window fails even for
  // an allowed model.
  if (!provider.models.empty() && !holds(provider.models, model)) {
    return EngineError::config(
        fill_placeholders(kModelNotAllowed, {model, provider_name, joined(provider.models)}));
  }
  return build_resolved_provider(config.max_iterations, provider_name, provider, model);
}

ProviderClientSettings provider_client_settings(const ResolvedProvider& resolved) {
  ProviderClientSettings settings;
  settings.kind = resolved.kind;
  settings.api_base = resolved.api_base;
  settings.api_key = resolved.api_key;
  settings.model = resolved.model;
  settings.max_tokens = resolved.max_tokens;
  // Anthropic requests need a token limit, so the default is filled in here when none is
  // configured.
  if (resolved.kind == config::ProviderKind::Anthropic && !settings.max_tokens) {
    settings.max_tokens = kAnthropicDefaultMaxTokens;
  }
  settings.replay_thinking = resolved.replay_thinking;
  settings.effort = resolved.effort;
  return settings;
}

std::shared_ptr<const LlmProvider> make_provider(const ResolvedProvider& resolved,
                                                 std::shared_ptr<HttpClient> client,
                                                 const ProviderClientBuilder& build_client) {
  // Every client built here is wrapped for retries; build_client only makes the bare provider.
  return std::make_shared<RetryingProvider>(
      build_client(provider_client_settings(resolved), std::move(client)));
}

Result<std::shared_ptr<const LlmProvider>> session_provider(
    const ResolvedProvider& base, HttpClientRegistry& registry, const ResolvedProvider& wanted,
    const ProviderClientBuilder& build_client) {
  // A session chooses only provider, model and effort; any other setting that
  // differs (a key exported since start-up, a new time-out) is not its choice
  // and does not justify a second provider object.
  if (wanted.name == base.name && wanted.model == base.model && wanted.effort == base.effort) {
    return std::shared_ptr<const LlmProvider>();
  }
  // The HTTP client comes from the registry keyed by the wanted time-out, so it may differ from
  // the base provider's client.
  auto client = VELMORAN_TRY(shared_http_client(registry, wanted.timeout_secs));
  return make_provider(wanted, std::move(client), build_client);
}

}  // namespace velmoran::llm
