// The model catalogue an agent offers: what a client's model picker lists,
// built from the agent's settings in one place for every way it is served
// (in process and over the network).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "velmoran/config/config.h"

namespace velmoran::client {

struct ProviderModels {
  std::string default_model;
  std::vector<std::string> models;  // in the order the settings list them

  friend bool operator==(const ProviderModels&, const ProviderModels&) = default;
};

struct ModelsInfo {
  std::string default_provider;
  std::map<std::string, ProviderModels> providers;  // ascending by name (byte order)

  friend bool operator==(const ModelsInfo&, const ModelsInfo&) = default;
};

// Every configured provider with its default model and models, unfiltered.
// Never fails; does not block.
ModelsInfo models_info(const config::Config& config);

}  // namespace velmoran::client
