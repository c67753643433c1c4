/*
 * Runs the search_memory tool. The query is embedded when an embedder is configured, then searched
 * on the blocking pool: a hybrid search when a vector is available, keyword only otherwise. Hits
 * are formatted as numbered blocks under a count line. A parenthesised notice is added when the
 * embedding failed or when some notes still lack vectors. When nothing is found, a second store
 * call tells an empty memory apart from a query that matched nothing.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/utf8.h"
#include "velmoran/rag/memory_tools.h"
#include "velmoran/rag/tool_arguments.h"
#include "velmoran/tools/fixed_text.h"

namespace velmoran::rag {

namespace {

using json::Json;
using tools::fill_placeholders;

struct SearchOutcome {
  std::vector<MemoryHit> hits;
  // Notes without a vector, as the hybrid search counted them.
  std::uint64_t unembedded = 0;
};

// Notes without a vector yet can only be found by their words, the others by
// similarity; the keyword hits come first and are never displaced, since
// they are the notes the vector search cannot see at all.
Result<SearchOutcome> hybrid_search(MemoryStore& store, std::string_view query,
                                    std::span<const float> vector, std::uint64_t k) {
  SearchOutcome outcome;
  outcome.unembedded = VELMORAN_TRY(store.count_unembedded_memories());
  // The keyword pass is skipped when every note has a vector; its filter keeps it to notes without
  // one, which are the notes vector search cannot return.
  if (outcome.unembedded != 0) outcome.hits = VELMORAN_TRY(store.keyword_search(query, k, true));
  auto nearest = VELMORAN_TRY(store.vector_search(vector, k));
  for (MemoryHit& hit : nearest)
    outcome.hits.push_back(std::move(hit));
  // Trimming from the end keeps the keyword hits first. Example: k = 5 with 2 keyword hits and 5
  // neighbours gives 7, cut down to the 2 keyword hits and the 3 nearest.
  if (outcome.hits.size() > k) outcome.hits.resize(static_cast<std::size_t>(k));
  return outcome;
}

Result<SearchOutcome> keyword_only_search(MemoryStore& store, std::string_view query,
                                          std::uint64_t k) {
  SearchOutcome outcome;
  outcome.hits = VELMORAN_TRY(store.keyword_search(query, k, false));
  return outcome;
}

std::string score_text(const MemoryHit& hit) {
  char text[64];
  // Keyword ranks print with two decimals and similarities with three, for example "rank 3.50" or
  // "similarity 0.812".
  std::snprintf(text, sizeof(text), hit.keyword_match ? "rank %.2f" : "similarity %.3f",
                static_cast<double>(hit.score));
  return text;
}

std::string results_text(const std::vector<MemoryHit>& hits,
                         const std::optional<std::string>& notice) {
  std::string text = fill_placeholders(kFoundHeader, {std::to_string(hits.size())});
  text += '\n';
  if (notice) {
    text += '(';
    text += *notice;
    text += ")\n";
  }
  for (const MemoryHit& hit : hits) {
    text += "\n[#";
    text += id_text(hit.id);
    text += "] ";
    text += date_text(hit.created_at);
    text += " (";
    text += score_text(hit);
    text += ")\n";
    text += trim_white_space(hit.content);
    text += '\n';
  }
  return text;
}

}  // namespace

tools::ToolDefinition SearchMemoryTool::definition() const {
  Json properties = Json::object();
  properties["query"] = schema_property("string", std::string(kQueryDescription));
  properties["top_k"] =
      schema_result_count(fill_placeholders(kTopKDescription, {std::to_string(kMaxSearchResults)}));
  Json schema = schema_object(std::move(properties), {"query"});
  std::string description(kSearchMemoryDescription);
  description += memory_->embedder() ? kSemanticSearchSentence : kKeywordSearchSentence;
  return tools::make_tool_definition(std::string(kSearchMemoryToolName), std::move(description),
                                     std::move(schema));
}

Result<std::string> SearchMemoryTool::execute(std::string_view arguments,
                                              const tools::ToolContext& ctx) const {
  SearchMemoryArgs args = VELMORAN_TRY(read_search_memory_args(arguments));
  // Combines the top_k argument, when given, with the memory's configured top_k.
  const std::uint64_t k = search_result_count(args.top_k, memory_->top_k());
  std::optional<Embedding> vector;
  bool embedding_failed = false;
  if (const auto& embedder = memory_->embedder()) {
    auto embedded = prepare_embeddings(*memory_, *embedder, args.query, ctx.cancel_token);
    if (embedded.has_value()) {
      vector = std::move(embedded).value();
    } else {
      // A failed embedding does not fail the call: the search falls back to keywords and the reply
      // carries a notice.
      embedding_failed = true;
    }
  }
  if (ctx.cancel_token.is_cancelled()) return TaskJoinError{TaskJoinError::Kind::Cancelled};

  const std::shared_ptr<MemoryStore>& store = memory_->store();
  const SearchOutcome outcome =
      VELMORAN_TRY(spawn_blocking([store, query = args.query, vector = std::move(vector), k] {
                     return vector ? hybrid_search(*store, query, *vector, k)
                                   : keyword_only_search(*store, query, k);
                   }).join());

  std::optional<std::string> notice;
  // The failure notice takes precedence over the count of unindexed notes; only one of them is
  // shown.
  if (embedding_failed) {
    notice = std::string(kSemanticUnavailable);
  } else if (outcome.unembedded != 0) {
    notice = fill_placeholders(kNotesNotIndexed, {std::to_string(outcome.unembedded)});
  }
  if (!outcome.hits.empty()) return results_text(outcome.hits, notice);

  // This runs only when nothing was found, to tell an empty memory apart from a miss.
  const MemoryStats stats =
      VELMORAN_TRY(spawn_blocking([store] { return store->memory_stats(); }).join());
  if (stats.notes == 0) return std::string(kMemoryEmpty);
  if (notice) return fill_placeholders(kNoRelevantMemoriesWithNotice, {*notice});
  return std::string(kNoRelevantMemories);
}

tools::ToolTraits SearchMemoryTool::traits() const {
  return tools::ToolTraits{true, false, tools::ToolKind::Search};
}

}  // namespace velmoran::rag
