/*
 * Tests embed_with_retry and is_retryable_embedding_error: which failures count as transient, how
 * texts are cut into slices of at most 64 per request, how many attempts each slice gets, and how
 * long it waits between them. A RecordingClock lists every requested wait in sleeps(), so waits
 * are checked as exact millisecond lists. A ManualClock is used where the test must know the call
 * is blocked inside a wait so it can cancel it. Responses queued on the LoopbackServer script each
 * attempt in order.
 */
#include "velmoran/rag/embedding/embedding_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rag/rag_test_support.h"
#include "velmoran/base/task.h"

namespace velmoran::rag {
namespace {

using std::chrono::milliseconds;
using testing::distinct_vectors;
using testing::input_counts;
using testing::LoopbackServer;
using testing::openai_answer;
using testing::RecordingClock;
using testing::request_inputs;
using testing::ScriptedResponse;
using testing::test_client;

// The texts are distinct and numbered, so the last slice's final input can be matched against the
// last text.
std::vector<std::string> numbered_texts(std::size_t count) {
  std::vector<std::string> texts;
  for (std::size_t index = 0; index < count; ++index)
    texts.push_back("text " + std::to_string(index));
  return texts;
}

// Shorthand for a scripted non-success answer. The default body lets tests that care only about
// the status leave it out.
ScriptedResponse status(std::uint16_t code, std::string body = "busy",
                        velmoran::testing::HeaderPairs headers = {}) {
  return ScriptedResponse::text(code, std::move(body), std::move(headers));
}

// The rows mark the boundary. Time-outs, refused connections, incomplete responses, 429, 500, 502
// to 504 and 529 are retried. 501, other 4xx, parse, API, database and cancellation errors are
// final. A Retry-After of up to exactly ten seconds stays retryable, while 10 s plus 1 ns, or 11
// s, makes the error final.
TEST(IsRetryableEmbeddingError, TransientFailuresOnly) {
  struct Case {
    const char* name;
    EngineError error;
    bool retryable;
  };
  const Case cases[] = {
      {"time-out", RequestError{RequestError::Kind::Timeout, "timed out"}, true},
      {"no connection", RequestError{RequestError::Kind::Connect, "refused"}, true},
      {"body broke off", RequestError{RequestError::Kind::Body, "closed"}, false},
      {"other client failure", RequestError{RequestError::Kind::Other, "?"}, false},
      {"bad request line", RequestError{RequestError::Kind::Builder, "bad url"}, false},
      {"incomplete response", EngineError::incomplete_response("cut"), true},
      {"429", EngineError::http(429, ""), true},
      {"500", EngineError::http(500, ""), true},
      {"502", EngineError::http(502, ""), true},
      {"503", EngineError::http(503, ""), true},
      {"504", EngineError::http(504, ""), true},
      {"529", EngineError::http(529, ""), true},
      {"501", EngineError::http(501, ""), false},
      {"400", EngineError::http(400, ""), false},
      {"401", EngineError::http(401, ""), false},
      {"429 after 0 s", EngineError::http(429, "", RetryAfter{0, 0}), true},
      {"429 after 10 s", EngineError::http(429, "", RetryAfter{10, 0}), true},
      {"429 after 10 s and 1 ns", EngineError::http(429, "", RetryAfter{10, 1}), false},
      {"503 after 11 s", EngineError::http(503, "", RetryAfter{11, 0}), false},
      {"parse", EngineError::parse("invalid embeddings response: x"), false},
      {"count mismatch", EngineError::api("embeddings provider returned 1 vectors for 2 inputs"),
       false},
      {"database", EngineError::database("locked"), false},
      {"cancelled", TaskJoinError{TaskJoinError::Kind::Cancelled}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_retryable_embedding_error(row.error), row.retryable);
  }
}

// Shares one server, an OpenAI client aimed at it and a recording clock. Members are initialised
// in declaration order, so server_ exists before embedder_ reads its URL.
class EmbedWithRetry : public ::testing::Test {
 protected:
  Result<std::vector<Embedding>> call(const std::vector<std::string>& texts) {
    // Uses a fresh token, so these calls are never cancelled.
    return embed_with_retry(embedder_, texts, clock_, CancellationToken());
  }

  LoopbackServer server_;
  OpenAiEmbedder embedder_{server_.url("/v1"), "", "m", test_client()};
  RecordingClock clock_;
};

TEST_F(EmbedWithRetry, NoTextsMakeNoRequest) {
  auto vectors = call({});
  ASSERT_TRUE(vectors.has_value());
  EXPECT_TRUE(vectors->empty());
  EXPECT_TRUE(server_.requests().empty());
}

// 130 texts go out as slices of 64, 64 and 2. The seed advances by each slice's size, so the
// answers together must equal distinct_vectors(130, 8), which shows the slices' vectors are joined
// in order. No row waits, so the shared clock ends with no sleeps.
TEST_F(EmbedWithRetry, TextsGoOutInSlicesOfAtMost64InOrder) {
  struct Case {
    std::size_t texts;
    std::vector<std::size_t> requests;
  };
  const Case cases[] = {{1, {1}}, {64, {64}}, {65, {64, 1}}, {130, {64, 64, 2}}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.texts);
    LoopbackServer server;
    OpenAiEmbedder embedder(server.url("/v1"), "", "m", test_client());
    std::size_t seed = 0;
    for (std::size_t size : row.requests) {
      server.push(openai_answer(size, 8, seed));
      seed += size;
    }
    const auto texts = numbered_texts(row.texts);
    auto vectors = embed_with_retry(embedder, texts, clock_, CancellationToken());
    ASSERT_TRUE(vectors.has_value()) << vectors.error().to_string();
    EXPECT_EQ(*vectors, distinct_vectors(row.texts, 8));
    EXPECT_EQ(input_counts(server), row.requests);
    // The final request's last input must be the final text, so no text is dropped or reordered at
    // a slice boundary.
    EXPECT_EQ(request_inputs(server, row.requests.size() - 1).back(), texts.back());
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

// Three attempts in all: 500 ms after the first failure, 1000 ms after the second, and no wait
// after the third. The call then gives up and returns the last error, the one with body third.
TEST_F(EmbedWithRetry, ThreeTransientFailuresWaitHalfASecondThenASecondAndFail) {
  server_.push(status(503, "first"));
  server_.push(status(503, "second"));
  server_.push(status(503, "third"));
  auto vectors = call({"a"});
  ASSERT_FALSE(vectors.has_value());
  ASSERT_EQ(vectors.error().kind(), EngineError::Kind::Http);
  EXPECT_EQ(vectors.error().http_status()->body, "third");
  EXPECT_EQ(server_.requests().size(), 3U);
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
}

// A Retry-After of ten seconds replaces the usual back-off, so the only recorded wait is 10000 ms.
// In the second call eleven seconds makes the 429 final: one more request, no new wait, and three
// requests overall.
TEST_F(EmbedWithRetry, RetryAfterOfTenSecondsIsWaitedForAndElevenIsNot) {
  server_.push(status(429, "slow down", {{"Retry-After", "10"}}));
  server_.push(openai_answer(1));
  auto honoured = call({"a"});
  ASSERT_TRUE(honoured.has_value()) << honoured.error().to_string();
  EXPECT_EQ(clock_.sleeps(), std::vector<milliseconds>{milliseconds(10000)});

  server_.push(status(429, "slow down", {{"Retry-After", "11"}}));
  auto refused = call({"a"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().http_status()->status, 429);
  EXPECT_EQ(server_.requests().size(), 3U);
  EXPECT_EQ(clock_.sleeps().size(), 1U);
}

// Each row uses its own server and clock, so exactly one request and no sleeps can be asserted for
// each row.
TEST_F(EmbedWithRetry, FinalFailuresAreNotRepeated) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    EngineError::Kind kind;
  };
  const Case cases[] = {
      {"bad request", status(400, "bad input"), EngineError::Kind::Http},
      {"unauthorised", status(401, "no key"), EngineError::Kind::Http},
      {"unreadable body", ScriptedResponse::text(200, "<html>"), EngineError::Kind::Parse},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LoopbackServer server;
    OpenAiEmbedder embedder(server.url("/v1"), "", "m", test_client());
    server.push(row.response);
    RecordingClock clock;
    auto vectors = embed_with_retry(embedder, numbered_texts(1), clock, CancellationToken());
    ASSERT_FALSE(vectors.has_value());
    EXPECT_EQ(vectors.error().kind(), row.kind);
    EXPECT_EQ(server.requests().size(), 1U);
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

// 63 vectors for 64 inputs is an Api error that names both counts, raised after a single request.
TEST_F(EmbedWithRetry, WrongNumberOfVectorsIsAnApiErrorWithoutRetry) {
  server_.push(openai_answer(63));
  auto vectors = call(numbered_texts(64));
  ASSERT_FALSE(vectors.has_value());
  EXPECT_EQ(vectors.error().kind(), EngineError::Kind::Api);
  EXPECT_EQ(vectors.error().message(), "embeddings provider returned 63 vectors for 64 inputs");
  EXPECT_EQ(vectors.error().to_string(),
            "API error: embeddings provider returned 63 vectors for 64 inputs");
  EXPECT_EQ(server_.requests().size(), 1U);
}

// With 70 texts the first slice of 64 succeeds, but the second, of 6, meets a final 400. The whole
// call fails, and the 64 vectors already received are not returned.
TEST_F(EmbedWithRetry, LaterSliceFailingForGoodDropsEverything) {
  server_.push(openai_answer(64));
  server_.push(status(400, "too long"));
  auto vectors = call(numbered_texts(70));
  ASSERT_FALSE(vectors.has_value());
  EXPECT_EQ(vectors.error().http_status()->status, 400);
  EXPECT_EQ(input_counts(server_), (std::vector<std::size_t>{64, 6}));
}

// Both slices (64 texts, then 1) meet 502, then 504, then success, and each gets the full 500 ms
// and 1000 ms waits. Retries are counted per slice, not per call.
TEST_F(EmbedWithRetry, EachSliceHasItsOwnTwoRetries) {
  for (std::size_t size : {std::size_t{64}, std::size_t{1}}) {
    server_.push(status(502));
    server_.push(status(504));
    server_.push(openai_answer(size));
  }
  auto vectors = call(numbered_texts(65));
  ASSERT_TRUE(vectors.has_value()) << vectors.error().to_string();
  EXPECT_EQ(vectors->size(), 65U);
  EXPECT_EQ(input_counts(server_), (std::vector<std::size_t>{64, 64, 64, 1, 1, 1}));
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000),
                                                        milliseconds(500), milliseconds(1000)}));
}

// Nothing listens on the closed port, so all three attempts fail to connect. The last Connect
// error is returned after the two waits.
TEST_F(EmbedWithRetry, RefusedConnectionIsRetried) {
  OpenAiEmbedder refused("http://127.0.0.1:" + std::to_string(velmoran::testing::closed_port()), "",
                         "m", test_client());
  auto vectors = embed_with_retry(refused, numbered_texts(1), clock_, CancellationToken());
  ASSERT_FALSE(vectors.has_value());
  EXPECT_EQ(vectors.error().request()->kind, RequestError::Kind::Connect);
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
}

// The client's 100 ms limit makes both silent answers time out. The third attempt succeeds after
// the usual two waits.
TEST_F(EmbedWithRetry, ReadTimeOutIsRetried) {
  auto client = llm::HttpClient::create({std::chrono::seconds(5), milliseconds(100)});
  ASSERT_TRUE(client.has_value());
  OpenAiEmbedder slow(server_.url("/v1"), "", "m", *client);
  ScriptedResponse silent;
  silent.silent = true;
  server_.push(silent);
  server_.push(silent);
  server_.push(openai_answer(1));
  auto vectors = embed_with_retry(slow, numbered_texts(1), clock_, CancellationToken());
  ASSERT_TRUE(vectors.has_value()) << vectors.error().to_string();
  EXPECT_EQ(server_.requests().size(), 3U);
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
}

// wait_for_sleepers blocks until the task is inside its first back-off wait. Cancelling then ends
// that wait, and the call returns a Cancelled TaskJoin error without a second request.
TEST_F(EmbedWithRetry, CancellingDuringTheWaitEndsTheCall) {
  ManualClock clock;
  CancellationToken token;
  server_.push(status(503));
  auto task = spawn([&] { return embed_with_retry(embedder_, numbered_texts(1), clock, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  token.cancel();
  auto vectors = task.join();
  ASSERT_FALSE(vectors.has_value());
  ASSERT_EQ(vectors.error().kind(), EngineError::Kind::TaskJoin);
  EXPECT_EQ(vectors.error().task_join()->kind, TaskJoinError::Kind::Cancelled);
  EXPECT_EQ(server_.requests().size(), 1U);
}

}  // namespace
}  // namespace velmoran::rag
