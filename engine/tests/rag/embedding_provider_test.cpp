/*
 * Exercises the two embedding clients, OpenAiEmbedder and GeminiEmbedder, against a LoopbackServer
 * that replays answers queued with push and records every request it receives. Each test builds a
 * fresh server, queues answers in the order the client will ask for them, and calls embed through
 * the shared EmbeddingProvider interface. It then checks both the vectors or error returned and
 * the recorded requests (target, body, headers). Together the tests fix each provider's wire
 * format, how answers are parsed and ordered, and how HTTP, parse and transport failures map onto
 * EngineError kinds.
 */
#include "velmoran/rag/embedding/embedding_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rag/rag_test_support.h"

namespace velmoran::rag {
namespace {

using testing::gemini_body;
using testing::LoopbackServer;
using testing::openai_body;
using testing::ScriptedResponse;
using testing::test_client;
using velmoran::testing::closed_port;

// The second text keeps its leading and trailing spaces and an inner comma, so the request-body
// checks show that texts are sent exactly as given, with no trimming.
const std::vector<std::string> kTwoTexts = {"first text", " second, untrimmed "};

// Passes a fresh, never-cancelled token, so each test reads as a plain call on the provider
// interface.
Result<std::vector<Embedding>> embed(const EmbeddingProvider& embedder,
                                     const std::vector<std::string>& texts) {
  return embedder.embed(texts, CancellationToken());
}

// No answers are queued, so any request would go unanswered. The final check on requests() shows
// that an empty input list returns an empty result without touching the network, for both
// providers.
TEST(Embedders, EmptyListMakesNoRequest) {
  LoopbackServer server;
  OpenAiEmbedder openai(server.url("/v1"), "k", "m", test_client());
  GeminiEmbedder gemini(server.url("/v1beta"), "k", "m", test_client());
  // Both clients are driven through base-class pointers, so the same checks cover each
  // implementation.
  for (const EmbeddingProvider* embedder : {static_cast<const EmbeddingProvider*>(&openai),
                                            static_cast<const EmbeddingProvider*>(&gemini)}) {
    auto vectors = embed(*embedder, {});
    ASSERT_TRUE(vectors.has_value());
    EXPECT_TRUE(vectors->empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

// Runs once for zero, one and two trailing slashes. Each run has its own server, so the recorded
// list holds exactly that run's two calls. The expected targets show that extra slashes on the
// base are stripped before the path is appended.
TEST(Embedders, TrailingSlashesOfTheBaseAreDropped) {
  for (const char* slashes : {"", "/", "//"}) {
    SCOPED_TRACE(slashes);
    LoopbackServer server;
    // Answers are queued in call order: the first serves the OpenAI call and the second the Gemini
    // call.
    server.push(ScriptedResponse::text(200, openai_body({{1, 2}})));
    server.push(ScriptedResponse::text(200, gemini_body({{1, 2}})));
    OpenAiEmbedder openai(server.url("/v1") + slashes, "k", "text-embedding-3-small",
                          test_client());
    GeminiEmbedder gemini(server.url("/v1beta") + slashes, "k", "text-embedding-004",
                          test_client());
    ASSERT_TRUE(embed(openai, {"a"}).has_value());
    ASSERT_TRUE(embed(gemini, {"a"}).has_value());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, "/v1/embeddings");
    // Gemini's target is built from the base, the model name with a models/ prefix, and the
    // batchEmbedContents action.
    EXPECT_EQ(requests[1].target, "/v1beta/models/text-embedding-004:batchEmbedContents");
  }
}

// One request carries both texts, and the two vectors come back in input order.
TEST(OpenAiEmbedder, SendsModelAndTextsUnchangedWithTheBearerKey) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, openai_body({{0.5F, 1}, {-2, 0.25F}})));
  OpenAiEmbedder embedder(server.url("/v1"), "sk-test", "text-embedding-3-small", test_client());
  auto vectors = embed(embedder, kTwoTexts);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().to_string();
  EXPECT_EQ(*vectors, (std::vector<Embedding>{{0.5F, 1}, {-2, 0.25F}}));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // The body holds the model and the texts verbatim, in their original order, as one JSON object.
  EXPECT_EQ(request.body,
            R"({"model":"text-embedding-3-small","input":["first text"," second, untrimmed "]})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(embedder.model(), "text-embedding-3-small");
}

// With an empty key the OpenAI client leaves out the authorization header entirely, unlike Gemini,
// which still sends its key header with an empty value.
TEST(OpenAiEmbedder, EmptyKeySendsNoAuthorizationHeader) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, openai_body({{1}})));
  OpenAiEmbedder embedder(server.url("/v1"), "", "nomic-embed-text", test_client());
  ASSERT_TRUE(embed(embedder, {"a"}).has_value());
  EXPECT_FALSE(server.requests().at(0).header("authorization").has_value());
}

// The answer lists items out of order, with keys in varying order and extra fields (object,
// usage). The result must be ordered by each item's index, and the extra fields are ignored.
TEST(OpenAiEmbedder, VectorsComeInIndexOrder) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(
      200, R"({"data":[{"index":2,"embedding":[2]},{"embedding":[0],"index":0},)"
           R"({"index":1,"embedding":[1],"object":"embedding"}],"usage":{"total_tokens":3}})"));
  OpenAiEmbedder embedder(server.url("/v1"), "k", "m", test_client());
  auto vectors = embed(embedder, {"a", "b", "c"});
  ASSERT_TRUE(vectors.has_value()) << vectors.error().to_string();
  EXPECT_EQ(*vectors, (std::vector<Embedding>{{0}, {1}, {2}}));
}

// Every row must fail with a Parse error whose message is a fixed prefix plus the parser's own
// reason. The reasons also show that duplicate keys, negative indexes and text after the JSON
// value are rejected rather than tolerated.
TEST(OpenAiEmbedder, MalformedAnswerFailsTheWholeCall) {
  struct Case {
    const char* name;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"item without index", R"({"data":[{"embedding":[1]},{"embedding":[2],"index":1}]})",
       "missing field `index`"},
      {"item without embedding", R"({"data":[{"index":0}]})", "missing field `embedding`"},
      {"no data", R"({"object":"list"})", "missing field `data`"},
      {"data twice", R"({"data":[],"data":[]})", "duplicate field `data`"},
      {"number for the list", R"({"data":[{"index":0,"embedding":5}]})",
       "invalid type: integer `5`, expected a sequence"},
      {"text in the vector", R"({"data":[{"index":0,"embedding":[1,"x"]}]})",
       "invalid type: string \"x\", expected f32"},
      {"negative index", R"({"data":[{"index":-1,"embedding":[1]}]})",
       "invalid value: integer `-1`, expected u64"},
      {"not JSON", "upstream hiccup", "expected value at line 1 column 1"},
      {"characters after the value", R"({"data":[]} x)", "trailing characters at line 1 column 13"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LoopbackServer server;
    server.push(ScriptedResponse::text(200, row.body));
    OpenAiEmbedder embedder(server.url("/v1"), "k", "m", test_client());
    auto vectors = embed(embedder, {"a"});
    ASSERT_FALSE(vectors.has_value());
    EXPECT_EQ(vectors.error().kind(), EngineError::Kind::Parse);
    // message() holds the text without the kind, while to_string() adds the kind's label in front.
    EXPECT_EQ(vectors.error().message(), "invalid embeddings response: " + row.reason);
    EXPECT_EQ(vectors.error().to_string(),
              "Parse error: invalid embeddings response: " + row.reason);
  }
}

// Integer literals are accepted as f32 values. 1e40 is beyond float's range and becomes infinity
// rather than an error, so the vector keeps all four entries.
TEST(OpenAiEmbedder, IntegersAreVectorValuesToo) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, R"({"data":[{"index":0,"embedding":[1,0,-3,1e40]}]})"));
  OpenAiEmbedder embedder(server.url("/v1"), "k", "m", test_client());
  auto vectors = embed(embedder, {"a"});
  ASSERT_TRUE(vectors.has_value()) << vectors.error().to_string();
  ASSERT_EQ(vectors->at(0).size(), 4U);
  EXPECT_EQ(vectors->at(0)[2], -3.0F);
  EXPECT_TRUE(std::isinf(vectors->at(0)[3]));
}

// Both texts travel in a single HTTP request whose requests array has one entry per text, each
// naming the model with the models/ prefix and wrapping the text in content.parts.
TEST(GeminiEmbedder, SendsOneRequestPerTextAndAnEmptyKeyHeader) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, gemini_body({{1, 2}, {3, 4}})));
  GeminiEmbedder embedder(server.url("/v1beta"), "", "text-embedding-004", test_client());
  auto vectors = embed(embedder, kTwoTexts);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().to_string();
  EXPECT_EQ(*vectors, (std::vector<Embedding>{{1, 2}, {3, 4}}));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.body,
            R"({"requests":[{"model":"models/text-embedding-004","content":{"parts":[{"text":)"
            R"("first text"}]}},{"model":"models/text-embedding-004","content":{"parts":[{)"
            R"("text":" second, untrimmed "}]}}]})");
  // An empty key is still sent in x-goog-api-key, with an empty value, and no authorization header
  // is added.
  EXPECT_EQ(request.header("x-goog-api-key"), "");
  EXPECT_FALSE(request.header("authorization").has_value());
  EXPECT_EQ(embedder.model(), "text-embedding-004");
}

// A model that already carries the models/ prefix is not prefixed again in either the target or
// the body, and model() reports the configured string unchanged. The trailing slash on the base is
// dropped as well.
TEST(GeminiEmbedder, ModelWithThePrefixIsSentOnceAndReportedAsConfigured) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, gemini_body({{1}})));
  GeminiEmbedder embedder(server.url("/v1beta/"), "key-1", "models/gemini-embedding-001",
                          test_client());
  ASSERT_TRUE(embed(embedder, {"a"}).has_value());
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1beta/models/gemini-embedding-001:batchEmbedContents");
  EXPECT_NE(request.body.find(R"("model":"models/gemini-embedding-001")"), std::string::npos);
  EXPECT_EQ(request.header("x-goog-api-key"), "key-1");
  EXPECT_EQ(embedder.model(), "models/gemini-embedding-001");
}

// Gemini returns every vector of the answer as given, three for two inputs here. Count mismatches
// are reported by embed_with_retry instead, as an Api error.
TEST(GeminiEmbedder, ReturnsEveryVectorOfTheAnswerInItsOrder) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, gemini_body({{3}, {1}, {2}})));
  GeminiEmbedder embedder(server.url("/v1beta"), "k", "m", test_client());
  auto vectors = embed(embedder, {"a", "b"});
  ASSERT_TRUE(vectors.has_value());
  EXPECT_EQ(*vectors, (std::vector<Embedding>{{3}, {1}, {2}}));
}

// An object keyed value instead of values fails with a message that names Gemini, which sets it
// apart from the OpenAI parse error.
TEST(GeminiEmbedder, MalformedAnswerHasItsOwnText) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, R"({"embeddings":[{"value":[1]}]})"));
  GeminiEmbedder embedder(server.url("/v1beta"), "k", "m", test_client());
  auto vectors = embed(embedder, {"a"});
  ASSERT_FALSE(vectors.has_value());
  EXPECT_EQ(vectors.error().kind(), EngineError::Kind::Parse);
  EXPECT_EQ(vectors.error().message(),
            "invalid Gemini embeddings response: missing field `values`");
}

// Redirects are not followed: 301 and 302 fail like 401, keeping the status and body. Only the 429
// row's Retry-After header is read into the error, as seven seconds and zero nanoseconds.
TEST(Embedders, StatusOutsideSuccessIsAnHttpError) {
  struct Case {
    std::uint16_t status;
    velmoran::testing::HeaderPairs headers;
    std::optional<RetryAfter> retry_after;
  };
  const Case cases[] = {
      {301, {{"Location", "https://elsewhere.example/"}}, std::nullopt},
      {302, {{"Location", "/v2/embeddings"}}, std::nullopt},
      {401, {}, std::nullopt},
      {429, {{"Retry-After", "7"}}, RetryAfter{7, 0}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.status);
    LoopbackServer server;
    // Two identical answers are queued because each row calls both clients once. The final count
    // of two confirms that neither client retried or followed a Location header.
    server.push(ScriptedResponse::text(row.status, "refused", row.headers));
    server.push(ScriptedResponse::text(row.status, "refused", row.headers));
    OpenAiEmbedder openai(server.url("/v1"), "", "m", test_client());
    GeminiEmbedder gemini(server.url("/v1beta"), "", "m", test_client());
    for (const EmbeddingProvider* embedder : {static_cast<const EmbeddingProvider*>(&openai),
                                              static_cast<const EmbeddingProvider*>(&gemini)}) {
      auto vectors = embed(*embedder, {"a"});
      ASSERT_FALSE(vectors.has_value());
      ASSERT_EQ(vectors.error().kind(), EngineError::Kind::Http);
      EXPECT_EQ(vectors.error().http_status()->status, row.status);
      EXPECT_EQ(vectors.error().http_status()->body, "refused");
      EXPECT_EQ(vectors.error().http_status()->retry_after, row.retry_after);
    }
    EXPECT_EQ(server.requests().size(), 2U);
  }
}

// A closed port gives a Connect request error. A key containing a newline cannot go into a header,
// so the request fails while being built (Builder) before anything is sent. The error text must
// not contain the key.
TEST(Embedders, TransportFailuresAreRequestErrorsWithoutTheKey) {
  OpenAiEmbedder refused("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1", "", "m",
                         test_client());
  auto unreachable = embed(refused, {"a"});
  ASSERT_FALSE(unreachable.has_value());
  ASSERT_EQ(unreachable.error().kind(), EngineError::Kind::Request);
  EXPECT_EQ(unreachable.error().request()->kind, RequestError::Kind::Connect);

  LoopbackServer server;
  OpenAiEmbedder bad_key(server.url("/v1"), "sk-secret\n", "m", test_client());
  auto refused_key = embed(bad_key, {"a"});
  ASSERT_FALSE(refused_key.has_value());
  ASSERT_EQ(refused_key.error().kind(), EngineError::Kind::Request);
  EXPECT_EQ(refused_key.error().request()->kind, RequestError::Kind::Builder);
  EXPECT_EQ(refused_key.error().to_string().find("sk-secret"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velmoran::rag
