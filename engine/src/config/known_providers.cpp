/*
 * Builds a ProviderConfig from a built-in KnownProvider entry by copying its base URL, default
 * model, model list, optional env var and effort. Every other field keeps its default.
 */
#include "velmoran/config/known_providers.h"

#include <string>

namespace velmoran::config {

ProviderConfig provider_config_of(const KnownProvider& known) {
  ProviderConfig provider;
  provider.api_base = std::string(known.api_base);
  provider.default_model = std::string(known.default_model);
  provider.models.assign(known.models.begin(), known.models.end());
  if (known.env_var) provider.env_var = std::string(*known.env_var);
  provider.effort = known.effort;
  return provider;
}

}  // namespace velmoran::config
