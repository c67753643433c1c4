// What the long-term memory is set up with, derived from the memory settings
// and the provider tables, with the checks made before its database is opened.
//
// Threading: pure functions (the provider check is the caller's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"
#include "velmoran/config/config.h"

namespace velmoran::config {

inline constexpr std::string_view kMemoryDbFileName = "memory.db";
inline constexpr std::uint64_t kDefaultMemoryTopK = 5;
inline constexpr std::uint64_t kDefaultEmbedderTimeoutSecs = 120;
inline constexpr std::string_view kMemoryModelWithoutProvider =
    "[memory] embedding_model is set but embedding_provider is not";
inline constexpr std::string_view kMemoryProviderWithoutModel =
    "[memory] embedding_model is required when embedding_provider is set";
// Provider name.
inline constexpr std::string_view kMemoryAnthropicProvider =
    "[memory] embedding_provider '{}' is an Anthropic provider, which has no embeddings API; use "
    "an OpenAI-compatible or Gemini provider";
// Name, then every provider name in byte order joined with ", ".
inline constexpr std::string_view kProviderNotFound =
    "Provider '{}' not found in config. Available providers: {}";

// The provider table under `name` (exact, case-sensitive), or `Config`
// kProviderNotFound.
Result<const ProviderConfig*> find_provider(const Config& config, std::string_view name);

enum class EmbedderKind : std::uint8_t {
  Gemini,       // the Gemini embeddings API
  OpenAiStyle,  // the OpenAI embeddings API (OpenAI and compatible servers)
};

struct EmbedderSettings {
  EmbedderKind kind = EmbedderKind::OpenAiStyle;
  std::string provider_name;
  ProviderConfig provider;  // a copy of the table
  std::string model;        // as written
  std::uint64_t timeout_secs = kDefaultEmbedderTimeoutSecs;
};

struct MemorySettings {
  std::filesystem::path db_path;
  std::uint64_t default_top_k = kDefaultMemoryTopK;
  std::optional<EmbedderSettings> embedder;  // absent: keyword-only memory
};

// The usability check every provider table passes before a provider is built
// from it; provider selection supplies it.
using ProviderCheck = std::function<Result<void>(std::string_view name, const ProviderConfig&)>;

// Derives the memory settings. db_path: memory.db_path as written, else
// "memory.db" in `data_dir`. default_top_k: top_k, 5 when memory is absent or
// top_k is 0. Embedder: none without memory or with neither embedding key;
// otherwise `Config` errors kMemoryModelWithoutProvider, kMemoryProviderWithoutModel
// (model absent or blank), kProviderNotFound, kMemoryAnthropicProvider (the
// table's kind, else the kind inferred from its name), then whatever
// `check_provider` returns; a Gemini provider gets the Gemini embedder.
Result<MemorySettings> resolve_memory_settings(const Config& config,
                                               const std::filesystem::path& data_dir,
                                               const ProviderCheck& check_provider);

}  // namespace velmoran::config
