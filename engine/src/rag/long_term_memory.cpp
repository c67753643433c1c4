#include "velmoran/rag/long_term_memory.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/utf8.h"
#include "velmoran/config/memory_settings.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/provider_selection.h"
#include "velmoran/rag/embedding/embedding_retry.h"

namespace velmoran::rag {

namespace {

// Text in chunks of this many notes per embedding request.
constexpr std::size_t kBackfillChunkSize = kMaxTextsPerRequest;
// About a century: longer time-outs would overflow the client's milliseconds.
constexpr std::uint64_t kLongestTimeoutSecs = 100ULL * 365 * 24 * 60 * 60;

EngineError cancelled() {
  return TaskJoinError{TaskJoinError::Kind::Cancelled};
}

struct VectorPair {
  std::int64_t id = 0;
  Embedding vector;
};

// Stores each pair in a transaction of its own, in order, on the blocking
// pool; the first failure stops the rest (pairs stored before it stay).
Result<void> store_vector_pairs(const std::shared_ptr<MemoryStore>& store,
                                std::vector<VectorPair> pairs) {
  if (pairs.empty()) return ok();
  return spawn_blocking([store, pairs = std::move(pairs)]() -> Result<void> {
           for (const VectorPair& pair : pairs) {
             VELMORAN_TRY(store->store_vectors(pair.id, pair.vector));
           }
           return ok();
         })
      .join();
}

struct SingleNoteOutcome {
  std::vector<VectorPair> pairs;
  // The transient failure (or cancellation) that stopped the walk.
  std::optional<EngineError> stopped_by;
};

// Embeds the notes of a chunk whose batch request failed for good, one by
// one, so that one unembeddable text cannot hold back the others: a note
// failing with a final error joins the skip set; a transient failure stops
// the walk, since the service is not answering now.
SingleNoteOutcome embed_notes_one_by_one(const LongTermMemory& memory,
                                         const EmbeddingProvider& embedder,
                                         std::span<const MemoryRecord> notes,
                                         const CancellationToken& token) {
  SingleNoteOutcome outcome;
  for (const MemoryRecord& note : notes) {
    const std::string texts[] = {note.content};
    auto vectors = embed_with_retry(embedder, texts, memory.clock(), token);
    if (vectors.has_value()) {
      outcome.pairs.push_back({note.id, std::move(vectors->front())});
      continue;
    }
    // A cancelled request looks like a final failure; it says nothing about
    // the note, which must not be skipped for it.
    if (token.is_cancelled()) {
      outcome.stopped_by = cancelled();
      return outcome;
    }
    if (is_retryable_embedding_error(vectors.error())) {
      outcome.stopped_by = std::move(vectors).error();
      return outcome;
    }
    memory.skip(note.id);
  }
  return outcome;
}

// One page of back-fill: the notes without a vector with the lowest ids that
// are not in the skip set, at most kBackfillPageSize, embedded in chunks.
Result<void> backfill_missing_vectors(const LongTermMemory& memory,
                                      const EmbeddingProvider& embedder,
                                      const CancellationToken& token) {
  // One copy serves the whole page: ids skipped meanwhile change nothing here.
  const std::set<std::int64_t> skipped = memory.skipped_ids();
  const std::shared_ptr<MemoryStore>& store = memory.store();
  // Room for every skipped id, so that skipping never shortens the page.
  const std::uint64_t limit = kBackfillPageSize + skipped.size();
  const auto listed = VELMORAN_TRY(
      spawn_blocking([store, limit] { return store->list_unembedded_memories(limit); }).join());
  std::vector<MemoryRecord> notes;
  for (const MemoryRecord& note : listed) {
    if (notes.size() == kBackfillPageSize) break;
    if (!skipped.contains(note.id)) notes.push_back(note);
  }
  for (std::size_t start = 0; start < notes.size(); start += kBackfillChunkSize) {
    const std::span<const MemoryRecord> chunk =
        std::span(notes).subspan(start, std::min(kBackfillChunkSize, notes.size() - start));
    std::vector<std::string> texts;
    texts.reserve(chunk.size());
    for (const MemoryRecord& note : chunk)
      texts.push_back(note.content);
    auto vectors = embed_with_retry(embedder, texts, memory.clock(), token);
    if (token.is_cancelled()) return cancelled();
    if (vectors.has_value()) {
      std::vector<VectorPair> pairs;
      pairs.reserve(chunk.size());
      for (std::size_t index = 0; index < chunk.size(); ++index) {
        pairs.push_back({chunk[index].id, std::move((*vectors)[index])});
      }
      VELMORAN_TRY(store_vector_pairs(store, std::move(pairs)));
      continue;
    }
    // The service is not answering now; the next call tries again.
    if (is_retryable_embedding_error(vectors.error())) return std::move(vectors).error();
    SingleNoteOutcome outcome = embed_notes_one_by_one(memory, embedder, chunk, token);
    VELMORAN_TRY(store_vector_pairs(store, std::move(outcome.pairs)));
    if (outcome.stopped_by) return std::move(*outcome.stopped_by);
  }
  return ok();
}

std::chrono::milliseconds client_timeout(std::uint64_t timeout_secs) {
  return std::chrono::seconds(std::min(timeout_secs, kLongestTimeoutSecs));
}

}  // namespace

LongTermMemory::LongTermMemory(std::shared_ptr<MemoryStore> store,
                               std::shared_ptr<const EmbeddingProvider> embedder,
                               std::uint64_t top_k, Clock& clock)
    : store_(std::move(store)),
      embedder_(std::move(embedder)),
      top_k_(top_k == 0 ? kDefaultTopK : top_k),
      clock_(clock) {}

std::set<std::int64_t> LongTermMemory::skipped_ids() const {
  std::lock_guard lock(skipped_mutex_);
  return skipped_;
}

void LongTermMemory::skip(std::int64_t id) const {
  std::lock_guard lock(skipped_mutex_);
  skipped_.insert(id);
}

void LongTermMemory::unskip(std::int64_t id) const {
  std::lock_guard lock(skipped_mutex_);
  skipped_.erase(id);
}

Result<std::shared_ptr<LongTermMemory>> open_long_term_memory(const config::Config& config,
                                                              const std::filesystem::path& data_dir,
                                                              Clock& clock) {
  const config::MemorySettings settings =
      VELMORAN_TRY(config::resolve_memory_settings(config, data_dir, &llm::validate_provider));
  std::shared_ptr<const EmbeddingProvider> embedder;
  if (settings.embedder) {
    const config::EmbedderSettings& chosen = *settings.embedder;
    std::string model(trim_white_space(chosen.model));
    std::string api_key = llm::resolve_api_key(chosen.provider);
    const auto timeout = client_timeout(chosen.timeout_secs);
    auto client = VELMORAN_TRY(llm::HttpClient::create({timeout, timeout}));
    if (chosen.kind == config::EmbedderKind::Gemini) {
      embedder = std::make_shared<GeminiEmbedder>(chosen.provider.api_base, std::move(api_key),
                                                  std::move(model), std::move(client));
    } else {
      embedder = std::make_shared<OpenAiEmbedder>(chosen.provider.api_base, std::move(api_key),
                                                  std::move(model), std::move(client));
    }
  }
  auto store = VELMORAN_TRY(open_memory_store(settings.db_path));
  return std::make_shared<LongTermMemory>(std::move(store), std::move(embedder),
                                          settings.default_top_k, clock);
}

std::shared_ptr<LongTermMemory> wrap_memory_store(std::shared_ptr<MemoryStore> store) {
  return std::make_shared<LongTermMemory>(std::move(store), nullptr, kDefaultTopK);
}

Result<Embedding> prepare_embeddings(const LongTermMemory& memory,
                                     const EmbeddingProvider& embedder, std::string_view text,
                                     const CancellationToken& token) {
  const std::string texts[] = {std::string(text)};
  auto vectors = VELMORAN_TRY(embed_with_retry(embedder, texts, memory.clock(), token));
  Embedding vector = std::move(vectors.front());
  const std::shared_ptr<MemoryStore>& store = memory.store();
  VELMORAN_TRY(spawn_blocking([store, model = embedder.model(), dimensions = vector.size()] {
                 return store->ensure_embedding_space(model, dimensions);
               }).join());
  // The caller wanted its vector, not the back-fill: a failed page is simply
  // tried again by the next call.
  (void)backfill_missing_vectors(memory, embedder, token);
  if (token.is_cancelled()) return cancelled();
  return vector;
}

std::optional<Embedding> embed_one(const LongTermMemory& memory, std::string_view text,
                                   const CancellationToken& token) {
  if (!memory.embedder()) return std::nullopt;
  auto vector = prepare_embeddings(memory, *memory.embedder(), text, token);
  if (!vector.has_value()) return std::nullopt;
  return std::move(vector).value();
}

}  // namespace velmoran::rag
