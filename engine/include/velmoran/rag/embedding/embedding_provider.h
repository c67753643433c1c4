// Embedders: turning texts into vectors through an outside embedding service.
//
// `EmbeddingProvider` is the interface; `OpenAiEmbedder` speaks the OpenAI
// embeddings endpoint ("{base}/embeddings", OpenAI itself and every
// compatible server, local ones included) and `GeminiEmbedder` Gemini's batch
// endpoint ("{base}/models/{model}:batchEmbedContents"). An embedder sends at
// most one request per `embed` call and never retries, splits or checks the
// count of vectors: `embed_with_retry` (embedding_retry.h) does that.
//
//   OpenAiEmbedder embedder("https://api.openai.com/v1", key, "text-embedding-3-small", client);
//   auto vectors = VELMORAN_TRY(embedder.embed(texts, token));
//
// Failures:
//   Request  the exchange failed before a status (no connection, time-out,
//            an API key that cannot be a header value, a bad URL)
//   Http     a status outside 200-299 (redirects are not followed), with its
//            body and Retry-After (`http_error_from_response`)
//   Parse    a 2xx body that cannot be read or is not the expected JSON:
//            kInvalidEmbeddingsResponse / kInvalidGeminiEmbeddingsResponse
// No error text holds the API key.
//
// Threading: embedders are immutable after construction and shared
// (`std::shared_ptr<const EmbeddingProvider>`); any number of `embed` calls
// may run at once on any threads, each with its own request over the shared
// HTTP client.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/http_client.h"

namespace velmoran::rag {

// One text's vector, as the service returned it (no normalisation).
using Embedding = std::vector<float>;

// The decoding failure's description.
inline constexpr std::string_view kInvalidEmbeddingsResponse = "invalid embeddings response: {}";
inline constexpr std::string_view kInvalidGeminiEmbeddingsResponse =
    "invalid Gemini embeddings response: {}";

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;

  // The model name as the memory store records it. Never blocks.
  virtual const std::string& model() const = 0;

  // The vectors of `texts`, one per item of the service's answer, in the
  // order described by each embedder. An empty list returns an empty list
  // without a request. Blocks until the response has been read; `token`
  // cancels the request (Request {Other, "request cancelled"}).
  virtual Result<std::vector<Embedding>> embed(std::span<const std::string> texts,
                                               const CancellationToken& token) const = 0;
};

// The OpenAI embeddings endpoint: POST "{base}/embeddings" (trailing "/" of
// the base removed) with {"model", "input"}, "authorization: Bearer {key}"
// only when the key is not empty. The answer's `data` items are returned
// sorted by their `index` (stably; gaps and duplicates are not checked).
class OpenAiEmbedder final : public EmbeddingProvider {
 public:
  OpenAiEmbedder(std::string base_url, std::string api_key, std::string model,
                 std::shared_ptr<llm::HttpClient> client);

  const std::string& model() const override { return model_; }
  Result<std::vector<Embedding>> embed(std::span<const std::string> texts,
                                       const CancellationToken& token) const override;

 private:
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  std::shared_ptr<llm::HttpClient> client_;
};

// Gemini's batch endpoint: POST "{base}/{model path}:batchEmbedContents",
// where the model path is the model with "models/" put in front unless it
// already starts with it; header "x-goog-api-key" always, empty when the key
// is. `model()` returns the model as configured (with or without the prefix).
// The answer's `embeddings` are returned in their order.
class GeminiEmbedder final : public EmbeddingProvider {
 public:
  GeminiEmbedder(std::string base_url, std::string api_key, std::string model,
                 std::shared_ptr<llm::HttpClient> client);

  const std::string& model() const override { return model_; }
  Result<std::vector<Embedding>> embed(std::span<const std::string> texts,
                                       const CancellationToken& token) const override;

 private:
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  std::shared_ptr<llm::HttpClient> client_;
};

}  // namespace velmoran::rag
