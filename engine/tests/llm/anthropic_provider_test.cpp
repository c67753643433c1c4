#include "velmoran/llm/anthropic_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "llm/anthropic_test_support.h"
#include "support/loopback_server.h"

namespace velmoran::llm {
namespace {

using anthropic_test::describe;
using anthropic_test::drain;
using anthropic_test::read_fixture;
using anthropic_test::recordings;
using config::Effort;
using std::chrono::seconds;
using testing::BodyFraming;
using testing::LoopbackServer;
using testing::ScriptedResponse;

// Generous bound for "did not hang"; never a performance figure.
constexpr auto kNoHang = seconds(10);

// --- URL --------------------------------------------------------------------

TEST(AnthropicMessagesUrlTest, DropsEveryTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.anthropic.com/v1", "https://api.anthropic.com/v1/messages"},
      {"https://api.anthropic.com/v1/", "https://api.anthropic.com/v1/messages"},
      {"https://api.anthropic.com/v1//", "https://api.anthropic.com/v1/messages"},
      {"http://127.0.0.1:8080/proxy/v1///", "http://127.0.0.1:8080/proxy/v1/messages"},
      {"///", "/messages"},
      {"", "/messages"},
  };
  for (const auto& [base, url] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(anthropic_messages_url(base), url);
  }
}

// --- Request body -------------------------------------------------------------

Message system(std::vector<ContentBlock> content) {
  return {Role::System, std::move(content)};
}
Message user(std::vector<ContentBlock> content) {
  return {Role::User, std::move(content)};
}
Message assistant(std::vector<ContentBlock> content) {
  return {Role::Assistant, std::move(content)};
}
Message tool(std::vector<ContentBlock> content) {
  return {Role::Tool, std::move(content)};
}

ToolUseBlock call(std::string id, std::string name, std::string arguments) {
  return {std::move(id), std::move(name), std::move(arguments), std::nullopt};
}
ToolResultBlock result(std::string id, std::string content, bool is_error = false) {
  return {std::move(id), "read_file", std::move(content), is_error};
}

const std::vector<ToolDefinition> kTools{
    make_tool_definition("read_file", "Read a file",
                         json::Json::parse(R"({"type":"object","properties":{"path":)"
                                           R"({"type":"string"}},"required":["path"]})")),
    make_tool_definition("now", "The time", json::Json::parse(R"({"type":"object"})")),
};

TEST(AnthropicRequestTest, BodyBytes) {
  struct Case {
    const char* name;
    Effort effort;
    std::uint32_t max_tokens;
    std::vector<Message> messages;
    std::vector<ToolDefinition> tools;
    std::string body;
  };
  const std::string head = R"({"model":"claude-sonnet-4-5","max_tokens":16000,"stream":true,)";
  const std::string hi = R"({"role":"user","content":[{"type":"text","text":"hi"}]})";
  const Case cases[] = {
      {"one user message, effort default: no thinking, no output_config",
       Effort::Default,
       16000,
       {Message::user_text("hi")},
       {},
       head + R"("messages":[)" + hi + "]}"},
      {"effort high puts thinking and output_config last, after the tools",
       Effort::High,
       16000,
       {Message::user_text("hi")},
       kTools,
       head + R"("messages":[)" + hi +
           R"(],"tools":[{"name":"read_file","description":"Read a file","input_schema":)"
           R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}},)"
           R"({"name":"now","description":"The time","input_schema":{"type":"object"}}],)"
           R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"}})"},
      {"effort low",
       Effort::Low,
       16000,
       {Message::user_text("hi")},
       {},
       head + R"("messages":[)" + hi +
           R"(],"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"low"}})"},
      {"effort medium and another max_tokens",
       Effort::Medium,
       1024,
       {Message::user_text("hi")},
       {},
       R"({"model":"claude-sonnet-4-5","max_tokens":1024,"stream":true,"messages":[)" + hi +
           R"(],"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"medium"}})"},
      {"system texts: blocks concatenated, messages joined by two line feeds, empty ones skipped",
       Effort::Default,
       16000,
       {system({TextBlock{"A"}}), system({TextBlock{""}}), Message::user_text("hi"),
        system({TextBlock{"x"}, ImageBlock{"AAAA", "image/png"}, TextBlock{"y"}})},
       {},
       head + R"("system":"A\n\nxy","messages":[)" + hi + "]}"},
      {"system messages only",
       Effort::Default,
       16000,
       {system({TextBlock{"S"}})},
       {},
       head + R"("system":"S","messages":[]})"},
      {"only empty system text: no system key",
       Effort::Default,
       16000,
       {system({TextBlock{""}}), system({}), Message::user_text("hi")},
       {},
       head + R"("messages":[)" + hi + "]}"},
      {"user then user stay two messages; images keep their place",
       Effort::Default,
       16000,
       {Message::user_text("hi"),
        user({ImageBlock{"iVBORw0KGgo=", "image/png"}, TextBlock{""}, TextBlock{"what is this?"},
              ToolResultBlock{"t", "n", "dropped", false}})},
       {},
       head + R"("messages":[)" + hi +
           R"(,{"role":"user","content":[{"type":"image","source":{"type":"base64",)"
           R"("media_type":"image/png","data":"iVBORw0KGgo="}},{"type":"text","text":""},)"
           R"({"type":"text","text":"what is this?"}]}]})"},
      {"user message of only a tool result becomes one empty text",
       Effort::Default,
       16000,
       {user({ToolResultBlock{"t", "n", "x", false}}), user({})},
       {},
       head + R"("messages":[{"role":"user","content":[{"type":"text","text":""}]},)"
              R"({"role":"user","content":[{"type":"text","text":""}]}]})"},
      {"tool results after an assistant share one user message; a user message stays apart",
       Effort::Default,
       16000,
       {Message::user_text("hi"),
        assistant({TextBlock{"Reading."}, call("t1", "read_file", R"({"path":"a"})"),
                   call("t2", "read_file", R"({"path":"b"})")}),
        tool({result("t1", "A")}), tool({result("t2", "no such file", true)}),
        Message::user_text("thanks")},
       {},
       head + R"("messages":[)" + hi +
           R"(,{"role":"assistant","content":[{"type":"text","text":"Reading."},)"
           R"({"type":"tool_use","id":"t1","name":"read_file","input":{"path":"a"}},)"
           R"({"type":"tool_use","id":"t2","name":"read_file","input":{"path":"b"}}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"A"},)"
           R"({"type":"tool_result","tool_use_id":"t2","content":"no such file","is_error":true}]},)"
           R"({"role":"user","content":[{"type":"text","text":"thanks"}]}]})"},
      {"tool results join a preceding user message; other blocks of a tool message are ignored",
       Effort::Default,
       16000,
       {Message::user_text("hi"), tool({TextBlock{"ignored"}, result("t1", "A")}), tool({}),
        tool({result("t2", "B")})},
       {},
       head + R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"},)"
              R"({"type":"tool_result","tool_use_id":"t1","content":"A"},)"
              R"({"type":"tool_result","tool_use_id":"t2","content":"B"}]}]})"},
      {"a tool result first in the conversation starts a user message",
       Effort::Default,
       16000,
       {tool({result("t0", "early")})},
       {},
       head + R"("messages":[{"role":"user","content":[)"
              R"({"type":"tool_result","tool_use_id":"t0","content":"early"}]}]})"},
      {"assistant blocks: signed thinking, redacted thinking, texts and calls in order",
       Effort::Default,
       16000,
       {assistant({ThinkingBlock{"unsigned", std::nullopt}, ThinkingBlock{"plan", "sig=="},
                   ThinkingBlock{"", ""}, RedactedThinkingBlock{"opaque"}, TextBlock{""},
                   ImageBlock{"AAAA", "image/png"}, TextBlock{"Done."},
                   ToolResultBlock{"t", "n", "c", false},
                   ToolUseBlock{"t9", "now", "{}", "tool-sig"}})},
       {},
       head + R"("messages":[{"role":"assistant","content":[)"
              R"({"type":"thinking","thinking":"plan","signature":"sig=="},)"
              R"({"type":"thinking","thinking":"","signature":""},)"
              R"({"type":"redacted_thinking","data":"opaque"},{"type":"text","text":"Done."},)"
              R"({"type":"tool_use","id":"t9","name":"now","input":{}}]}]})"},
      {"assistant with only an empty text and unsigned thinking is left out",
       Effort::Default,
       16000,
       {Message::user_text("hi"), assistant({TextBlock{""}, ThinkingBlock{"t", std::nullopt}}),
        assistant({}), tool({result("t1", "A")})},
       {},
       head + R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"},)"
              R"({"type":"tool_result","tool_use_id":"t1","content":"A"}]}]})"},
      {"tool-call arguments that are no JSON object are sent as {}; objects keep their key order",
       Effort::Default,
       16000,
       {assistant({call("a", "f", "[1,2]"), call("b", "f", "not json"), call("c", "f", ""),
                   call("d", "f", "\"text\""), call("e", "f", R"( {"z":1,"a":[true,null]} )")})},
       {},
       head + R"("messages":[{"role":"assistant","content":[)"
              R"({"type":"tool_use","id":"a","name":"f","input":{}},)"
              R"({"type":"tool_use","id":"b","name":"f","input":{}},)"
              R"({"type":"tool_use","id":"c","name":"f","input":{}},)"
              R"({"type":"tool_use","id":"d","name":"f","input":{}},)"
              R"({"type":"tool_use","id":"e","name":"f","input":{"z":1,"a":[true,null]}}]}]})"},
      {"texts are escaped as JSON requires and otherwise written as UTF-8",
       Effort::Default,
       16000,
       {Message::user_text("caf\u00e9 \"q\"\n\t\x01 \u2014")},
       {},
       head + "\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":"
              "\"caf\u00e9 \\\"q\\\"\\n\\t\\u0001 \u2014\"}]}]}"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const json::Json body = build_anthropic_request("claude-sonnet-4-5", row.max_tokens, row.effort,
                                                    row.messages, row.tools);
    EXPECT_EQ(json::to_compact(body), row.body);
  }
}

// --- Calls over HTTP ------------------------------------------------------------

class AnthropicProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<const AnthropicProvider> make_provider(std::string api_base,
                                                         std::string key = "sk-ant-test",
                                                         Effort effort = Effort::Default) {
    return std::make_shared<const AnthropicProvider>(std::move(api_base), std::move(key),
                                                     "claude-sonnet-4-5", 16000, client_, effort);
  }

  const std::vector<Message> messages_{Message::user_text("hi")};
  LoopbackServer server_;
  std::shared_ptr<HttpClient> client_ = HttpClient::create({seconds(5), seconds(5)}).value();
  CancellationToken token_;
};

TEST_F(AnthropicProviderTest, RecordedStreamsGiveTheirAnswersInAnyPieceSize) {
  const auto provider = make_provider(server_.url("/v1//"));
  std::size_t sent = 0;
  for (const auto& recording : recordings()) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(recording.file) + " in pieces of " + std::to_string(piece));
      server_.push(ScriptedResponse::event_stream(read_fixture(recording.file), piece));
      auto [events, stream] = make_unbounded_channel<StreamEvent>();
      auto outcome = provider->chat_stream(messages_, kTools, std::move(events), token_);
      ++sent;
      EXPECT_EQ(describe(outcome), recording.expected.outcome);
      // The call released its sender, so the drained channel is closed.
      EXPECT_EQ(describe(drain(stream)), recording.expected.events);
      EXPECT_EQ(stream.try_recv().status(), WaitStatus::Closed);
    }
  }
  ASSERT_TRUE(server_.wait_for_requests(sent, seconds(10)));
  const auto request = server_.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/messages");
  EXPECT_EQ(request.body, json::to_compact(build_anthropic_request(
                              "claude-sonnet-4-5", 16000, Effort::Default, messages_, kTools)));
  EXPECT_EQ(request.header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(request.header_values("x-api-key"), std::vector<std::string>{"sk-ant-test"});
  EXPECT_EQ(request.header_values("anthropic-version"), std::vector<std::string>{"2023-06-01"});
  EXPECT_FALSE(request.header("Authorization").has_value());
  // The content type first, then the provider's two headers in their order.
  std::vector<std::string> ours;
  for (const auto& [name, value] : request.headers) {
    if (name == "Content-Type" || name == "x-api-key" || name == "anthropic-version") {
      ours.push_back(name);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "x-api-key", "anthropic-version"}));
}

TEST_F(AnthropicProviderTest, EmptyKeyIsSentAsAnEmptyHeader) {
  server_.push(ScriptedResponse::event_stream(read_fixture("text.sse"), 4096));
  const auto provider = make_provider(server_.url("/v1"), "", Effort::Medium);
  auto outcome = provider->chat(messages_, {}, token_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  ASSERT_TRUE(server_.wait_for_requests(1, seconds(10)));
  const auto request = server_.requests().front();
  EXPECT_EQ(request.header_values("x-api-key"), std::vector<std::string>{""});
  EXPECT_EQ(request.body, json::to_compact(build_anthropic_request("claude-sonnet-4-5", 16000,
                                                                   Effort::Medium, messages_, {})));
}

TEST_F(AnthropicProviderTest, ChatGivesWhatChatStreamGives) {
  const auto provider = make_provider(server_.url("/v1"));
  const std::string stream_bytes = read_fixture("thinking.sse");
  server_.push(ScriptedResponse::event_stream(stream_bytes, 64));
  server_.push(ScriptedResponse::event_stream(stream_bytes, 64));
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  auto streamed = provider->chat_stream(messages_, {}, std::move(events), token_);
  auto plain = provider->chat(messages_, {}, token_);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().to_string();
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(*plain, *streamed);
  EXPECT_EQ(drain(stream).size(), 5u);
}

TEST_F(AnthropicProviderTest, FailureStatusesBecomeTheirErrors) {
  const std::string overloaded =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  const std::string too_long =
      R"({"type":"error","error":{"type":"invalid_request_error","message":)"
      R"("prompt is too long: 208310 tokens > 200000 maximum"}})";
  const std::string limit_sum =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"input length and )"
      R"(`max_tokens` exceed context limit: 188240 + 21333 > 200000, decrease input length or )"
      R"(`max_tokens` and try again"}})";
  const std::string too_large =
      R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the )"
      R"(maximum allowed number of bytes."}})";
  const std::string rate_limited =
      R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens )"
      R"(has exceeded your per-minute rate limit"}})";
  struct Case {
    const char* name;
    ScriptedResponse response;
    EngineError expected;
  };
  const Case cases[] = {
      {"429 with Retry-After", ScriptedResponse::text(429, rate_limited, {{"retry-after", "7"}}),
       EngineError::http(429, rate_limited, RetryAfter{7, 0})},
      {"529 overloaded", ScriptedResponse::text(529, overloaded),
       EngineError::http(529, overloaded)},
      {"500", ScriptedResponse::text(500, "Internal Server Error"),
       EngineError::http(500, "Internal Server Error")},
      {"503 with Retry-After 0", ScriptedResponse::text(503, "", {{"Retry-After", "0"}}),
       EngineError::http(503, "", RetryAfter{0, 0})},
      {"401", ScriptedResponse::text(401, R"({"type":"error"})"),
       EngineError::http(401, R"({"type":"error"})")},
      {"400 prompt is too long", ScriptedResponse::text(400, too_long),
       EngineError::context_window_exceeded(too_long)},
      {"413 request too large", ScriptedResponse::text(413, too_large),
       EngineError::context_window_exceeded(too_large)},
      // None of the overflow phrases: the transport leaves it an HTTP error.
      {"400 input plus max_tokens over the limit", ScriptedResponse::text(400, limit_sum),
       EngineError::http(400, limit_sum)},
  };
  const auto provider = make_provider(server_.url("/v1"));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    server_.push(row.response);
    auto [events, stream] = make_unbounded_channel<StreamEvent>();
    auto outcome = provider->chat_stream(messages_, {}, std::move(events), token_);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(describe(outcome.error()), describe(row.expected));
    if (const auto* status = row.expected.http_status()) {
      ASSERT_NE(outcome.error().http_status(), nullptr);
      EXPECT_EQ(outcome.error().http_status()->retry_after, status->retry_after);
    }
    EXPECT_TRUE(drain(stream).empty());
  }
}

TEST_F(AnthropicProviderTest, StreamFailuresAfterTheStatus) {
  const std::string recorded = read_fixture("text.sse");
  ScriptedResponse cut =
      ScriptedResponse::with_pieces(200, {{"Content-Type", "text/event-stream"}},
                                    {{recorded.substr(0, 600), {}}}, BodyFraming::Chunked);
  cut.cut = true;
  ScriptedResponse endless_line = ScriptedResponse::with_pieces(
      200, {{"Content-Type", "text/event-stream"}},
      {{"data: " + std::string(kMaxUnterminatedLine, 'x'), {}}}, BodyFraming::Chunked);
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string expected;
  };
  const Case cases[] = {
      {"body cut off", cut,
       "Request: Request error: transfer closed with outstanding read data remaining"},
      {"unterminated line over the limit", endless_line,
       "Parse: Parse error: stream line longer than 1048576 bytes"},
      {"error event", ScriptedResponse::event_stream(read_fixture("error_mid_stream.sse"), 100),
       "Api: API error: Anthropic streaming error: Overloaded"},
      {"no message_stop", ScriptedResponse::event_stream(read_fixture("truncated.sse"), 100),
       "IncompleteResponse: Incomplete response: Anthropic stream ended before message_stop"},
  };
  const auto provider = make_provider(server_.url("/v1"));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    server_.push(row.response);
    auto outcome = provider->chat(messages_, {}, token_);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(describe(outcome.error()), row.expected);
  }
}

// A stream that goes quiet is ended by its caller's token at once, without
// waiting for the read time-out.
TEST_F(AnthropicProviderTest, CancellingAQuietStreamEndsTheCall) {
  const std::string recorded = read_fixture("text.sse");
  const std::size_t first_delta_end = recorded.find("\"Hello\"}}\n\n") + 11;
  ScriptedResponse quiet = ScriptedResponse::with_pieces(
      200, {{"Content-Type", "text/event-stream"}}, {{recorded.substr(0, first_delta_end), {}}},
      BodyFraming::Chunked);
  quiet.stall = true;
  server_.push(quiet);
  const auto provider = make_provider(server_.url("/v1"));
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  std::optional<Result<LlmResponse>> outcome;
  std::jthread call([&, events = std::move(events)]() mutable {
    outcome.emplace(provider->chat_stream(messages_, {}, std::move(events), token_));
  });
  auto first = stream.recv_for(kNoHang);
  ASSERT_TRUE(first.has_value()) << wait_status_name(first.status());
  EXPECT_EQ(describe(*first), "text:Hello");
  token_.cancel();
  call.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(describe(outcome->error()), "Request: Request error: request cancelled");
  EXPECT_EQ(stream.recv_for(kNoHang).status(), WaitStatus::Closed);
}

}  // namespace
}  // namespace velmoran::llm
