// A cancelled turn does not wait for its running tools: the executions it
// abandons run on by themselves, with nothing of the turn left to lean on.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/test_support.h"
#include "core/loop_support.h"
#include "tools/fake_tool.h"
#include "velmoran/core/agent_loop.h"
#include "velmoran/tools/registry.h"

namespace velmoran::core {
namespace {

using testing_support::Gate;
using testing_support::Rendezvous;

// What the abandoned tool saw once it was let go.
struct Seen {
  std::mutex mutex;
  std::string arguments;
  std::string paths;
  bool cancelled = false;
};

TEST(TurnCancelTest, AnAbandonedExecutionOutlivesEverythingTheTurnLent) {
  testing_support::Watchdog watchdog;
  // Shared with the tool, which outlives the turn and this scope's objects.
  auto held = std::make_shared<Gate>();
  auto arrived = std::make_shared<Rendezvous>();
  auto returned = std::make_shared<Rendezvous>();
  auto seen = std::make_shared<Seen>();
  {
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->register_tool(std::make_shared<tools::testing::FakeTool>(
        "stuck", tools::ToolTraits{},
        [held, arrived, returned, seen](std::string_view arguments,
                                        const tools::ToolContext& tool_ctx) -> Result<std::string> {
          arrived->arrive();
          EXPECT_TRUE(held->wait());
          {
            // The turn is over by now: its context, conversation, provider,
            // event sink and registry handle are gone, and these reads go to
            // what the execution owns.
            std::lock_guard lock(seen->mutex);
            seen->arguments = std::string(arguments);
            seen->paths = tool_ctx.work_dir.string() + "|" + tool_ctx.cwd.string();
            seen->cancelled = tool_ctx.cancel_token.is_cancelled();
          }
          returned->arrive();
          return std::string(2 * kMaxToolOutputBytes, 'x');
        }));
    tools::ToolContext ctx;
    ctx.work_dir = "/work/root";
    ctx.cwd = "/work/root/sub";
    ctx.client_fs = std::make_shared<tools::NoClientFs>();
    ctx.permission_handler =
        testing::ScriptedPermissions::always(tools::PermissionDecision::AllowOnce);
    std::vector<llm::Message> conversation{llm::Message::user_text("go")};
    testing::EventLog log;
    const testing::ScriptedProvider provider({testing::step(testing::reply(
        {testing::tool_use("c1", "stuck", "{\"big\":true}")}, llm::StopReason::Kind::ToolUse))});
    std::jthread canceller([&] {
      EXPECT_TRUE(arrived->wait_for_arrivals(1));
      ctx.cancel_token.cancel();
    });

    const auto result = run_agent_loop(log.sink(), provider, registry, std::nullopt, 10,
                                       conversation, ctx, std::nullopt);
    canceller.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, TurnOutcome::Cancelled);
    ASSERT_EQ(conversation.size(), 3u);
    EXPECT_EQ(
        conversation[2],
        (llm::Message{llm::Role::Tool,
                      {llm::ToolResultBlock{"c1", "stuck", std::string(kCancelledResult), true}}}));
  }

  held->open();
  ASSERT_TRUE(returned->wait_for_arrivals(1));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->arguments, "{\"big\":true}");
  EXPECT_EQ(seen->paths, "/work/root|/work/root/sub");
  EXPECT_TRUE(seen->cancelled);
}

}  // namespace
}  // namespace velmoran::core
