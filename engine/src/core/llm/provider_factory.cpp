/*
 * Builds the provider client for one provider kind from resolved settings, handing it the HTTP
 * client. Both OpenAI kinds share OpenAiProvider and differ only in the compatible flag. That flag
 * chooses max_tokens over max_completion_tokens in the request.
 */
#include "velmoran/llm/anthropic_provider.h"
#include "velmoran/llm/gemini_provider.h"
#include "velmoran/llm/openai_provider.h"
#include "velmoran/llm/provider_selection.h"

namespace velmoran::llm {

std::shared_ptr<const LlmProvider> build_provider_client(const ProviderClientSettings& settings,
                                                         std::shared_ptr<HttpClient> client) {
  switch (settings.kind) {
    case config::ProviderKind::OpenAi:
    case config::ProviderKind::OpenAiCompatible:
      return std::make_shared<const OpenAiProvider>(
          settings.api_base, settings.api_key, settings.model, settings.max_tokens,
          std::move(client), settings.kind == config::ProviderKind::OpenAiCompatible,
          settings.replay_thinking, settings.effort);
    case config::ProviderKind::Anthropic:
      // provider_client_settings always fills max_tokens for anthropic.
      return std::make_shared<const AnthropicProvider>(
          settings.api_base, settings.api_key, settings.model,
          settings.max_tokens.value_or(kAnthropicDefaultMaxTokens), std::move(client),
          settings.effort);
    case config::ProviderKind::Gemini:
      return std::make_shared<const GeminiProvider>(settings.api_base, settings.api_key,
                                                    settings.model, settings.max_tokens,
                                                    std::move(client), settings.effort);
  }
  // Reached only for a kind outside the listed cases; the caller then gets a null pointer.
  return nullptr;
}

}  // namespace velmoran::llm
