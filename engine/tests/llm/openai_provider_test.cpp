/*
 * Checks how OpenAiProvider turns messages, tools and settings into a Chat Completions request,
 * and how it turns a streamed answer or an HTTP failure into a result. The first tests call
 * request_body, openai_request_messages, tool_calls_of, endpoint_url and request_headers directly
 * and compare the output text exactly. The rest run real calls against a LoopbackServer that
 * replays scripted responses in order, one per request. Settings and make_provider build each
 * provider, and the fixture points it at the server through a base URL ending in "/v1//".
 */
#include "velmoran/llm/openai_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "llm/openai_test_support.h"
#include "support/loopback_server.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/openai_stream.h"

namespace velmoran::llm {
namespace {

using config::Effort;
using std::chrono::seconds;
using testing::BodyFraming;
using testing::LoopbackServer;
using testing::ScriptedResponse;
using Kind = StopReason::Kind;

std::shared_ptr<HttpClient> make_client() {
  // Five seconds of silence fail a call that waits for bytes it should not
  // want; no test comes near it otherwise.
  auto client = HttpClient::create({seconds(5), seconds(5)});
  // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void;
  // a failed create is reported and the test goes on.
  EXPECT_TRUE(client.has_value());
  return std::move(client).value();
}

// Holds the provider options as plain fields with defaults, so each case names only what it
// changes, e.g. {.max_tokens = 4096}. Designated initializers must follow declaration order, so
// reordering these fields breaks the case tables below.
struct Settings {
  std::string api_base = "http://127.0.0.1:9/v1";
  std::string api_key = "sk-test";
  std::string model = "gpt-4.1";
  // Left empty, no token limit key is sent; zero is still sent, as the "every key" case shows with
  // "max_completion_tokens":0.
  std::optional<std::uint32_t> max_tokens = std::nullopt;
  // When true, the limit goes out as "max_tokens" instead of "max_completion_tokens".
  bool compatible = false;
  // Lets signed thinking of the running turn go back to the server as "thinking_blocks".
  bool replay_thinking = false;
  // Default adds no "reasoning_effort" key; Low, Medium and High add it as the lowercase word.
  Effort effort = Effort::Default;
};

// Passes the fields positionally in the constructor's order, sharing the given client.
OpenAiProvider make_provider(const Settings& settings, std::shared_ptr<HttpClient> client) {
  return OpenAiProvider(settings.api_base, settings.api_key, settings.model, settings.max_tokens,
                        std::move(client), settings.compatible, settings.replay_thinking,
                        settings.effort);
}

// Builds a tool call with no signature, the form most cases need.
ToolUseBlock tool_use(std::string id, std::string name, std::string arguments) {
  return ToolUseBlock{std::move(id), std::move(name), std::move(arguments), std::nullopt};
}

Message message(Role role, std::vector<ContentBlock> content) {
  return Message{role, std::move(content)};
}

// The one-message conversation most tests send; on the wire it is {"role":"user","content":"hi"}.
const std::vector<Message> kHi{Message::user_text("hi")};

// Returns one tool with a full JSON schema and one with an empty schema, whose description holds
// quotes and a non-ASCII dash to test escaping.
std::vector<ToolDefinition> two_tools() {
  ToolDefinition read = make_tool_definition(
      "read_file", "Read a file",
      json::parse(
          R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")
          .value());
  // The definition's own type is never read; every tool goes out as a function.
  ToolDefinition now = make_tool_definition("now", "Time \"now\" \u2014 UTC", json::Json::object());
  now.type = "custom";
  return {read, now};
}

// --- Request -----------------------------------------------------------------

TEST(OpenAiRequestTest, BodyKeysInWireOrderWithOptionalsLeftOut) {
  const std::string hi = R"("messages":[{"role":"user","content":"hi"}])";
  // Always the last keys, and it carries the closing brace, so every expected body ends with this
  // fragment.
  const std::string stream = R"("stream":true,"stream_options":{"include_usage":true}})";
  // Each tool is wrapped as {"type":"function","function":{name, description, parameters}}; the
  // empty schema of "now" goes out as "parameters":{}.
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},)"
      R"("required":["path"]}}},{"type":"function","function":{"name":"now",)"
      "\"description\":\"Time \\\"now\\\" \u2014 UTC\",\"parameters\":{}}}]";
  struct Case {
    const char* name;
    Settings settings;
    std::vector<Message> messages;
    std::vector<ToolDefinition> tools;
    std::string body;
  };
  // Together the rows fix the key order: model, messages, tools, token limit, reasoning_effort,
  // then stream. "messages" is always present, even as [], while an empty tool list leaves "tools"
  // out entirely.
  const Case cases[] = {
      {"nothing optional", {}, kHi, {}, R"({"model":"gpt-4.1",)" + hi + "," + stream},
      {"no messages", {}, {}, {}, R"({"model":"gpt-4.1","messages":[],)" + stream},
      {"max_tokens for OpenAI",
       {.max_tokens = 4096},
       kHi,
       {},
       R"({"model":"gpt-4.1",)" + hi + R"(,"max_completion_tokens":4096,)" + stream},
      {"max_tokens for a compatible server",
       {.max_tokens = 4096, .compatible = true},
       kHi,
       {},
       R"({"model":"gpt-4.1",)" + hi + R"(,"max_tokens":4096,)" + stream},
      {"a compatible server without max_tokens",
       {.compatible = true},
       kHi,
       {},
       R"({"model":"gpt-4.1",)" + hi + "," + stream},
      {"effort low",
       {.effort = Effort::Low},
       kHi,
       {},
       R"({"model":"gpt-4.1",)" + hi + R"(,"reasoning_effort":"low",)" + stream},
      {"effort medium",
       {.effort = Effort::Medium},
       kHi,
       {},
       R"({"model":"gpt-4.1",)" + hi + R"(,"reasoning_effort":"medium",)" + stream},
      {"effort high",
       {.effort = Effort::High},
       kHi,
       {},
       R"({"model":"gpt-4.1",)" + hi + R"(,"reasoning_effort":"high",)" + stream},
      {"tools", {}, kHi, two_tools(), R"({"model":"gpt-4.1",)" + hi + "," + tools + "," + stream},
      {"every key",
       {.model = "o4-mini", .max_tokens = 0, .effort = Effort::High},
       kHi,
       two_tools(),
       R"({"model":"o4-mini",)" + hi + "," + tools +
           R"(,"max_completion_tokens":0,"reasoning_effort":"high",)" + stream},
  };
  // SCOPED_TRACE tags any failure with the row name; each row builds its own provider and client.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const OpenAiProvider provider = make_provider(row.settings, make_client());
    // Comparing the compact text checks key order and spacing as well as content.
    EXPECT_EQ(json::to_compact(provider.request_body(row.messages, row.tools)), row.body);
  }
}

TEST(OpenAiRequestTest, MessagesAsChatCompletionsMessages) {
  // The data and media type become one data URL, "data:image/png;base64," followed by the data.
  const ImageBlock png{"iVBORw0KGgo=", "image/png"};
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool replay_thinking;
    std::string wire;
  };
  // A user message becomes a list of typed parts only when it holds an image; otherwise its texts
  // are joined and tool results in it are dropped. System and assistant texts are concatenated,
  // and messages with nothing to send are left out. Tool arguments pass through as a string even
  // when they are not JSON. Per the expected wire, a tool message yields one entry from its first
  // result, with no error flag.
  const Case cases[] = {
      {"user text, image, text gives three parts",
       {message(Role::User, {TextBlock{"a"}, png, TextBlock{"b"}})},
       false,
       R"([{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},)"
       R"({"type":"text","text":"b"}]}])"},
      {"user texts are joined",
       {message(Role::User,
                {TextBlock{"a"}, ToolResultBlock{"c", "t", "ignored", false}, TextBlock{"b"}})},
       false,
       R"([{"role":"user","content":"ab"}])"},
      {"a user message without blocks is sent empty",
       {message(Role::User, {})},
       false,
       R"([{"role":"user","content":""}])"},
      {"text is escaped as JSON requires",
       {Message::user_text("caf\u00e9 \"q\"\n\\ \x01")},
       false,
       "[{\"role\":\"user\",\"content\":\"caf\u00e9 \\\"q\\\"\\n\\\\ \\u0001\"}]"},
      {"a system message without text is not sent; two with text are",
       {message(Role::System, {png}),
        message(Role::System, {TextBlock{"one"}, png, TextBlock{"!"}}),
        message(Role::System, {TextBlock{"two"}})},
       false,
       R"([{"role":"system","content":"one!"},{"role":"system","content":"two"}])"},
      {"an assistant message with text and two calls",
       {message(Role::Assistant,
                {TextBlock{"Let me"}, tool_use("call_1", "a", R"({"x":1})"),
                 ThinkingBlock{"hmm", "sig"}, TextBlock{" look."}, tool_use("call_2", "b", "{}")})},
       false,
       R"([{"role":"assistant","content":"Let me look.","tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
       R"({"id":"call_2","type":"function","function":{"name":"b","arguments":"{}"}}]}])"},
      {"an assistant message with calls only has no content",
       {message(Role::Assistant, {tool_use("call_1", "a", "not json")})},
       false,
       R"([{"role":"assistant","tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"a","arguments":"not json"}}]}])"},
      {"an assistant message with only thinking is not sent",
       {message(Role::Assistant, {ThinkingBlock{"t", "s"}, RedactedThinkingBlock{"r"}})},
       true,
       "[]"},
      {"a failed tool result is sent like any other",
       {message(Role::Tool, {ToolResultBlock{"call_1", "read_file", "no such file", true},
                             ToolResultBlock{"call_2", "x", "second", false}})},
       false,
       R"([{"role":"tool","content":"no such file","tool_call_id":"call_1"}])"},
      {"a tool message without a result is not sent",
       {message(Role::Tool, {TextBlock{"stray"}})},
       false,
       "[]"},
  };
  // The same helper is called with and without thinking replay, as each row says.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::to_compact(openai_request_messages(row.messages, row.replay_thinking)),
              row.wire);
  }
}

// The running turn is everything after the last user message. Only assistant messages in it get
// "thinking_blocks": signed thinking, including an empty signature, and redacted data. Unsigned
// thinking and thinking from earlier turns are dropped.
TEST(OpenAiRequestTest, OnlyTheRunningTurnReplaysSignedThinking) {
  const std::vector<Message> conversation{
      Message::user_text("q1"),
      message(Role::Assistant, {ThinkingBlock{"old", "sig0"}, TextBlock{"a1"}}),
      Message::user_text("q2"),
      message(Role::Assistant,
              {ThinkingBlock{"plan", "sig1"}, ThinkingBlock{"unsigned", std::nullopt},
               RedactedThinkingBlock{"opaque"}, ThinkingBlock{"empty sig", ""},
               tool_use("call_1", "f", "{}")}),
      message(Role::Tool, {ToolResultBlock{"call_1", "f", "done", false}}),
      message(Role::Assistant, {ThinkingBlock{"more", "sig2"}, TextBlock{"a2"}}),
  };
  // The first assistant's "old" thinking sits before "q2", so both modes send that message as text
  // only.
  const std::string head = R"([{"role":"user","content":"q1"},{"role":"assistant","content":"a1"},)"
                           R"({"role":"user","content":"q2"},)";
  const std::string call =
      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}])";
  const std::string tool = R"({"role":"tool","content":"done","tool_call_id":"call_1"},)";
  // With replay on, the call-only assistant message has no "content" key but carries three of its
  // four thinking blocks: the one with a null signature is the one left out.
  EXPECT_EQ(json::to_compact(openai_request_messages(conversation, true)),
            head + R"({"role":"assistant",)" + call +
                R"(,"thinking_blocks":[{"type":"thinking","thinking":"plan","signature":"sig1"},)"
                R"({"type":"redacted_thinking","data":"opaque"},)"
                R"({"type":"thinking","thinking":"empty sig","signature":""}]},)" +
                tool +
                R"({"role":"assistant","content":"a2","thinking_blocks":)"
                R"([{"type":"thinking","thinking":"more","signature":"sig2"}]}])");
  // With replay off, the same conversation loses every thinking block and nothing else.
  EXPECT_EQ(json::to_compact(openai_request_messages(conversation, false)),
            head + R"({"role":"assistant",)" + call + "}," + tool +
                R"({"role":"assistant","content":"a2"}])");

  // Without any user message the whole conversation is the running turn.
  const std::vector<Message> no_user{
      message(Role::Assistant, {ThinkingBlock{"t", "s"}, TextBlock{"x"}})};
  // The conversation has no user message, so the running turn starts at the first message and its
  // thinking is replayed.
  EXPECT_EQ(json::to_compact(openai_request_messages(no_user, true)),
            R"([{"role":"assistant","content":"x","thinking_blocks":)"
            R"([{"type":"thinking","thinking":"t","signature":"s"}]}])");
}

// The request writer takes an assistant message's calls with `tool_calls_of`.
TEST(OpenAiRequestTest, ToolCallsOfTakesTheToolUseBlocksInOrder) {
  // The first call carries a signature, which ToolCallRequest has no place for; the thinking block
  // between the calls is skipped.
  const std::vector<ContentBlock> content{
      TextBlock{"t"}, ToolUseBlock{"call_a", "read", R"({"p":1})", "sig"},
      ThinkingBlock{"hmm", std::nullopt}, tool_use("call_b", "write", "{}")};
  // Each request is the (id, name, arguments) triple, in content order.
  EXPECT_EQ(tool_calls_of(content), (std::vector<ToolCallRequest>{{"call_a", "read", R"({"p":1})"},
                                                                  {"call_b", "write", "{}"}}));
  // With no tool use blocks the list is empty, which is how an assistant message ends up with no
  // "tool_calls" key.
  EXPECT_TRUE(tool_calls_of({TextBlock{"t"}, ThinkingBlock{"x", "s"}}).empty());
}

// The endpoint is the base with trailing slashes stripped, plus "/chat/completions"; nothing else
// in the base is parsed.
TEST(OpenAiRequestTest, EndpointIsTheBaseWithoutTrailingSlashes) {
  struct Case {
    const char* api_base;
    const char* url;
  };
  // A query string stays in place and the path is appended after it; inner double slashes stay. An
  // empty base or one made only of slashes gives the bare path.
  const Case cases[] = {
      {"https://api.openai.com/v1", "https://api.openai.com/v1/chat/completions"},
      {"https://api.openai.com/v1/", "https://api.openai.com/v1/chat/completions"},
      {"https://api.openai.com/v1//", "https://api.openai.com/v1/chat/completions"},
      {"http://localhost:11434/v1///", "http://localhost:11434/v1/chat/completions"},
      {"https://host/v1?x=1", "https://host/v1?x=1/chat/completions"},
      {"https://host//v1", "https://host//v1/chat/completions"},
      {"", "/chat/completions"},
      {"///", "/chat/completions"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.api_base);
    EXPECT_EQ(make_provider({.api_base = row.api_base}, make_client()).endpoint_url(), row.url);
  }
}

// The key is used as given, even when empty, which leaves "Bearer " with its trailing space. The
// Content-Type the server records later is not part of this list.
TEST(OpenAiRequestTest, TheBearerKeyIsTheOnlyHeader) {
  EXPECT_EQ(make_provider({.api_key = "sk-abc"}, make_client()).request_headers(),
            (HeaderList{{"Authorization", "Bearer sk-abc"}}));
  EXPECT_EQ(make_provider({.api_key = ""}, make_client()).request_headers(),
            (HeaderList{{"Authorization", "Bearer "}}));
}

// --- Over the loopback server ---------------------------------------------------

class OpenAiProviderTest : public ::testing::Test {
 protected:
  // Settings arrive by value, so replacing api_base does not touch the caller's copy. The "/v1//"
  // ending makes every server test also exercise slash stripping: the target seen is
  // "/v1/chat/completions".
  OpenAiProvider provider(Settings settings = {}) {
    settings.api_base = server_.url("/v1//");
    return make_provider(settings, client_);
  }

  // Serves pushed responses in order, one per request, and records every request it gets.
  LoopbackServer server_;
  // One client is shared by every provider in a test, so the concurrency test drives it from
  // several threads at once.
  std::shared_ptr<HttpClient> client_ = make_client();
  // Never cancelled except in the cancellation test.
  CancellationToken token_;
};

TEST_F(OpenAiProviderTest, PostsTheBodyToTheEndpointWithTheBearerKey) {
  // The first recorded stream, served in 64-byte pieces, checks that the answer comes through
  // while the request is inspected.
  const RecordedStream& expected = recorded_streams().front();
  server_.push(ScriptedResponse::event_stream(read_fixture(expected.file), 64));
  // The key and the 512-token limit are expected back in the header and body below.
  const OpenAiProvider openai = provider({.api_key = "sk-live", .max_tokens = 512});

  // The sender goes into the call, and the test keeps the receiver to read the deltas afterwards.
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  auto outcome = openai.chat_stream(kHi, {}, std::move(events), token_);
  expect_outcome(outcome, expected);
  EXPECT_EQ(drain(stream), expected.events);
  // The call let go of its sender: the sink is closed once drained.
  EXPECT_EQ(stream.try_recv().status(), WaitStatus::Closed);

  // Exactly one request means the call did not retry.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // header_values also proves the Authorization header was sent only once.
  EXPECT_EQ(requests[0].header_values("Authorization"), std::vector<std::string>{"Bearer sk-live"});
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Same text that request_body gives for these settings, with the limit under its OpenAI name.
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"gpt-4.1","messages":[{"role":"user","content":"hi"}],)"
      R"("max_completion_tokens":512,"stream":true,"stream_options":{"include_usage":true}})");
}

// Each recording is replayed twice: 7-byte pieces split event lines and multi-byte characters
// across reads, and 4096-byte pieces deliver much larger runs at once. Both must give the same
// answer and deltas.
TEST_F(OpenAiProviderTest, RecordedStreamsReplayedOverHttp) {
  for (const auto& expected : recorded_streams()) {
    for (std::size_t piece : {std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(expected.file) + " in pieces of " + std::to_string(piece));
      server_.push(ScriptedResponse::event_stream(read_fixture(expected.file), piece));
      auto [events, stream] = make_unbounded_channel<StreamEvent>();
      auto outcome = provider().chat_stream(kHi, {}, std::move(events), token_);
      expect_outcome(outcome, expected);
      EXPECT_EQ(drain(stream), expected.events);
    }
  }
}

// Two responses are queued because each of the two calls uses one.
TEST_F(OpenAiProviderTest, ChatGivesWhatChatStreamGives) {
  const std::string body = read_fixture("tool_calls.sse");
  server_.push(ScriptedResponse::event_stream(body, 100));
  server_.push(ScriptedResponse::event_stream(body, 100));
  const OpenAiProvider openai = provider();
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  auto streamed = openai.chat_stream(kHi, two_tools(), std::move(events), token_);
  auto plain = openai.chat(kHi, two_tools(), token_);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().to_string();
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  // chat has no event sink, yet its result must equal the streamed one.
  EXPECT_EQ(*plain, *streamed);
  EXPECT_EQ(plain->stop_reason, StopReason(Kind::ToolUse));
}

// Four identical responses in 33-byte pieces serve four threads calling one const provider at
// once.
TEST_F(OpenAiProviderTest, ConcurrentCallsShareOneProvider) {
  const std::string body = read_fixture("deepseek_reasoning.sse");
  constexpr int kCalls = 4;
  for (int call_idx = 0; call_idx < kCalls; ++call_idx) {
    server_.push(ScriptedResponse::event_stream(body, 33));
  }
  const OpenAiProvider openai = provider();
  // Each slot starts as an internal error, so a call that never stores its result fails
  // expect_outcome.
  std::vector<Result<LlmResponse>> outcomes(kCalls, EngineError::internal("not run"));
  {
    // jthread joins in its destructor, so leaving this block waits for every call before the
    // outcomes are read.
    std::vector<std::jthread> callers;
    for (int call_idx = 0; call_idx < kCalls; ++call_idx) {
      // Each thread writes only its own slot, so the vector needs no lock.
      callers.emplace_back([&, call_idx] {
        outcomes[static_cast<std::size_t>(call_idx)] = openai.chat(kHi, {}, token_);
      });
    }
  }
  // Finds the expected result by file name instead of relying on the recordings' order.
  const RecordedStream* expected = nullptr;
  for (const auto& stream : recorded_streams()) {
    if (std::string_view(stream.file) == "deepseek_reasoning.sse") expected = &stream;
  }
  ASSERT_NE(expected, nullptr);
  // Every body is the same, so the order in which threads got responses does not matter.
  for (const auto& outcome : outcomes)
    expect_outcome(outcome, *expected);
}

// The parameter is named in mixed case as "Stream_Options"; the first fallback case shows this
// still triggers the retry.
const std::string kUnknownParameter =
    R"({"error":{"message":"Unrecognized request argument supplied: Stream_Options",)"
    R"("type":"invalid_request_error","param":null,"code":null}})";

TEST_F(OpenAiProviderTest, StreamOptionsFallback) {
  const std::string with_options =
      R"({"model":"gpt-4.1","messages":[{"role":"user","content":"hi"}],"reasoning_effort":"low",)"
      R"("stream":true,"stream_options":{"include_usage":true}})";
  // The retry drops only stream_options; reasoning_effort and the rest stay the same.
  const std::string without_options =
      R"({"model":"gpt-4.1","messages":[{"role":"user","content":"hi"}],"reasoning_effort":"low",)"
      R"("stream":true})";
  // Mentions stream_options but has code context_length_exceeded; it is reported as an overflow
  // and not retried.
  const std::string context_too_long =
      R"({"error":{"message":"maximum context length exceeded; stream_options ignored",)"
      R"("code":"context_length_exceeded"}})";
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> answers;
    std::vector<std::string> bodies;  // as received, in order
    std::optional<EngineError::Kind> error;
    std::uint16_t status;    // of an `Http` error
    std::string error_body;  // of an `Http` or `ContextWindowExceeded` error
  };
  // Retrying without stream_options happens at most once, only after a 400 that names the option
  // and is not a context overflow. A 422 naming it, or a 400 about anything else, ends the call
  // after one request.
  const Case cases[] = {
      {"refused, then answered",
       {ScriptedResponse::text(400, kUnknownParameter),
        ScriptedResponse::event_stream("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},"
                                       "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
                                       16)},
       {with_options, without_options},
       std::nullopt,
       0,
       ""},
      {"refused twice: the second error ends the call",
       {ScriptedResponse::text(400, kUnknownParameter),
        ScriptedResponse::text(400, R"({"error":{"message":"stream_options still unknown"}})")},
       {with_options, without_options},
       EngineError::Kind::Http,
       400,
       R"({"error":{"message":"stream_options still unknown"}})"},
      {"refused, then a server error",
       {ScriptedResponse::text(400, kUnknownParameter), ScriptedResponse::text(503, "busy")},
       {with_options, without_options},
       EngineError::Kind::Http,
       503,
       "busy"},
      {"a 400 about something else",
       {ScriptedResponse::text(400, R"({"error":{"message":"Unknown model"}})")},
       {with_options},
       EngineError::Kind::Http,
       400,
       R"({"error":{"message":"Unknown model"}})"},
      {"a 422 mentioning stream_options",
       {ScriptedResponse::text(422, "stream_options: extra fields not permitted")},
       {with_options},
       EngineError::Kind::Http,
       422,
       "stream_options: extra fields not permitted"},
      {"a context overflow that mentions stream_options",
       {ScriptedResponse::text(400, context_too_long)},
       {with_options},
       EngineError::Kind::ContextWindowExceeded,
       0,
       context_too_long},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh server for each row keeps each row's request list separate; the client is still
    // shared.
    LoopbackServer server;
    for (const auto& answer : row.answers)
      server.push(answer);
    const OpenAiProvider openai =
        make_provider({.api_base = server.url("/v1"), .effort = Effort::Low}, client_);
    auto outcome = openai.chat(kHi, {}, token_);

    std::vector<std::string> bodies;
    for (const auto& request : server.requests())
      bodies.push_back(request.body);
    // The exact list of bodies proves how many attempts were made and what each one sent.
    EXPECT_EQ(bodies, row.bodies);
    if (!row.error) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
      // The retried stream has "ok" with finish_reason "stop", which gives EndTurn; it sends no
      // usage chunk, so usage is empty.
      EXPECT_EQ(*outcome, (LlmResponse{{TextBlock{"ok"}}, std::nullopt, Kind::EndTurn}));
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    ASSERT_EQ(kind_name(outcome.error().kind()), kind_name(*row.error));
    if (*row.error == EngineError::Kind::Http) {
      // Safe to dereference: the ASSERT above has already confirmed the error kind is Http.
      EXPECT_EQ(outcome.error().http_status()->status, row.status);
      EXPECT_EQ(outcome.error().http_status()->body, row.error_body);
    } else {
      // For a context overflow, the error message is the raw response body.
      EXPECT_EQ(outcome.error().message(), row.error_body);
    }
  }
}

// Each failure gets exactly one request, with no retry and no redirect. Retry-After "7" becomes
// RetryAfter{7, 0}, "0" becomes RetryAfter{0, 0}, and a missing header leaves it empty. Overflow
// bodies from four server styles, and a bodiless 413, become ContextWindowExceeded. A 401 whose
// body names context_length_exceeded stays an Http error.
TEST_F(OpenAiProviderTest, HttpFailures) {
  const std::string rate_limited =
      R"({"error":{"message":"Rate limit reached for gpt-4.1 in organization org-x on requests )"
      R"(per min (RPM): Limit 500, Used 500, Requested 1.","type":"requests","param":null,)"
      R"("code":"rate_limit_exceeded"}})";
  const std::string openai_overflow =
      R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, )"
      R"(your messages resulted in 130532 tokens. Please reduce the length of the messages.",)"
      R"("type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})";
  const std::string vllm_overflow =
      R"({"object":"error","message":"This model's maximum context length is 32768 tokens. )"
      R"(However, you requested 40000 tokens (39000 in the messages, 1000 in the completion). )"
      R"(Please reduce the length of the messages or completion.","type":"BadRequestError",)"
      R"("param":null,"code":400})";
  const std::string llamacpp_overflow =
      R"({"error":{"code":400,"message":"the request exceeds the available context size, try )"
      R"(increasing it","type":"exceed_context_size_error","n_prompt_tokens":5000,"n_ctx":4096}})";
  const std::string mistral_overflow =
      R"({"object":"error","message":"Prompt contains 40960 tokens and 0 draft tokens, too large )"
      R"(for model with 32768 maximum context length","type":"invalid_request_message_error",)"
      R"("param":null,"code":"3051"})";
  struct Case {
    const char* name;
    ScriptedResponse answer;
    EngineError::Kind kind;
    std::uint16_t status;
    std::string body;
    std::optional<RetryAfter> retry_after;
  };
  const Case cases[] = {
      {"429 with Retry-After", ScriptedResponse::text(429, rate_limited, {{"Retry-After", "7"}}),
       EngineError::Kind::Http, 429, rate_limited, RetryAfter{7, 0}},
      {"429 without Retry-After", ScriptedResponse::text(429, rate_limited),
       EngineError::Kind::Http, 429, rate_limited, std::nullopt},
      {"529 overloaded",
       ScriptedResponse::text(529,
                              R"({"error":{"message":"Overloaded","type":"overloaded_error"}})",
                              {{"Retry-After", "0"}}),
       EngineError::Kind::Http, 529,
       R"({"error":{"message":"Overloaded","type":"overloaded_error"}})", RetryAfter{0, 0}},
      {"500", ScriptedResponse::text(500, "Internal Server Error"), EngineError::Kind::Http, 500,
       "Internal Server Error", std::nullopt},
      {"502 without a body", ScriptedResponse::text(502, ""), EngineError::Kind::Http, 502, "",
       std::nullopt},
      {"503", ScriptedResponse::text(503, "upstream connect error"), EngineError::Kind::Http, 503,
       "upstream connect error", std::nullopt},
      {"401 that mentions context_length_exceeded",
       ScriptedResponse::text(401, "invalid key; context_length_exceeded"), EngineError::Kind::Http,
       401, "invalid key; context_length_exceeded", std::nullopt},
      {"a redirect is not followed",
       ScriptedResponse::text(302, "", {{"Location", "http://127.0.0.1:9/elsewhere"}}),
       EngineError::Kind::Http, 302, "", std::nullopt},
      {"OpenAI context overflow", ScriptedResponse::text(400, openai_overflow),
       EngineError::Kind::ContextWindowExceeded, 0, openai_overflow, std::nullopt},
      {"vLLM context overflow", ScriptedResponse::text(400, vllm_overflow),
       EngineError::Kind::ContextWindowExceeded, 0, vllm_overflow, std::nullopt},
      {"llama.cpp context overflow", ScriptedResponse::text(400, llamacpp_overflow),
       EngineError::Kind::ContextWindowExceeded, 0, llamacpp_overflow, std::nullopt},
      {"Mistral context overflow", ScriptedResponse::text(400, mistral_overflow),
       EngineError::Kind::ContextWindowExceeded, 0, mistral_overflow, std::nullopt},
      {"413 without a body", ScriptedResponse::text(413, ""),
       EngineError::Kind::ContextWindowExceeded, 0, "", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    LoopbackServer server;
    server.push(row.answer);
    auto outcome = make_provider({.api_base = server.url("/v1")}, client_).chat(kHi, {}, token_);
    // One request per row shows that neither a 429 nor the 302 led to a second request.
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_FALSE(outcome.has_value());
    ASSERT_EQ(kind_name(outcome.error().kind()), kind_name(row.kind));
    if (row.kind == EngineError::Kind::Http) {
      const auto* http = outcome.error().http_status();
      EXPECT_EQ(http->status, row.status);
      EXPECT_EQ(http->body, row.body);
      EXPECT_EQ(http->retry_after, row.retry_after);
    } else {
      EXPECT_EQ(outcome.error().message(), row.body);
    }
  }
}

TEST_F(OpenAiProviderTest, ABodyCutMidStreamFailsWithTheTransportError) {
  const std::string body = read_fixture("text.sse");
  // Finds the first "data:" after "coûte", so the kept text ends just after the event holding that
  // word. That is two events: "Le café" and " coûte 3 €".
  const std::string first_events = body.substr(0, body.find("data:", body.find("co\u00fbte")));
  ScriptedResponse cut = ScriptedResponse::with_pieces(200, {{"Content-Type", "text/event-stream"}},
                                                       {{first_events, {}}}, BodyFraming::Chunked);
  // The server sends the chunked piece, then closes the connection without finishing the body.
  cut.cut = true;
  server_.push(cut);

  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  auto outcome = provider().chat_stream(kHi, {}, std::move(events), token_);
  ASSERT_FALSE(outcome.has_value());
  // The transport failure is reported as a Request error of kind Body, not as an incomplete
  // stream.
  ASSERT_EQ(outcome.error().kind(), EngineError::Kind::Request) << outcome.error().to_string();
  EXPECT_EQ(outcome.error().request()->kind, RequestError::Kind::Body);
  EXPECT_EQ(outcome.error().request()->message,
            "transfer closed with outstanding read data remaining");
  // Deltas sent before the cut stay in the sink even though the call fails.
  EXPECT_EQ(drain(stream), (std::vector<StreamEvent>{TextDelta{"Le caf\u00e9"},
                                                     TextDelta{" co\u00fbte 3\u00a0\u20ac"}}));
}

TEST_F(OpenAiProviderTest, TheRestOfTheBodyAfterDoneIsNotAwaited) {
  // The server goes quiet after [DONE] with the body unfinished; a client
  // that read on would wait for the read time-out and fail.
  ScriptedResponse quiet = ScriptedResponse::with_pieces(
      200, {{"Content-Type", "text/event-stream"}},
      {{"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\ndata: [DONE]\n\n", {}}},
      BodyFraming::Chunked);
  // The connection stays open with the chunked body unfinished.
  quiet.stall = true;
  server_.push(quiet);
  auto outcome = provider().chat(kHi, {}, token_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  // [DONE] makes the answer complete, but no finish_reason or usage came, so both are empty.
  EXPECT_EQ(*outcome, (LlmResponse{{TextBlock{"x"}}, std::nullopt, std::nullopt}));
}

TEST_F(OpenAiProviderTest, CancellingAStalledStreamEndsTheCall) {
  ScriptedResponse quiet = ScriptedResponse::with_pieces(
      200, {{"Content-Type", "text/event-stream"}},
      {{"data: {\"choices\":[{\"delta\":{\"content\":\"wait\"}}]}\n\n", {}}}, BodyFraming::Chunked);
  quiet.stall = true;
  server_.push(quiet);

  const OpenAiProvider openai = provider();
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  std::optional<Result<LlmResponse>> outcome;
  // The thread owns the sender through the init-capture; mutable lets it move the sender into the
  // call.
  std::jthread caller([&, events = std::move(events)]() mutable {
    outcome.emplace(openai.chat_stream(kHi, {}, std::move(events), token_));
  });
  // recv blocks until the first delta arrives, which proves the call is reading the stalled body
  // before the cancel.
  auto first = stream.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, StreamEvent(TextDelta{"wait"}));
  // Cancelling must end the blocked read; without that, join would wait for the five-second read
  // time-out.
  token_.cancel();
  caller.join();

  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  ASSERT_EQ(outcome->error().kind(), EngineError::Kind::Request);
  // Cancellation is reported as a Request error of kind Other, carrying the kRequestCancelled
  // message.
  EXPECT_EQ(outcome->error().request()->kind, RequestError::Kind::Other);
  EXPECT_EQ(outcome->error().request()->message, kRequestCancelled);
}

TEST_F(OpenAiProviderTest, NoConnectionIsARequestError) {
  // Nothing is listening on closed_port, so the call fails while connecting and never gets an HTTP
  // status.
  const OpenAiProvider openai = make_provider(
      {.api_base = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1"}, client_);
  auto outcome = openai.chat(kHi, {}, token_);
  ASSERT_FALSE(outcome.has_value());
  ASSERT_EQ(outcome.error().kind(), EngineError::Kind::Request);
  EXPECT_EQ(outcome.error().request()->kind, RequestError::Kind::Connect);
}

}  // namespace
}  // namespace velmoran::llm
