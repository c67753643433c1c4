/*
 * Checks that make_provider picks the client matching a resolved provider's kind. For each kind, a
 * loopback server replays a minimal answer in that kind's wire format. The provider's plain chat
 * must decode it to one "hi" text block, and the single request it sent must target that kind's
 * path. The openai and openai_compatible rows share a stream and a path, so both kinds are
 * expected to speak the same format.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/loopback_server.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/provider_selection.h"

namespace velmoran::llm {
namespace {

using config::ProviderKind;

// One kind under test: `stream` is the body the server replays, and `target_start` is matched as a
// prefix of the request target.
struct KindCase {
  const char* name;
  ProviderKind kind;
  std::string stream;        // a minimal answer in the kind's wire format
  std::string target_start;  // where the client of that kind posts
};

TEST(ProviderFactoryTest, MakeProviderBuildsTheClientOfEachKind) {
  const KindCase cases[] = {
      {"openai", ProviderKind::OpenAi,
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}]}\n\ndata: [DONE]\n\n",
       "/v1/chat/completions"},
      {"openai_compatible", ProviderKind::OpenAiCompatible,
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}]}\n\ndata: [DONE]\n\n",
       "/v1/chat/completions"},
      {"anthropic", ProviderKind::Anthropic,
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{"
       "\"input_tokens\":1,\"output_tokens\":0}}}\n\n"
       "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
       "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
       "\"end_turn\"},\"usage\":{\"output_tokens\":1}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       "/v1/messages"},
      {"gemini", ProviderKind::Gemini,
       "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"hi\"}]},"
       "\"finishReason\":\"STOP\"}]}\n\n",
       "/v1/models/m:streamGenerateContent"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    testing::LoopbackServer server;
    // The server is loaded with one response, so a second request from the client would find
    // nothing queued.
    server.push(testing::ScriptedResponse::event_stream(row.stream, 64));
    ResolvedProvider resolved;
    resolved.name = row.name;
    // The base already ends in /v1 and each client appends its own path to it, which is why every
    // expected target starts with /v1.
    resolved.api_base = server.url("/v1");
    // The Gemini row expects the model name inside its path (/v1/models/m:...), so this value and
    // that row must agree.
    resolved.model = "m";
    resolved.kind = row.kind;
    auto client = HttpClient::create({});
    ASSERT_TRUE(client);

    auto provider = make_provider(resolved, *client);
    ASSERT_NE(provider, nullptr);
    Message prompt = Message::user_text("hello");
    auto response = provider->chat({&prompt, 1}, {}, CancellationToken());
    ASSERT_TRUE(response) << response.error().to_string();
    ASSERT_EQ(response->content.size(), 1u);
    EXPECT_EQ(std::get<TextBlock>(response->content[0]).text, "hi");
    ASSERT_EQ(server.requests().size(), 1u);
    // Only the prefix is compared, so anything a client puts after its path does not affect the
    // result.
    EXPECT_TRUE(server.requests()[0].target.starts_with(row.target_start))
        << server.requests()[0].target;
  }
}

}  // namespace
}  // namespace velmoran::llm
