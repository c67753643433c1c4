/*
 * Converts the built-in provider table into transfer records for the front end. It also maps
 * effort levels and provider kinds both ways between the config enums and the transfer enums.
 */
#include "velmoran/app/dto/config_records.h"

#include <string>

#include "velmoran/config/config.h"
#include "velmoran/config/known_providers.h"

namespace velmoran::app {

namespace {

// Copies each view into an owned string. env_var is set only when the provider declares one.
KnownProviderDto card_of(const config::KnownProvider& known) {
  KnownProviderDto card;
  card.name = std::string(known.name);
  card.display_name = std::string(known.display_name);
  card.description = std::string(known.description);
  card.api_base = std::string(known.api_base);
  card.default_model = std::string(known.default_model);
  card.models.assign(known.models.begin(), known.models.end());
  if (known.env_var.has_value()) card.env_var = std::string(*known.env_var);
  card.effort = effort_level_of(known.effort);
  return card;
}

}  // namespace

std::vector<KnownProviderDto> known_provider_dtos() {
  std::vector<KnownProviderDto> cards;
  // One card per table entry, in table order.
  cards.reserve(config::kKnownProviders.size());
  for (const config::KnownProvider& known : config::kKnownProviders) {
    cards.push_back(card_of(known));
  }
  return cards;
}

// Each level maps to the same-named level, so converting there and back gives the original value.
EffortLevel effort_level_of(config::Effort effort) {
  switch (effort) {
    case config::Effort::Default:
      return EffortLevel::Default;
    case config::Effort::Low:
      return EffortLevel::Low;
    case config::Effort::Medium:
      return EffortLevel::Medium;
    case config::Effort::High:
      return EffortLevel::High;
  }
  // Reached only for a value outside the named enumerators, which then reads as Default.
  return EffortLevel::Default;
}

config::Effort config_effort_of(EffortLevel effort) {
  switch (effort) {
    case EffortLevel::Default:
      return config::Effort::Default;
    case EffortLevel::Low:
      return config::Effort::Low;
    case EffortLevel::Medium:
      return config::Effort::Medium;
    case EffortLevel::High:
      return config::Effort::High;
  }
  // Same fallback in the other direction.
  return config::Effort::Default;
}

ProviderKindName provider_kind_name_of(config::ProviderKind kind) {
  switch (kind) {
    case config::ProviderKind::OpenAi:
      return ProviderKindName::OpenAi;
    case config::ProviderKind::Anthropic:
      return ProviderKindName::Anthropic;
    case config::ProviderKind::Gemini:
      return ProviderKindName::Gemini;
    case config::ProviderKind::OpenAiCompatible:
      return ProviderKindName::OpenAiCompatible;
  }
  // Unknown kinds fall back to the OpenAiCompatible kind, as they do in the reverse mapping below.
  return ProviderKindName::OpenAiCompatible;
}

// Inverse of provider_kind_name_of for every named kind.
config::ProviderKind config_provider_kind_of(ProviderKindName kind) {
  switch (kind) {
    case ProviderKindName::OpenAi:
      return config::ProviderKind::OpenAi;
    case ProviderKindName::Anthropic:
      return config::ProviderKind::Anthropic;
    case ProviderKindName::Gemini:
      return config::ProviderKind::Gemini;
    case ProviderKindName::OpenAiCompatible:
      return config::ProviderKind::OpenAiCompatible;
  }
  return config::ProviderKind::OpenAiCompatible;
}

}  // namespace velmoran::app
