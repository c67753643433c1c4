/*
 * Implements two embedding providers that differ only in request and response format. Each embed
 * builds a JSON body, and exchange posts it, turns a non-2xx status into an HTTP error, reads the
 * whole body and hands it to the provider's decoder. OpenAiEmbedder sends all texts in one "input"
 * array and reorders the vectors by their returned index. GeminiEmbedder sends one request per
 * text under "requests" and keeps the returned order. Both return an empty list for no texts
 * without making a request.
 */
#include "velmoran/rag/embedding/embedding_provider.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"
#include "velmoran/llm/http_error.h"
#include "velmoran/llm/provider.h"
#include "velmoran/tools/fixed_text.h"

namespace velmoran::rag {

namespace {

using json::Json;
using json::RecordReader;
using tools::fill_placeholders;

constexpr std::string_view kModelsPrefix = "models/";

// A JSON number as the nearest single-precision value; magnitudes beyond
// float's range become infinities rather than undefined conversions.
Result<float> read_component(const Json& value) {
  if (!value.is_number()) return json::invalid_type(value, "f32");
  const double number = value.get<double>();
  // For example 1e39 exceeds float's maximum and yields +infinity, and -1e39 yields -infinity;
  // smaller values round to the nearest float.
  if (std::fabs(number) > std::numeric_limits<float>::max()) {
    return std::copysign(std::numeric_limits<float>::infinity(),
                         static_cast<float>(number > 0 ? 1 : -1));
  }
  return static_cast<float>(number);
}

Result<Embedding> read_vector(const Json& value) {
  return json::read_sequence(value, &read_component);
}

// The whole body of a 2xx answer. A failure to read it is a failure to
// decode the answer, reported with the client's own description.
Result<std::string> read_body(llm::HttpResponse& response, const CancellationToken& token) {
  std::string body;
  while (true) {
    auto piece = response.next_chunk(token);
    // next_chunk gives either an error, an empty optional once the body is finished, or the next
    // piece to append.
    if (!piece.has_value()) {
      const EngineError& error = piece.error();
      // A request-level error keeps only its message, so the invalid-response text built in
      // exchange shows that message rather than the full error text.
      return JsonError{error.request() != nullptr ? error.request()->message : error.to_string()};
    }
    if (!piece->has_value()) return body;
    body += **piece;
  }
}

struct IndexedEmbedding {
  std::uint64_t index = 0;
  Embedding embedding;
};

Result<IndexedEmbedding> read_datum(const Json& item) {
  // Both "embedding" and "index" are required, so an entry missing either one fails the whole
  // response.
  const auto datum =
      VELMORAN_TRY(RecordReader::open(item, "EmbeddingDatum", {"embedding", "index"}));
  IndexedEmbedding entry;
  entry.embedding = VELMORAN_TRY(datum.required("embedding", &read_vector));
  entry.index = VELMORAN_TRY(datum.required<std::uint64_t>("index"));
  return entry;
}

Result<std::vector<IndexedEmbedding>> read_data(const Json& list) {
  return json::read_sequence(list, &read_datum);
}

Result<std::vector<Embedding>> decode_openai(std::string_view body) {
  const Json value = VELMORAN_TRY(json::parse_keeping_duplicates(body));
  const auto response = VELMORAN_TRY(RecordReader::open(value, "EmbeddingResponse", {"data"}));
  auto data = VELMORAN_TRY(response.required("data", &read_data));
  // Vectors are matched to inputs by index, not by position: entries with indices 2, 0, 1 come out
  // in order 0, 1, 2. stable_sort keeps entries with duplicate indices in arrival order.
  std::stable_sort(data.begin(), data.end(),
                   [](const auto& left, const auto& right) { return left.index < right.index; });
  std::vector<Embedding> vectors;
  vectors.reserve(data.size());
  for (auto& entry : data)
    vectors.push_back(std::move(entry.embedding));
  return vectors;
}

Result<std::vector<Embedding>> decode_gemini(std::string_view body) {
  const Json value = VELMORAN_TRY(json::parse_keeping_duplicates(body));
  const auto response = VELMORAN_TRY(RecordReader::open(value, "BatchResponse", {"embeddings"}));
  // Gemini vectors carry no index, so their order in "embeddings" is taken as the input order.
  return response.required("embeddings", [](const Json& list) {
    return json::read_sequence(list, [](const Json& item) -> Result<Embedding> {
      const auto embedding = VELMORAN_TRY(RecordReader::open(item, "Embedding", {"values"}));
      return embedding.required("values", &read_vector);
    });
  });
}

using Decoder = Result<std::vector<Embedding>> (*)(std::string_view);

// One request and its decoded answer; `invalid_response` frames every
// failure to read or decode a 2xx answer.
Result<std::vector<Embedding>> exchange(const llm::HttpClient& client, const std::string& url,
                                        const llm::HeaderList& headers, const Json& body,
                                        const CancellationToken& token, Decoder decode,
                                        std::string_view invalid_response) {
  auto response = VELMORAN_TRY(llm::post_json(client, url, headers, body, token));
  // Any status outside 200 to 299 becomes the error built from the response, and the body is never
  // decoded as embeddings.
  if (response.status() < 200 || response.status() > 299) {
    return llm::http_error_from_response(std::move(response), token);
  }
  // Reading and decoding share one result, so both kinds of failure get the same framing below.
  auto decoded = [&]() -> Result<std::vector<Embedding>> {
    const std::string text = VELMORAN_TRY(read_body(response, token));
    return decode(text);
  }();
  if (!decoded.has_value()) {
    const EngineError& error = decoded.error();
    // A JSON error contributes its bare message and other errors their full text. A body-read
    // failure arrives as a JsonError, so it shows the client's own message.
    const std::string reason = error.json() != nullptr ? error.json()->message : error.to_string();
    return EngineError::parse(fill_placeholders(invalid_response, {reason}));
  }
  return decoded;
}

}  // namespace

OpenAiEmbedder::OpenAiEmbedder(std::string base_url, std::string api_key, std::string model,
                               std::shared_ptr<llm::HttpClient> client)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      client_(std::move(client)) {}

Result<std::vector<Embedding>> OpenAiEmbedder::embed(std::span<const std::string> texts,
                                                     const CancellationToken& token) const {
  if (texts.empty()) return std::vector<Embedding>();
  // Trailing slashes are trimmed first, so the bases "b/v1//" and "b/v1" both give
  // "b/v1/embeddings".
  const std::string url = std::string(llm::trim_trailing_slashes(base_url_)) + "/embeddings";
  llm::HeaderList headers;
  // A local server without a key gets no authorization header at all.
  if (!api_key_.empty()) headers.push_back({"authorization", "Bearer " + api_key_});
  Json body = Json::object();
  body["model"] = model_;
  body["input"] = Json::array();
  for (const std::string& text : texts)
    body["input"].push_back(text);
  return exchange(*client_, url, headers, body, token, &decode_openai, kInvalidEmbeddingsResponse);
}

GeminiEmbedder::GeminiEmbedder(std::string base_url, std::string api_key, std::string model,
                               std::shared_ptr<llm::HttpClient> client)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      client_(std::move(client)) {}

Result<std::vector<Embedding>> GeminiEmbedder::embed(std::span<const std::string> texts,
                                                     const CancellationToken& token) const {
  if (texts.empty()) return std::vector<Embedding>();
  // A model given as "m" becomes "models/m", while "models/m" is kept as is, so the prefix never
  // doubles.
  const std::string model_path =
      model_.starts_with(kModelsPrefix) ? model_ : std::string(kModelsPrefix) + model_;
  // Base "b/" and model "m" give "b/models/m:batchEmbedContents".
  const std::string url =
      std::string(llm::trim_trailing_slashes(base_url_)) + "/" + model_path + ":batchEmbedContents";
  // Sent even when empty: the service then answers with its own refusal.
  const llm::HeaderList headers = {{"x-goog-api-key", api_key_}};
  Json requests = Json::array();
  for (const std::string& text : texts) {
    Json part = Json::object();
    part["text"] = text;
    Json content = Json::object();
    content["parts"] = Json::array({std::move(part)});
    Json request = Json::object();
    request["model"] = model_path;
    request["content"] = std::move(content);
    requests.push_back(std::move(request));
  }
  Json body = Json::object();
  body["requests"] = std::move(requests);
  return exchange(*client_, url, headers, body, token, &decode_gemini,
                  kInvalidGeminiEmbeddingsResponse);
}

}  // namespace velmoran::rag
