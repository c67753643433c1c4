/*
 * Resolves memory settings from the config: the database path and default top-k, each with a
 * fallback, and an embedder when an embedding provider and model are both set. The embedder's
 * provider must exist, must not be Anthropic, and must pass the caller's check_provider. It also
 * looks up providers by name, with an error that lists the known names.
 */
#include "velmoran/config/memory_settings.h"

#include "velmoran/base/fixed_text.h"
#include "velmoran/config/toml/read.h"

namespace velmoran::config {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when nothing is left after trimming Unicode white space. Bytes that do
// not decode count as text.
bool is_blank(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    // The sequence length comes from the lead byte. A stray continuation byte (0x80–0xBF) or a
    // sequence cut off at the end counts as text, so the string is not blank.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead >= 0x80 && lead < 0xC0) return false;
    if (index + length > text.size()) return false;
    // Example: "\xC2\xA0" gives 0xC2 & 0x1F = 0x02, then (0x02 << 6) | 0x20 = 0xA0, a no-break
    // space, so the text is blank.
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t offset = 1; offset < length; ++offset) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(text[index + offset]) & 0x3F);
    }
    if (!is_white_space(code_point)) return false;
    index += length;
  }
  return true;
}

std::string provider_names(const Config& config) {
  std::string names;
  for (const auto& [name, provider] : config.providers) {
    // Names are joined with ", " in the map's sorted order, and an empty table gives an empty
    // string.
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

}  // namespace

Result<const ProviderConfig*> find_provider(const Config& config, std::string_view name) {
  const auto found = config.providers.find(std::string(name));
  if (found == config.providers.end()) {
    return EngineError::config(
        fill_placeholders(kProviderNotFound, {name, provider_names(config)}));
  }
  // The pointer refers into config.providers, so it stays valid only while `config` lives
  // unchanged.
  return &found->second;
}

Result<MemorySettings> resolve_memory_settings(const Config& config,
                                               const std::filesystem::path& data_dir,
                                               const ProviderCheck& check_provider) {
  MemorySettings settings;
  const MemoryConfig* memory = config.memory ? &*config.memory : nullptr;
  // Without a configured db_path, the database lives in data_dir under kMemoryDbFileName. A top_k
  // of 0 also falls back to the default.
  settings.db_path = memory && memory->db_path ? *memory->db_path : data_dir / kMemoryDbFileName;
  settings.default_top_k = memory && memory->top_k != 0 ? memory->top_k : kDefaultMemoryTopK;
  // With neither the embedding provider nor the model set, memory runs without an embedder, and
  // that is not an error.
  if (memory == nullptr || (!memory->embedding_provider && !memory->embedding_model)) {
    return settings;
  }
  if (!memory->embedding_provider) {
    return EngineError::config(std::string(kMemoryModelWithoutProvider));
  }
  // A model of only white space, such as "  " or U+3000, counts as missing.
  if (!memory->embedding_model || is_blank(*memory->embedding_model)) {
    return EngineError::config(std::string(kMemoryProviderWithoutModel));
  }
  const std::string& name = *memory->embedding_provider;
  const ProviderConfig& provider = *VELMORAN_TRY(find_provider(config, name));
  // An explicit kind wins; otherwise the kind is inferred from the provider's name, as for chat
  // providers.
  const ProviderKind kind = provider.kind.value_or(infer_provider_kind(name));
  if (kind == ProviderKind::Anthropic) {
    return EngineError::config(fill_placeholders(kMemoryAnthropicProvider, {name}));
  }
  // The caller's check runs only after the lookup and the Anthropic refusal, and any failure it
  // returns is passed on.
  VELMORAN_TRY(check_provider(name, provider));
  EmbedderSettings embedder;
  // Gemini gets its own embedder, and every other allowed kind uses the OpenAI-style one.
  embedder.kind = kind == ProviderKind::Gemini ? EmbedderKind::Gemini : EmbedderKind::OpenAiStyle;
  embedder.provider_name = name;
  embedder.provider = provider;
  embedder.model = *memory->embedding_model;
  embedder.timeout_secs = provider.timeout_secs.value_or(kDefaultEmbedderTimeoutSecs);
  settings.embedder = std::move(embedder);
  return settings;
}

}  // namespace velmoran::config
