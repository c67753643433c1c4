/*
 * Picks the default provider. The configured name wins when it exists, or when there are no
 * providers at all. Otherwise the first provider in name order that needs no environment variable
 * or has a usable credential is taken, and failing that the first by name.
 */
#include "velmoran/app/connection/default_provider.h"

#include <cstdlib>

#include "velmoran/base/utf8.h"

namespace velmoran::app {

namespace {

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

}  // namespace

bool has_credential(const config::ProviderConfig& provider) {
  if (provider.env_var) {
    // getenv is safe here: nothing in the application changes its
    // environment after start-up.
    const char* value = std::getenv(provider.env_var->c_str());  // NOLINT(concurrency-mt-unsafe)
    // An environment value counts only if it is valid UTF-8 and not blank. Otherwise the config's
    // api_key decides.
    if (value != nullptr && is_valid_utf8(value) && !is_blank(value)) return true;
  }
  return provider.api_key && !is_blank(*provider.api_key);
}

std::string choose_default_provider(const std::map<std::string, config::ProviderConfig>& providers,
                                    std::string_view configured) {
  if (providers.empty() || providers.contains(std::string(configured))) {
    return std::string(configured);
  }
  for (const auto& [name, provider] : providers) {
    if (!provider.env_var || has_credential(provider)) return name;
  }
  // Reached only when every provider names an environment variable and none has a credential; map
  // order makes this the smallest name.
  return providers.begin()->first;
}

}  // namespace velmoran::app
