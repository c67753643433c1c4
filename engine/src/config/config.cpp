/*
 * Converts ProviderKind and Effort values to and from text through the kProviderKindTexts and
 * kEffortTexts tables, so each enumerator's value must equal the position of its text. It also
 * infers a provider's kind from its name.
 */
#include "velmoran/config/config.h"

namespace velmoran::config {

namespace {

template <class Enum, std::size_t N>
std::optional<Enum> from_text(const std::string_view (&texts)[N], std::string_view text) {
  // A linear search whose matched index is cast straight to the enum. Unknown text gives nullopt,
  // and if a text were listed twice the first index would win.
  for (std::size_t index = 0; index < N; ++index) {
    if (texts[index] == text) return static_cast<Enum>(index);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_text(ProviderKind kind) {
  // Indexes by the enumerator's value, so `kind` must be one of the listed enumerators.
  return kProviderKindTexts[static_cast<std::size_t>(kind)];
}

std::string_view to_text(Effort effort) {
  return kEffortTexts[static_cast<std::size_t>(effort)];
}

std::optional<ProviderKind> provider_kind_from_text(std::string_view text) {
  return from_text<ProviderKind>(kProviderKindTexts, text);
}

std::optional<Effort> effort_from_text(std::string_view text) {
  return from_text<Effort>(kEffortTexts, text);
}

// Only a name equal to the text of OpenAi, Anthropic or Gemini picks that kind. Any other name,
// such as a self-chosen one, falls back to OpenAiCompatible.
ProviderKind infer_provider_kind(std::string_view provider_name) {
  if (provider_name == to_text(ProviderKind::OpenAi)) return ProviderKind::OpenAi;
  if (provider_name == to_text(ProviderKind::Anthropic)) return ProviderKind::Anthropic;
  if (provider_name == to_text(ProviderKind::Gemini)) return ProviderKind::Gemini;
  return ProviderKind::OpenAiCompatible;
}

}  // namespace velmoran::config
