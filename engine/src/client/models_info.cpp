/*
 * Copies the configured default provider, and each provider's default model and model list under
 * its name, into a ModelsInfo summary.
 */
#include "velmoran/client/models_info.h"

namespace velmoran::client {

ModelsInfo models_info(const config::Config& config) {
  ModelsInfo info;
  info.default_provider = config.default_provider;
  for (const auto& [name, provider] : config.providers) {
    info.providers.emplace(name, ProviderModels{provider.default_model, provider.models});
  }
  return info;
}

}  // namespace velmoran::client
