/*
 * Exercises GeminiProvider end to end against a LoopbackServer: each test pushes scripted
 * responses, builds a provider whose base points at the server, calls chat or chat_stream, then
 * checks both the returned Result and the requests the server recorded. SetUp creates one
 * HttpClient per test, and every provider built by the fixture shares it. The fixture also holds a
 * fixed two-message conversation whose system message must travel as systemInstruction instead of
 * in contents. The cases pin the exact request bytes and headers, map failed statuses and
 * transport failures to error kinds, cancel a stalled stream, and run concurrent calls on one
 * provider.
 */
#include "velmoran/llm/gemini_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/gemini_test_support.h"
#include "support/loopback_server.h"
#include "velmoran/base/json.h"

namespace velmoran::llm {
namespace {

using gemini_test::describe;
using gemini_test::drain;
using gemini_test::event_texts;
using testing::LoopbackServer;
using testing::ScriptedResponse;

// Must appear verbatim in the request path, as kStreamTarget spells out.
constexpr std::string_view kModel = "gemini-2.5-flash";
// Target expected for a base ending in "/v1beta", with any trailing slashes trimmed and streaming
// requested in SSE form.
constexpr std::string_view kStreamTarget =
    "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse";
// One complete event with CRLF line ends carrying text, a STOP finish and usage metadata. The
// provider must turn it into text "Hi.", Usage{5, 2, 0, 0} and EndTurn, so the prompt and
// candidate counts become the first two counts and totalTokenCount (7) is kept nowhere.
const std::string kShortAnswer =
    "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"Hi.\"}],\"role\": "
    "\"model\"},\"finishReason\": \"STOP\",\"index\": 0}],\"usageMetadata\": "
    "{\"promptTokenCount\": 5,\"candidatesTokenCount\": 2,\"totalTokenCount\": 7}}\r\n\r\n";

class GeminiProviderTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so client_ is set whenever a test runs.
  void SetUp() override {
    auto client = HttpClient::create({std::chrono::seconds(10), std::chrono::seconds(10)});
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    client_ = std::move(client).value();
  }

  // Defaults give the plainest body: with no limit and Default effort, the request tests show that
  // generationConfig is left out.
  GeminiProvider provider(std::string api_base, std::string key = "test-key",
                          std::optional<std::uint32_t> max_tokens = std::nullopt,
                          config::Effort effort = config::Effort::Default) const {
    return GeminiProvider(std::move(api_base), std::move(key), std::string(kModel), max_tokens,
                          client_, effort);
  }

  // Sends the fixture's conversation with no tools and returns the provider's Result unchanged,
  // whether it is a success or an error.
  Result<LlmResponse> call(const GeminiProvider& gemini) const {
    return gemini.chat(messages_, {}, token_);
  }

  // Serves the pushed responses and records every request it receives, which requests() then
  // returns.
  LoopbackServer server_;
  std::shared_ptr<HttpClient> client_;
  // Only the stall test cancels this token; the other calls run with it never cancelled.
  CancellationToken token_;
  // The system message must not appear in contents; it is expected only as systemInstruction.
  const std::vector<Message> messages_{Message{Role::System, {TextBlock{"Be brief."}}},
                                       Message::user_text("Hello")};
};

TEST_F(GeminiProviderTest, SendsOnePostWithTheKeyHeaderAndTheBodyBytes) {
  const std::vector<ToolDefinition> tools = {make_tool_definition(
      "get_time", "Current time", json::parse(R"({"$schema":"s","type":"object"})").value())};
  // The second argument is the chunk size, so this single event reaches the client across several
  // 16-byte reads.
  server_.push(ScriptedResponse::event_stream(kShortAnswer, 16));
  // The doubled trailing slash must vanish, because the target is still compared to kStreamTarget;
  // 8192 and High must produce a generationConfig.
  const GeminiProvider gemini =
      provider(server_.url("/v1beta//"), "AIza-test", 8192, config::Effort::High);
  // The tool's top-level "$schema" must be missing from the declared parameters in the body
  // checked below.
  auto answer = gemini.chat(messages_, tools, token_);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer,
            (LlmResponse{{TextBlock{"Hi."}}, Usage{5, 2, 0, 0}, StopReason::Kind::EndTurn}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kStreamTarget);
  EXPECT_EQ(request.header_values("x-goog-api-key"), std::vector<std::string>{"AIza-test"});
  EXPECT_EQ(request.header_values("Content-Type"), std::vector<std::string>{"application/json"});
  // The content type goes first, then the client's own header.
  std::vector<std::string> names;
  // Only the two headers of interest are collected, in arrival order; any other headers the client
  // adds are ignored.
  for (const auto& [name, value] : request.headers) {
    if (name == "Content-Type" || name == "x-goog-api-key") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "x-goog-api-key"}));
  // The literal fixes key order: contents, tools, generationConfig, then systemInstruction, with
  // the system text sent under role "user".
  EXPECT_EQ(
      request.body,
      R"({"contents":[{"role":"user","parts":[{"text":"Hello"}]}],)"
      R"("tools":[{"functionDeclarations":[{"name":"get_time","description":"Current time","parametersJsonSchema":{"type":"object"}}]}],)"
      R"("generationConfig":{"maxOutputTokens":8192,"thinkingConfig":{"thinkingLevel":"high"}},)"
      R"("systemInstruction":{"role":"user","parts":[{"text":"Be brief."}]}})");
  // Ties the bytes on the wire to request_body's compact serialization, so the provider sends that
  // text without reformatting it.
  EXPECT_EQ(request.body, json::to_compact(gemini.request_body(messages_, tools)));
}

TEST_F(GeminiProviderTest, AnEmptyKeyIsStillSent) {
  server_.push(ScriptedResponse::event_stream(kShortAnswer, 1024));
  // An empty key is still sent as a header with an empty value instead of being left out.
  auto answer = call(provider(server_.url("/v1beta"), ""));
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  ASSERT_EQ(server_.requests().size(), 1U);
  EXPECT_EQ(server_.requests()[0].header_values("x-goog-api-key"), std::vector<std::string>{""});
  // request_headers holds only the key; Content-Type is not in this list, yet it reaches the wire
  // ahead of the key.
  EXPECT_EQ(provider("b", "").request_headers(), (HeaderList{HttpHeader{"x-goog-api-key", ""}}));
}

TEST_F(GeminiProviderTest, FailedStatusesBecomeHttpOrContextErrors) {
  const std::string overloaded =
      R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})";
  const std::string quota =
      R"({"error":{"code":429,"message":"You exceeded your current quota, please check your plan and billing details.","status":"RESOURCE_EXHAUSTED"}})";
  const std::string too_long =
      R"({"error":{"code":400,"message":"The input token count (1210348) exceeds the maximum number of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}})";
  const std::string bad_key =
      R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})";
  // status and retry_after are compared only for Http errors; for the other kinds, body is
  // compared with message().
  struct Case {
    const char* name;
    ScriptedResponse response;
    EngineError::Kind kind;
    std::uint16_t status;  // for Http
    std::string body;
    std::optional<RetryAfter> retry_after;
  };
  // Only the 400 about the token count and the 413 become ContextWindowExceeded; a 400 for a bad
  // key, a 529 and an unfollowed 302 stay Http errors. Retry-After "7" gives RetryAfter{7, 0},
  // while "soon" gives no value and no failure.
  const std::vector<Case> cases = {
      {"429 with Retry-After",
       ScriptedResponse::text(429, quota,
                              {{"Content-Type", "application/json"}, {"Retry-After", "7"}}),
       EngineError::Kind::Http, 429, quota, RetryAfter{7, 0}},
      {"429 with an unreadable Retry-After",
       ScriptedResponse::text(429, quota, {{"Retry-After", "soon"}}), EngineError::Kind::Http, 429,
       quota, std::nullopt},
      {"529", ScriptedResponse::text(529, "overloaded"), EngineError::Kind::Http, 529, "overloaded",
       std::nullopt},
      {"500", ScriptedResponse::text(500, "Internal error encountered."), EngineError::Kind::Http,
       500, "Internal error encountered.", std::nullopt},
      {"503", ScriptedResponse::text(503, overloaded, {{"Content-Type", "application/json"}}),
       EngineError::Kind::Http, 503, overloaded, std::nullopt},
      {"400 over the context window",
       ScriptedResponse::text(400, too_long, {{"Content-Type", "application/json; charset=UTF-8"}}),
       EngineError::Kind::ContextWindowExceeded, 0, too_long, std::nullopt},
      {"413", ScriptedResponse::text(413, ""), EngineError::Kind::ContextWindowExceeded, 0, "",
       std::nullopt},
      {"400 for another reason", ScriptedResponse::text(400, bad_key), EngineError::Kind::Http, 400,
       bad_key, std::nullopt},
      {"a redirect is not followed",
       ScriptedResponse::text(302, "", {{"Location", "https://example.com/"}}),
       EngineError::Kind::Http, 302, "", std::nullopt},
  };
  // Each row pushes one response and makes one call, so after the loop the request count equals
  // the row count.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    server_.push(row.response);
    auto answer = call(provider(server_.url("/v1beta")));
    // The text after << is built only when the assertion fails, which is exactly when answer holds
    // a value to dereference.
    ASSERT_FALSE(answer.has_value()) << describe(*answer);
    const EngineError& error = answer.error();
    ASSERT_EQ(error.kind(), row.kind) << error.to_string();
    if (row.kind == EngineError::Kind::Http) {
      // Asserted before http_status() is dereferenced below.
      ASSERT_NE(error.http_status(), nullptr);
      EXPECT_EQ(error.http_status()->status, row.status);
      EXPECT_EQ(error.http_status()->body, row.body);
      EXPECT_EQ(error.http_status()->retry_after, row.retry_after);
    } else {
      // For a context error the server body becomes the message, even when it is empty, as in the
      // 413 row.
      EXPECT_EQ(error.message(), row.body);
    }
  }
  // Nothing is retried here: one request per call.
  EXPECT_EQ(server_.requests().size(), cases.size());
}

TEST_F(GeminiProviderTest, TransportFailuresBecomeRequestErrors) {
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> response;  // absent: nothing listens
    std::string api_base;
    RequestError::Kind kind;
  };
  // The first 40 bytes of the event, in 8-byte chunks, after which the connection is cut, so the
  // body ends mid-event.
  ScriptedResponse cut = ScriptedResponse::event_stream(kShortAnswer.substr(0, 40), 8);
  cut.cut = true;
  // The first row targets a port with nothing listening. The second has no URL at all, and neither
  // row pushes a response.
  const std::vector<Case> cases = {
      {"nothing listens", std::nullopt,
       "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1beta",
       RequestError::Kind::Connect},
      {"an empty api_base is no URL", std::nullopt, "", RequestError::Kind::Builder},
      {"the body breaks off", cut, server_.url("/v1beta"), RequestError::Kind::Body},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.response) server_.push(*row.response);
    auto answer = call(provider(row.api_base));
    ASSERT_FALSE(answer.has_value()) << describe(*answer);
    ASSERT_EQ(answer.error().kind(), EngineError::Kind::Request) << answer.error().to_string();
    // The sub-kind is read only after the kind was asserted to be Request.
    EXPECT_EQ(answer.error().request()->kind, row.kind) << answer.error().to_string();
  }
}

TEST_F(GeminiProviderTest, CancellingAStalledStreamEndsTheCall) {
  // The response sends this one partial event in a single 1024-byte chunk and then holds the
  // connection open without ending the body.
  ScriptedResponse stalled = ScriptedResponse::event_stream(
      "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"Thinking about\"}]}}]}\r\n"
      "\r\n",
      1024);
  stalled.stall = true;
  server_.push(stalled);
  const GeminiProvider gemini = provider(server_.url("/v1beta"));
  // The sender moves into the worker thread and on into chat_stream; the receiver stays with the
  // test.
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  std::optional<Result<LlmResponse>> outcome;
  // chat_stream blocks until the stream ends, so it runs on its own thread while this thread reads
  // events and cancels.
  std::jthread caller([&, sender = std::move(events)]() mutable {
    outcome.emplace(gemini.chat_stream(messages_, {}, std::move(sender), token_));
  });
  // The first fragment arrives while the stream is still open; then nothing.
  auto first = stream.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(event_texts({*first}), std::vector<std::string>{"text:Thinking about"});
  // Cancelled from this thread; join then waits for chat_stream to return with the cancellation
  // error.
  token_.cancel();
  caller.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value()) << describe(**outcome);
  EXPECT_EQ(outcome->error().kind(), EngineError::Kind::Request);
  EXPECT_EQ(outcome->error().request()->message, kRequestCancelled);
  // The sender was released with the call.
  EXPECT_TRUE(drain(stream).empty());
  // The status is Closed only once every sender is gone and the queue is empty, which the drain
  // above guarantees.
  EXPECT_EQ(stream.try_recv().status(), WaitStatus::Closed);
}

TEST_F(GeminiProviderTest, ConcurrentCallsShareOneProvider) {
  constexpr int kCalls = 8;
  for (int call_idx = 0; call_idx < kCalls; ++call_idx) {
    // All eight responses are pushed before any call and are identical, so it does not matter
    // which call gets which one.
    server_.push(ScriptedResponse::event_stream(
        "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"answer\"}]},"
        "\"finishReason\": \"STOP\"}]}\r\n\r\n",
        5));
  }
  // One const provider shared by all threads, over the fixture's shared client.
  const auto gemini =
      std::make_shared<const GeminiProvider>(server_.url("/v1beta"), "k", std::string(kModel),
                                             std::nullopt, client_, config::Effort::Default);
  std::vector<std::optional<Result<LlmResponse>>> outcomes(kCalls);
  {
    // The threads live in an inner scope: leaving it joins every jthread before the outcomes are
    // read.
    std::vector<std::jthread> callers;
    for (int call_idx = 0; call_idx < kCalls; ++call_idx) {
      // Each thread writes only its own slot of outcomes, so no two threads touch the same
      // optional.
      callers.emplace_back([&, call_idx] { outcomes[call_idx].emplace(call(*gemini)); });
    }
  }
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().to_string();
    // This response has no usageMetadata, so usage is expected to be empty.
    EXPECT_EQ(**outcome,
              (LlmResponse{{TextBlock{"answer"}}, std::nullopt, StopReason::Kind::EndTurn}));
  }
}

}  // namespace
}  // namespace velmoran::llm
