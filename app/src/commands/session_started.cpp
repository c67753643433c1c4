#include "velmoran/app/commands/session_started.h"

#include <algorithm>
#include <utility>

#include "velmoran/app/profile/providers_file.h"
#include "velmoran/base/blocking_pool.h"

namespace velmoran::app {

namespace {

const ProviderModelsDto* find_provider(const ModelsDto& catalogue, std::string_view name) {
  for (const auto& provider : catalogue.providers) {
    if (provider.name == name) return &provider;
  }
  return nullptr;
}

const ProviderModelsDto* first_offering(const ModelsDto& catalogue, const std::string& model) {
  for (const auto& provider : catalogue.providers) {
    if (std::find(provider.models.begin(), provider.models.end(), model) != provider.models.end())
      return &provider;
  }
  return nullptr;
}

// The provider, with its default model, when the catalogue lists it.
PendingSession listed_with_default_model(const ModelsDto& catalogue, std::string_view name) {
  const ProviderModelsDto* provider = find_provider(catalogue, name);
  if (provider == nullptr) return PendingSession{};
  return PendingSession{provider->name, provider->default_model};
}

}  // namespace

PendingSession resolve_session_start(const PendingSession& entry, const ModelsDto& catalogue) {
  if (entry.provider && entry.model) return entry;
  if (entry.provider) return listed_with_default_model(catalogue, *entry.provider);
  if (!entry.model) return listed_with_default_model(catalogue, catalogue.default_provider);
  // The session was created with a model but no provider: the provider is
  // the one that offers it, the agent's default when none does.
  const ProviderModelsDto* offering = first_offering(catalogue, *entry.model);
  return PendingSession{offering != nullptr ? offering->name : catalogue.default_provider,
                        entry.model};
}

json::Json session_started_properties(const PendingSession& resolved) {
  json::Json properties = json::Json::object();
  std::optional<std::string> model = resolved.model;
  if (resolved.provider) {
    std::string label = analytics_provider_name(*resolved.provider);
    // A custom provider's model names say nothing useful and may be private.
    if (label == kCustomProviderLabel) model = std::string(kCustomProviderLabel);
    properties["provider"] = std::move(label);
  } else {
    properties["provider"] = nullptr;
  }
  properties["model"] = model ? json::Json(*model) : json::Json(nullptr);
  return properties;
}

void report_session_started(std::shared_ptr<AppState> state,
                            std::shared_ptr<AgentConnection> connection, PendingSession entry) {
  // Nobody waits for the report; the turn goes on beside it.
  auto task = default_blocking_pool().spawn_blocking([state = std::move(state),
                                                      connection = std::move(connection),
                                                      entry = std::move(entry)]() -> Result<void> {
    const PendingSession resolved = resolve_session_start(entry, connection->list_models().value_or(ModelsDto{}));
    analytics_capture(*state->analytics, kSessionStartedEvent,
                      session_started_properties(resolved));
    return Result<void>::ok();
  });
  static_cast<void>(task);
}

}  // namespace velmoran::app
