/*
 * Tests how an agent mode maps to a name, a fixed number and a tool executor. Each test builds a
 * registry of four echo tools. executor_for_mode either narrows that registry to its read-only
 * tools for Architect or lays a delegate tool over all of it for Code. The tests then compare the
 * definitions offered and the results of calls.
 */
#include "velmoran/core/agent_mode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/fake_tool.h"
#include "velmoran/tools/registry.h"

namespace velmoran::core {
namespace {

using tools::testing::echo_tool;

// Keeps the definitions' order, so the tests can check ordering as well as membership.
std::vector<std::string> names_of(const std::vector<tools::ToolDefinition>& definitions) {
  std::vector<std::string> names;
  for (const auto& definition : definitions)
    names.push_back(definition.name);
  return names;
}

// Tools are registered out of name order (write_file, search, read_file, execute_command), yet
// every expected list below comes back sorted by name, so the ordering is not the registration
// order.
std::shared_ptr<const tools::ToolRegistry> agent_tools() {
  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->register_tool(echo_tool("write_file", tools::testing::kEditTraits));
  registry->register_tool(
      echo_tool("search", tools::ToolTraits{true, false, tools::ToolKind::Search}));
  registry->register_tool(echo_tool("read_file", tools::testing::kReadOnlyTraits));
  registry->register_tool(echo_tool("execute_command", tools::testing::kExecuteTraits));
  return registry;
}

TEST(AgentModeTest, NamesAndBytes) {
  // Pins the numeric values as well as the names, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(AgentMode::Code), 0);
  EXPECT_EQ(static_cast<int>(AgentMode::Architect), 1);
  EXPECT_EQ(agent_mode_name(AgentMode::Code), "code");
  EXPECT_EQ(agent_mode_name(AgentMode::Architect), "architect");
  EXPECT_EQ(parse_agent_mode("code"), AgentMode::Code);
  EXPECT_EQ(parse_agent_mode("architect"), AgentMode::Architect);
  // Parsing is exact: a different case, surrounding whitespace, an empty string or an unknown mode
  // all yield no value.
  for (const char* other : {"Code", "ARCHITECT", "", " code", "ask"}) {
    EXPECT_FALSE(parse_agent_mode(other).has_value()) << other;
  }
}

TEST(AgentModeTest, ArchitectOffersOnlyReadOnlyToolsInDefinitionOrder) {
  const auto registry = agent_tools();
  EXPECT_EQ(read_only_tool_names(*registry), (std::vector<std::string>{"read_file", "search"}));
  const auto executor =
      executor_for_mode(AgentMode::Architect, registry, echo_tool("delegate_task"));
  EXPECT_EQ(names_of(executor->definitions()), (std::vector<std::string>{"read_file", "search"}));
  // A refused call still returns a value rather than an error: the text names the tool and lists
  // the offered tools joined by ", ".
  const auto refused = executor->execute("delegate_task", "{}", tools::testing::plain_context());
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "Tool 'delegate_task' is not available to this agent. Available tools: read_file, "
            "search");
  // Echo tools answer "name(arguments)", which shows the call reached the registry tool.
  const auto allowed = executor->execute("search", "{}", tools::testing::plain_context());
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, "search({})");
}

TEST(AgentModeTest, CodeLaysTheDelegateToolOverEveryTool) {
  const auto registry = agent_tools();
  // Code mode keeps every registry tool in name order and appends the delegate tool last.
  const auto executor = executor_for_mode(AgentMode::Code, registry, echo_tool("delegate_task"));
  EXPECT_EQ(names_of(executor->definitions()),
            (std::vector<std::string>{"execute_command", "read_file", "search", "write_file",
                                      "delegate_task"}));
  const auto delegated = executor->execute("delegate_task", "{}", tools::testing::plain_context());
  ASSERT_TRUE(delegated);
  EXPECT_EQ(*delegated, "delegate_task({})");
  // Without a delegate tool the registry itself is the executor.
  EXPECT_EQ(executor_for_mode(AgentMode::Code, registry, nullptr), registry);
}

}  // namespace
}  // namespace velmoran::core
