/*
 * Tests the LlmProvider defaults and small value types. default_chat runs chat_stream with a
 * sender whose receiver is already gone, so fragments are discarded while the answer comes back
 * unchanged. StopReason keeps a provider's text only for Other, and make_tool_definition produces
 * function tools.
 */
#include "velmoran/llm/provider.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "velmoran/base/wait_status.h"

namespace velmoran::llm {
namespace {

const LlmResponse kAnswer{
    {TextBlock{"Hello there"}}, Usage{12, 3, 0, 0}, StopReason::Kind::EndTurn};

// Streams two fragments and answers `kAnswer`, noting how each push ended.
class TwoFragmentProvider final : public LlmProvider {
 public:
  // Delegates to default_chat, so the tests exercise the shared default rather than an override.
  Result<LlmResponse> chat(std::span<const Message> messages, std::span<const ToolDefinition> tools,
                           const CancellationToken& token) const override {
    return default_chat(*this, messages, tools, token);
  }

  Result<LlmResponse> chat_stream(std::span<const Message>, std::span<const ToolDefinition>,
                                  Sender<StreamEvent> events,
                                  const CancellationToken&) const override {
    // chat_stream is const, so the recorded statuses live in mutable members guarded by the mutex.
    std::lock_guard lock(mutex_);
    // The status of each send is kept: Closed means no receiver was left, and Ready that the event
    // was queued.
    push_statuses_.push_back(events.send(ThinkingDelta{"Greeting"}).status());
    push_statuses_.push_back(events.send(TextDelta{"Hello there"}).status());
    return kAnswer;
  }

  std::vector<WaitStatus> push_statuses() const {
    std::lock_guard lock(mutex_);
    return push_statuses_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<WaitStatus> push_statuses_;
};

TEST(ProviderTest, DefaultChatDropsTheReceiverBeforeStreaming) {
  TwoFragmentProvider provider;
  const std::vector<Message> messages{Message::user_text("hi")};
  CancellationToken token;

  auto answer = provider.chat(messages, {}, token);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, kAnswer);
  // Both sends report Closed, so default_chat handed chat_stream a sender whose receiver was
  // already dropped.
  EXPECT_EQ(provider.push_statuses(),
            (std::vector<WaitStatus>{WaitStatus::Closed, WaitStatus::Closed}));
}

TEST(ProviderTest, DefaultChatReturnsWhatChatStreamReturns) {
  TwoFragmentProvider provider;
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  CancellationToken token;

  auto streamed = provider.chat_stream({}, {}, std::move(events), token);
  // The same provider is reused, so its two statuses append after the two from the streaming call.
  auto plain = default_chat(provider, {}, {}, token);
  ASSERT_TRUE(streamed.has_value());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, *streamed);
  // The streaming call delivered its fragments; the plain one delivered none.
  EXPECT_EQ(provider.push_statuses(),
            (std::vector<WaitStatus>{WaitStatus::Ready, WaitStatus::Ready, WaitStatus::Closed,
                                     WaitStatus::Closed}));
  // Only the two streamed fragments are queued; the plain call's sends reached no receiver.
  EXPECT_EQ(stream.size(), 2u);
}

// Other keeps the provider's text and compares by it, while the fixed kinds carry empty text and
// differ from each other.
TEST(ProviderTest, StopReasonOtherCarriesTheProvidersText) {
  const StopReason other = StopReason::other("recitation");
  EXPECT_EQ(other.kind(), StopReason::Kind::Other);
  EXPECT_EQ(other.text(), "recitation");
  EXPECT_NE(other, StopReason::other("safety"));
  EXPECT_EQ(StopReason(StopReason::Kind::ToolUse).text(), "");
  EXPECT_NE(StopReason(StopReason::Kind::EndTurn), StopReason(StopReason::Kind::PauseTurn));
}

TEST(ProviderTest, ToolDefinitionsAreFunctionTools) {
  const auto definition =
      make_tool_definition("read_file", "Read a file", json::Json{{"type", "object"}});
  // The type comes out as "function" although no type was passed in.
  EXPECT_EQ(definition.type, "function");
  EXPECT_EQ(definition.name, "read_file");
  EXPECT_EQ(definition.description, "Read a file");
  EXPECT_EQ(json::to_compact(definition.parameters), R"({"type":"object"})");
}

}  // namespace
}  // namespace velmoran::llm
