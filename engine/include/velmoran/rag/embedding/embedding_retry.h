// Every embedding the memory needs goes through `embed_with_retry`: it cuts
// the texts into requests of at most 64, repeats a request that failed for a
// transient reason (at most twice), checks that each answer holds one vector
// per text and returns the vectors in the order of the texts.
//
//   auto vectors = VELMORAN_TRY(embed_with_retry(embedder, texts, clock, token));
//
// Threading: a free function over a shared, immutable embedder; any number of
// calls may run at once and coordinate in no way. It blocks for the requests
// and for the waits between attempts, which go through `clock` so tests can
// drive them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/result.h"
#include "velmoran/rag/embedding/embedding_provider.h"

namespace velmoran::rag {

// Texts per request; the last request of a call takes the rest.
inline constexpr std::size_t kMaxTextsPerRequest = 64;
// Retries per request (so at most three attempts of one request).
inline constexpr int kMaxEmbeddingRetries = 2;
// The wait before the first retry without Retry-After; doubled per retry made.
inline constexpr std::chrono::milliseconds kFirstEmbeddingRetryDelay{500};
// The longest Retry-After that is waited for; a longer one fails at once.
inline constexpr std::chrono::seconds kLongestEmbeddingRetryAfter{10};
// `EngineError::Api`: the vectors received, then the texts of the request.
inline constexpr std::string_view kVectorCountMismatch =
    "embeddings provider returned {} vectors for {} inputs";

// Whether repeating the request can help:
// - Request whose client failure is a time-out or a failed connection;
// - IncompleteResponse, always;
// - Http 429, 500, 502, 503, 504 or 529 without Retry-After or with one of at
//   most 10 s (10 s exactly counts; any fraction more does not).
// Everything else (Parse, Api, other statuses, other variants) is final.
bool is_retryable_embedding_error(const EngineError& error);

// One vector per text, in the order of `texts`; an empty list without a
// request. Slices of at most kMaxTextsPerRequest go out one after another,
// each with its own two retries, waiting the error's Retry-After when it has
// one, else 0.5 s and then 1 s. Errors: the embedder's error when it is final
// or the third attempt fails (vectors of earlier slices are dropped); `Api`
// kVectorCountMismatch when an answer's count differs from its slice's (never
// retried); TaskJoin Cancelled when `token` is cancelled during a wait.
Result<std::vector<Embedding>> embed_with_retry(const EmbeddingProvider& embedder,
                                                std::span<const std::string> texts, Clock& clock,
                                                const CancellationToken& token);

}  // namespace velmoran::rag
