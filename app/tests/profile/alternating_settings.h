// The two settings the writer child alternates between: large enough that
// a write takes a while, different in values, tables and list layout.
#pragma once

#include <string>

#include "velmoran/config/config.h"

namespace velmoran::app::testing {

inline config::Config alternating_settings(std::size_t round) {
  const bool odd = round % 2 == 1;
  config::Config settings{.default_provider = odd ? "odd" : "even"};
  settings.max_iterations = odd ? 11 : 22;
  for (int index = 0; index < 40; ++index) {
    const std::string name = (odd ? "odd-" : "even-") + std::to_string(index);
    config::ProviderConfig provider;
    provider.api_base = "https://" + name + ".example/v1";
    provider.default_model = name;
    provider.models = {name, name + "-mini"};
    settings.providers.emplace(name, provider);
    settings.default_skills.push_back(name);
  }
  return settings;
}

}  // namespace velmoran::app::testing
